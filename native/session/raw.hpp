// Raw reads of foreign-function values on the hot paths of the session
// binding.  Nothing here knows a record layout: field offsets and element
// kinds come from the types module's own ctypes descriptions.
#pragma once

#include <cstdint>

#include "common/globals.hpp"

namespace q3::session::raw {

// The address held by a ctypes pointer object (an instance of a POINTER type,
// `pointer_base` being ctypes._Pointer), read through the object's own
// buffer.  False when `obj` is not one.
bool pointer_value(py::handle pointer_base, py::handle obj, std::uintptr_t &out);
// The same for an object already known to be an instance of a ctypes
// pointer type.
bool read_pointer(py::handle obj, std::uintptr_t &out);

// Integer element kind of a ctypes simple type, from its type code.
struct IntKind {
    int size = 0;  // 0: not an integer kind
    bool is_signed = false;
    explicit operator bool() const { return size != 0; }
};
IntKind int_kind(py::handle ctype);
long long read_int(const void *p, IntKind kind);

// A buffer of an object, held until release or destruction.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { release(); }
    // False, with no error set, when `obj` gives no buffer of that kind.
    bool take(py::handle obj, int flags) {
        held = PyObject_GetBuffer(obj.ptr(), &view, flags) == 0;
        if (!held) {
            PyErr_Clear();
        }
        return held;
    }
    void release() {
        if (held) {
            PyBuffer_Release(&view);
            held = false;
        }
    }
};

// The token id at `p` as a Python integer.
py::object read_pyint(const void *p, IntKind kind);

// The object held by the box (a ctypes py_object) at `address`:
// `cast(address, POINTER(py_object)).contents.value`.  An integer address is
// read directly; any other value goes through the facility itself.
py::object unbox(const Globals &g, py::handle address);

// ValueError of the foreign-function facility for following a null pointer.
[[noreturn]] void null_pointer_access();

}  // namespace q3::session::raw
