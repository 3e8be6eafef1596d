#include "session/raw.hpp"

#include <cstring>
#include <string>

namespace q3::session::raw {

void null_pointer_access() { throw py::value_error("NULL pointer access"); }

bool pointer_value(py::handle pointer_base, py::handle obj, std::uintptr_t &out) {
    int is_pointer = PyObject_IsInstance(obj.ptr(), pointer_base.ptr());
    if (is_pointer < 0) {
        throw py::error_already_set();
    }
    return is_pointer == 1 && read_pointer(obj, out);
}

namespace {

// The memory block of a foreign-function object, through its buffer.
bool block_of(PyObject *obj, const char *&block, Py_ssize_t &size) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        return false;
    }
    block = static_cast<const char *>(view.buf);
    size = view.len;
    PyBuffer_Release(&view);
    return true;
}

}  // namespace

bool read_pointer(py::handle obj, std::uintptr_t &out) {
    const char *block = nullptr;
    Py_ssize_t size = 0;
    if (!block_of(obj.ptr(), block, size) || size != static_cast<Py_ssize_t>(sizeof(void *))) {
        return false;
    }
    void *p = nullptr;
    std::memcpy(&p, block, sizeof p);
    out = reinterpret_cast<std::uintptr_t>(p);
    return true;
}

IntKind int_kind(py::handle ctype) {
    IntKind kind;
    py::object code;
    if (!try_getattr(ctype, "_type_", code) || !PyUnicode_Check(code.ptr())) {
        return kind;
    }
    std::string c = py::str(code);
    const std::string signed_codes = "bhilq", unsigned_codes = "BHILQ";
    if (c.size() != 1) {
        return kind;
    }
    bool is_signed = signed_codes.find(c[0]) != std::string::npos;
    if (!is_signed && unsigned_codes.find(c[0]) == std::string::npos) {
        return kind;
    }
    long size = py::module_::import("ctypes").attr("sizeof")(ctype).cast<long>();
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        return kind;
    }
    kind.size = static_cast<int>(size);
    kind.is_signed = is_signed;
    return kind;
}

long long read_int(const void *p, IntKind kind) {
    switch (kind.size) {
    case 1: {
        uint8_t v;
        std::memcpy(&v, p, 1);
        return kind.is_signed ? static_cast<long long>(static_cast<int8_t>(v)) : v;
    }
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return kind.is_signed ? static_cast<long long>(static_cast<int16_t>(v)) : v;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return kind.is_signed ? static_cast<long long>(static_cast<int32_t>(v)) : v;
    }
    default: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return static_cast<long long>(v);
    }
    }
}

py::object read_pyint(const void *p, IntKind kind) {
    if (kind.size == 8 && !kind.is_signed) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(v));
    }
    return py::reinterpret_steal<py::object>(PyLong_FromLongLong(read_int(p, kind)));
}

py::object unbox(const Globals &g, py::handle address) {
    if (address.is_none()) {
        null_pointer_access();
    }
    if (!PyLong_CheckExact(address.ptr())) {
        py::object box_pointer = g("cast")(address, g("POINTER")(g("py_object")));
        return box_pointer.attr("contents").attr("value");
    }
    void *cell = PyLong_AsVoidPtr(address.ptr());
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
    return py::reinterpret_borrow<py::object>(held);
}

}  // namespace q3::session::raw
