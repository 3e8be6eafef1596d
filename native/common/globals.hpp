// Module globals as the methods see them.
//
// The bindings read every name they use (records, enumerations, helpers, the
// return-code table, the logger, the foreign-function facility) from their own
// module's namespace at the moment of use, as a Python method reads its
// globals, so a types module with other layouts and values works unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include "common/capi.hpp"

namespace q3 {
namespace py = pybind11;

// The process state of one module: each module derives its own struct (its
// <module>/state.hpp) and every field says what guards it, the GIL or a
// mutex.  Made once when the module initialises and never freed, as the
// module itself lives until the interpreter ends.
struct ModuleState {};

class Globals {
public:
    Globals() = default;
    // The module and its state, both held for the process.
    Globals(const py::module_ &m, ModuleState *state)
        : mod_(m.ptr()), dict_(PyModule_GetDict(m.ptr())), state_(state) {
        Py_INCREF(mod_);
    }

    // `name` as a method of the module reads it at the moment of the call:
    // the module's namespace, then the builtins; NameError when neither has it.
    py::object operator()(py::handle name) const;
    py::object operator()(const char *name) const;

    py::module_ module() const { return py::reinterpret_borrow<py::module_>(mod_); }

    // The module's state, as the struct that module made.
    template <class State>
    State &state() const {
        return *static_cast<State *>(state_);
    }

private:
    PyObject *mod_ = nullptr;
    PyObject *dict_ = nullptr;  // borrowed from mod_
    ModuleState *state_ = nullptr;
};

// g(name), for the places that read a global through a name they hold.
inline py::object global(const Globals &g, py::handle name) { return g(name); }

// Binds into `m` what the module's import statements bind: `import name`,
// `from .pkgmod import names` (relative to m's own package), `from mod import *`.
void import_module_as(py::module_ &m, const char *module, const char *as);
py::module_ import_sibling(const py::module_ &m, const char *sibling);
void import_names(py::module_ &m, const py::module_ &from, std::initializer_list<const char *> names);
// `from <from> import <name> as <as>`, with the interpreter's error when the name is missing.
void import_as(py::module_ &m, const py::module_ &from, const char *name, const char *as);
void import_star(py::module_ &m, const char *module);

// `a, b, ... = value` for `n` names, with the interpreter's errors for other lengths.
py::tuple unpack(py::handle value, size_t n);

// `t(*s)`, with what the interpreter's own call would raise (a sequence that
// is not iterable, more initialisers than an array holds).  An array type of
// the foreign-function facility with its own construction, given an exact
// list or tuple, is made and filled item by item here, which is all that its
// initialiser does, with the same errors.  `cache` holds what the first call
// looks up; each module keeps one in its state struct (the GIL guards it).
struct StarCall {
    py::object array_base;  // ctypes.Array
    py::object lambda;      // `lambda t, s: t(*s)`
};
py::object star_call(StarCall &cache, py::handle t, py::handle s);

// A builtin (`range`, `tuple`, ...), looked up once.
py::handle builtin(const char *name);

// getattr(obj, name) that answers false only for an AttributeError; other errors pass.
bool try_getattr(py::handle obj, const char *name, py::object &out);

}  // namespace q3
