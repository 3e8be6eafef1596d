#include "common/moduleinit.hpp"

#include "common/interpreter.hpp"

namespace py = pybind11;

namespace q3 {

PyObject *init_module(const char *name, PyModuleDef *def, void (*body)(py::module_ &)) {
    if (!main_interpreter_import(name)) {
        return nullptr;
    }
    // An import after the module's entry left sys.modules gets the module
    // that the first import made.
    if (PyObject *made = PyState_FindModule(def)) {
        Py_INCREF(made);
        return made;
    }
    PyObject *created = nullptr;  // the new reference that PyModule_Create made
    try {
        PYBIND11_ENSURE_INTERNALS_READY  // pybind11's state for this interpreter, as its own entry points make it
        py::module_ m = py::module_::create_extension_module(name, nullptr, def);
        created = m.ptr();
        body(m);
        // No copy of the namespace is kept for the next import to take, so
        // that every import, in whichever interpreter, comes back here.
        def->m_size = 0;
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
