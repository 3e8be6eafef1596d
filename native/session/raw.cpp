/*
 * Reads the Python object held in a ctypes py_object box at an address: an exact int is read
 * directly from memory, and any other value goes through ctypes' own cast.
 */
#include "session/raw.hpp"

#include <cstring>

namespace q3::session::raw {

void null_pointer_access() { throw py::value_error("NULL pointer access"); }

py::object unbox(const Globals &g, py::handle address) {
    if (address.is_none()) {
        null_pointer_access();
    }
    if (!PyLong_CheckExact(address.ptr())) {
        py::object box_pointer = g("cast")(address, g("POINTER")(g("py_object")));
        return box_pointer.attr("contents").attr("value");
    }
    void *cell = PyLong_AsVoidPtr(address.ptr());
    // A null result means an address of zero or a failed conversion; PyErr_Occurred tells them
    // apart.
    if (cell == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        null_pointer_access();
    }
    PyObject *held = nullptr;
    std::memcpy(&held, cell, sizeof held);
    if (held == nullptr) {
        throw py::value_error("PyObject is NULL");
    }
    // Borrowed, so the box keeps its own reference.
    return py::reinterpret_borrow<py::object>(held);
}

}  // namespace q3::session::raw
