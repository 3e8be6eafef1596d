/*
 * Keeps the modules to the main interpreter by comparing the calling thread's interpreter state
 * with the main one. The import guard sets ImportError naming the module, and the call guard sets
 * RuntimeError. Both return false so that the caller can return null to Python.
 */
#include "common/interpreter.hpp"

#include <stdexcept>
#include <string>

namespace q3 {

namespace {

const char kCalledOutsideMain[] =
    "called from a sub-interpreter: the quor3lite modules work in the main interpreter only";

}  // namespace

bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

bool main_interpreter_import(const char *name) {
    if (in_main_interpreter()) {
        return true;
    }
    std::string text = std::string("module ") + name +
                       " cannot be imported in a sub-interpreter: it initialises once per process, in the "
                       "main interpreter only";
    PyObject *msg = PyUnicode_FromString(text.c_str());
    PyObject *module_name = PyUnicode_FromString(name);
    // If either string could not be made, the error from that failed conversion stays set instead.
    if (msg != nullptr && module_name != nullptr) {
        PyErr_SetImportError(msg, module_name, nullptr);
    }
    Py_XDECREF(msg);
    Py_XDECREF(module_name);
    return false;
}

bool main_interpreter_call() {
    if (in_main_interpreter()) {
        return true;
    }
    PyErr_SetString(PyExc_RuntimeError, kCalledOutsideMain);
    return false;
}

}  // namespace q3
