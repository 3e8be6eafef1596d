/*
 * Learns once per Python type where the integer fields of the tensor attribute record and the
 * `virt_addr` of the memory record lie. Each learnt layout is kept in a vector owned by the caller
 * and found again by type identity. A type the reader cannot describe keeps an empty layout, so
 * its callers fall back to attribute access.
 */
#include "runtime/records.hpp"

#include <cstring>

#include "common/blocks.hpp"

namespace q3::runtime {

namespace {

MemLayout learn_mem(py::handle pointer_type) {
    MemLayout l;
    l.type = py::reinterpret_borrow<py::object>(pointer_type);
    try {
        py::object record_type;
        layouts::Field f;
        // An offset is kept only for a non-bit-field `c_void_p` of pointer size, so that a memcpy
        // of `sizeof(void *)` bytes reads the whole field.
        if (layouts::pointed_structure(pointer_type, record_type) && layouts::find_field(record_type, "virt_addr", f) &&
            f.bits == 0 && f.type.is(py::module_::import("ctypes").attr("c_void_p")) &&
            f.size == static_cast<Py_ssize_t>(sizeof(void *))) {
            l.virt_addr = f.offset;
        }
    } catch (py::error_already_set &) {
        // Any Python error during the probe leaves the layout unusable rather than propagating.
        l.virt_addr = -1;
    }
    return l;
}

AttrLayout learn(py::handle type) {
    AttrLayout l;
    l.type = py::reinterpret_borrow<py::object>(type);
    try {
        if (!layouts::plain_structure(type)) {
            return l;  // another byte order, or not a plain structure: attribute access
        }
        l.record_size = py::cast<Py_ssize_t>(py::module_::import("ctypes").attr("sizeof")(type));
        l.dtype = layouts::int_field(type, "dtype");
        l.layout = layouts::int_field(type, "layout");
        l.aligned_size = layouts::int_field(type, "aligned_size");
        l.n_elems = layouts::int_field(type, "n_elems");
        l.n_dims = layouts::int_field(type, "n_dims");
        l.size = layouts::int_field(type, "size");
        l.n_stride = layouts::int_field(type, "n_stride");
        l.shape = layouts::array_field(type, "shape", l.shape_length);
        l.stride = layouts::array_field(type, "stride", l.stride_length);
    } catch (py::error_already_set &) {
        // A failure partway resets every field, so no half-learnt layout is kept; only the type
        // stays, so the lookup still matches it.
        l = AttrLayout();
        l.type = py::reinterpret_borrow<py::object>(type);
    }
    return l;
}

// The layout of `obj`'s type among those learnt so far, learnt on first sight.
template <class Layout>
const Layout &layout_of(std::vector<std::unique_ptr<Layout>> &known, py::handle obj, Layout (*learn)(py::handle)) {
    // Matching is by the exact type object, so subclasses get layouts of their own.
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()));
    for (const auto &l : known) {
        if (l->type.is(type)) {
            return *l;
        }
    }
    // Entries are held by unique_ptr, so references already returned stay valid when the vector
    // grows.
    known.push_back(std::make_unique<Layout>(learn(type)));
    return *known.back();
}

}  // namespace

const MemLayout &mem_layout(MemLayouts &known, py::handle mem) { return layout_of(known, mem, learn_mem); }

uintptr_t virt_addr(MemLayouts &known, const py::object &mem) {
    const Py_ssize_t offset = mem_layout(known, mem).virt_addr;
    // A zero record address, as for a null pointer or an unreadable object, sends the read to the
    // attribute path below.
    const uintptr_t record = offset >= 0 ? blocks::record_of(mem) : 0;
    if (record != 0) {
        uintptr_t address = 0;
        std::memcpy(&address, reinterpret_cast<const char *>(record + static_cast<uintptr_t>(offset)), sizeof address);
        return address;
    }
    py::object address = mem.attr(Q3_NAME("contents")).attr(Q3_NAME("virt_addr"));
    // None and any falsy address both give 0.
    return address.is_none() || !py::bool_(address) ? 0 : py::cast<uintptr_t>(address);
}

const AttrLayout &attr_layout(AttrLayouts &known, py::handle record) { return layout_of(known, record, learn); }

}  // namespace q3::runtime
