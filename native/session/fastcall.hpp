// Methods called once per generated token take their arguments through the
// interpreter's vectorcall protocol directly: the library's result callback
// is a hot path on which a general binding dispatcher costs more than the
// work itself.  The method still binds and behaves as a Python function of a
// plain class (positional or keyword arguments, its signature visible to
// introspection).
#pragma once

#include <initializer_list>
#include <vector>

#include "common/globals.hpp"

namespace q3::session {

// Body of a fast method: the module globals and the arguments, `self` first,
// in parameter order.
using FastBody = PyObject *(*)(const Globals &g, PyObject *const *args);

// A method made by def_fast_method.
struct FastMethod;

// The fast method that `function` (a method's function) is; null for any
// other callable.
const FastMethod *fast_method_of(PyObject *function);

// Calls `m` as its function object would be called, `self` first in `args`,
// without the function object's call protocol: the same binding of the
// arguments, the same result or error.
PyObject *call_fast_method(const FastMethod *m, PyObject *const *args, Py_ssize_t nargs);

// Adds method `name` with the parameters `params` (after self, all required)
// to `cls`.  `doc` is the docstring.
void def_fast_method(py::handle cls, const Globals &g, const char *name, std::initializer_list<const char *> params,
                     FastBody body, const char *doc);

}  // namespace q3::session
