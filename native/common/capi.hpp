// The small pieces of the interpreter's C API that every module's bindings
// use, in one place:
//   checked(r)      a new reference from a C-API call, or the error it set
//   truth(v)        `bool(v)`;  equal(a, b)  `a == b` (errors pass)
//   slice_all()     `:` in an index, i.e. slice(None)
//   interned(text)  an interned string kept for the process; Q3_NAME("x")
//                   makes it once at the place of use, so lookups by it skip
//                   making and hashing a new string on every call
//   kHasObject      NumPy's item flag for elements that hold object references
// A module's globals and its process state are reached through `Globals`
// (common/globals.hpp).
#pragma once

#include <pybind11/pybind11.h>

namespace q3 {
namespace py = pybind11;

inline py::object checked(PyObject *result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

inline bool truth(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) {
        throw py::error_already_set();
    }
    return t == 1;
}

inline bool equal(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

inline py::object slice_all() { return checked(PySlice_New(nullptr, nullptr, nullptr)); }

// Never released: no destructor may run after the interpreter has finalised.
py::handle interned(const char *text);

// NumPy's item flag (NPY_ITEM_REFCOUNT): the elements hold object references.
constexpr char kHasObject = 0x01;

}  // namespace q3

// An interned name made once per use site.
#define Q3_NAME(text) ([]() -> ::pybind11::handle { static const ::pybind11::handle name = ::q3::interned(text); return name; }())
