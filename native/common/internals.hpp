// Every read of a private part of the interpreter or of a package that the
// bindings make, in one place, behind one switch.
//
// Each reach here saves work on a hot path that the benchmark shows; others
// that saved nothing measurable (the namespace dictionary's version stamp, a
// ctypes object's head, a builtin function's definition) were dropped for the
// public route; NumPy's array headers, array constructor and memory handler
// are reached through NumPy's own C API (runtime/ndarray.*), which is public.
// Every caller has a correct way around a reach that uses
// public interfaces only, and takes it whenever a function here answers "not
// available".  QUOR3_INTERNALS=off in the environment when a module is
// imported (or the build option QUOR3_INTERNALS=OFF) turns every reach off,
// so that a change in a private layout can be ruled out by running without
// them.

#pragma once

#include <pybind11/pybind11.h>

namespace q3::internals {
namespace py = pybind11;

// Whether the reaches are on; decided once per process.
bool enabled();

// The type's version tag, which the interpreter gives a type when its method
// cache looks the type up and takes away on every assignment to the type or
// to one of its bases.  False when the switch is off or the type has no valid
// tag now.
bool type_version(PyObject *type, unsigned int &tag);

// obj.<name> without an AttributeError being made when it is missing: 1 and
// a new reference in `out` when found, 0 when missing, -1 with the error set
// for any other failure.  Through the interpreter's own lookup that skips
// making the error (public from 3.13, private before); with the switch off
// before 3.13, the attribute access and a cleared AttributeError.
int optional_attr(PyObject *obj, PyObject *name, PyObject **out);

// NumPy's context variable that holds the floating-point error modes; None
// when the switch is off or this NumPy keeps them elsewhere (the caller then
// asks numpy.geterr() every time).
py::object numpy_error_modes_variable();

// The warnings module's own display function, as it was when the module was
// imported; null when the switch is off (the caller then cannot tell a
// replaced display function from the original).
py::object warnings_original_showwarning(py::handle warnings);

}  // namespace q3::internals
