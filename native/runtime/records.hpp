// The fields of the tensor attribute record and of the memory record that the
// runtime's data paths read straight from the records' bytes, at the offsets
// and kinds that the common reader (common/layouts.hpp) learns once per
// record type, kept in the module state.  Any record that is no plain
// structure, or a field that is no plain integer, takes the attribute access.
#pragma once

#include <memory>
#include <vector>

#include "common/globals.hpp"
#include "common/layouts.hpp"

namespace q3::runtime {

using layouts::IntField;
using Bytes = layouts::Buffer;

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
