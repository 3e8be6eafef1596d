/*
 * Decides once per process whether the private routes into the interpreter and NumPy are used, and
 * gives each route its public fallback when they are off.
 */
#include "common/internals.hpp"

#include <cstdlib>
#include <cstring>

namespace q3::internals {

namespace {

bool read_switch() {
#ifdef QUOR3_NO_INTERNALS
    return false;
#else
    const char *value = std::getenv("QUOR3_INTERNALS");
    // The comparison is exact and case-sensitive: only "off" or "0" turns the switch off, so "OFF"
    // or "no" leaves it on.
    return value == nullptr || (std::strcmp(value, "off") != 0 && std::strcmp(value, "0") != 0);
#endif
}

// The process state of this file: `on`, written once, when the library is
// loaded (the module's import), and only read after.
struct State {
    bool on = read_switch();
};
const State state;

}  // namespace

bool enabled() { return state.on; }

bool type_version(PyObject *type, unsigned int &tag) {
    if (!state.on || !PyType_Check(type)) {
        return false;
    }
    auto *t = reinterpret_cast<PyTypeObject *>(type);
    // A tag of 0 means the type has no version tag assigned.
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) || t->tp_version_tag == 0) {
        return false;
    }
    tag = t->tp_version_tag;
    return true;
}

int optional_attr(PyObject *obj, PyObject *name, PyObject **out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    if (state.on) {
        return _PyObject_LookupAttr(obj, name, out);
    }
    *out = PyObject_GetAttr(obj, name);
    if (*out != nullptr) {
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
#endif
}

py::object numpy_error_modes_variable() {
    if (state.on) {
        try {
            // Any failure of this private import or attribute read falls through to None.
            return py::module_::import("numpy._core._multiarray_umath").attr("_extobj_contextvar");
        } catch (py::error_already_set &) {
        }
    }
    return py::none();
}

py::object warnings_original_showwarning(py::handle warnings) {
    if (!state.on) {
        return py::object();
    }
    PyObject *value = PyObject_GetAttrString(warnings.ptr(), "_showwarning_orig");
    if (value == nullptr) {
        PyErr_Clear();
    }
    // Stealing a null pointer yields a null object, which is what the caller gets when the
    // attribute is missing.
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace q3::internals
