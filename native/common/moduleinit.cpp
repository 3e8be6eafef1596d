#include "common/moduleinit.hpp"

namespace py = pybind11;

namespace q3 {

PyObject *init_module(const char *name, PyModuleDef *def, void (*body)(py::module_ &)) {
    PyObject *created = nullptr;  // the new reference that PyModule_Create made
    try {
        py::detail::ensure_internals();
        py::module_ m = py::module_::create_extension_module(name, nullptr, def);
        created = m.ptr();
        body(m);
        return created;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    Py_XDECREF(created);
    return nullptr;
}

}  // namespace q3
