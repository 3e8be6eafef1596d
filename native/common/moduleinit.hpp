// Module entry points that let the import's own errors through.
//
// pybind11's module macro turns any error raised while the module body runs
// into an ImportError "initialization failed".  The modules here import their
// sibling package modules and names while they initialise, and a missing one
// must fail the import with the interpreter's own error (the ImportError with
// its name and path, a ModuleNotFoundError, ...), so the entry point is made
// here: one-phase initialisation, the body's error passed on as it is.  The
// module initialises once per process and in the main interpreter only
// (common/interpreter.hpp); a later import in the main interpreter gets the
// same module, one in any other interpreter an ImportError.
#pragma once

#include <pybind11/pybind11.h>

namespace q3 {

PyObject *init_module(const char *name, PyModuleDef *def, void (*body)(pybind11::module_ &));

}  // namespace q3

#define Q3_MODULE(name, variable)                                                             \
    static void q3_module_body_##name(::pybind11::module_ &);                                 \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                    \
        PYBIND11_CHECK_PYTHON_VERSION                                                         \
        static PyModuleDef def;                                                               \
        return ::q3::init_module(#name, &def, &q3_module_body_##name);                        \
    }                                                                                         \
    static void q3_module_body_##name(::pybind11::module_ &variable)
