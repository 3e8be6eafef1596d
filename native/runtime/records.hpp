// Integer fields of the tensor attribute record read straight from its bytes,
// at the offsets and sizes that the record type's own ctypes field
// descriptions give (learnt once per record type object, kept in the module
// state).  Only fields whose ctypes attribute access gives a plain int are
// read this way; any other record takes the attribute access.
#pragma once

#include <memory>
#include <vector>

#include "common/globals.hpp"

namespace q3::runtime {

// The bytes of a foreign-function object, held while this lives.
struct Bytes {
    Py_buffer view{};
    bool held = false;
    explicit Bytes(py::handle obj);
    Bytes(py::handle obj, Py_ssize_t at_least);  // not held when shorter
    ~Bytes();
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
};

struct IntField {
    Py_ssize_t offset = 0;
    int size = 0;  // 0: not readable from the bytes
    bool is_signed = false;
    explicit operator bool() const { return size != 0; }
    // The field's value in `bytes` as the attribute access gives it.
    py::object read(const char *bytes) const;
    // obj.<name>: read from `record` (obj's bytes) when readable there.
    py::object read(const Bytes &record, py::handle obj, py::handle name) const;
    long long value(const char *bytes) const;
    // Element i of an array field that starts here.
    IntField at(Py_ssize_t i) const { return IntField{offset + i * size, size, is_signed}; }
};

struct AttrLayout {
    py::object type;  // the record type it was learnt from, held
    IntField dtype, layout, aligned_size, size, n_elems, n_dims, n_stride;
    // Arrays: the first element; the others follow at steps of its size.
    IntField shape, stride;
    Py_ssize_t shape_length = 0, stride_length = 0;
    Py_ssize_t record_size = 0;
};

// Layouts learnt so far (the GIL); an entry is never changed or freed.
using AttrLayouts = std::vector<std::unique_ptr<AttrLayout>>;

// The layout of `record`'s type, learnt on first sight.
const AttrLayout &attr_layout(AttrLayouts &known, py::handle record);

// Where `virt_addr` (a c_void_p) lies in the memory record that a pointer
// type points to: -1 when `mem.contents.virt_addr` is not a plain read of it.
struct MemLayout {
    py::object type;  // the pointer type it was learnt from, held
    Py_ssize_t virt_addr = -1;
};
using MemLayouts = std::vector<std::unique_ptr<MemLayout>>;  // as AttrLayouts
const MemLayout &mem_layout(MemLayouts &known, py::handle mem);

// mem.contents.virt_addr (0 for None): read from the record at the offset
// learnt from its type when `mem` is a non-null pointer of a plain layout.
uintptr_t virt_addr(MemLayouts &known, const py::object &mem);

}  // namespace q3::runtime
