#include "host.hpp"

namespace qu {

py::object global(const py::dict &g, const char *name) {
    py::str key(name);
    for (PyObject *scope : {g.ptr(), PyEval_GetBuiltins()}) {
        if (scope == nullptr) {
            continue;
        }
        PyObject *found = PyDict_GetItemWithError(scope, key.ptr());
        if (found != nullptr) {
            return py::reinterpret_borrow<py::object>(found);
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result != 0;
}

Handling::Handling(const py::error_already_set &error) {
    PyErr_GetExcInfo(&type_, &value_, &trace_);
    // PyErr_SetExcInfo takes over one reference of each.
    PyErr_SetExcInfo(error.type().inc_ref().ptr(), error.value().inc_ref().ptr(),
                     error.trace().inc_ref().ptr());
}

Handling::~Handling() { PyErr_SetExcInfo(type_, value_, trace_); }

}  // namespace qu
