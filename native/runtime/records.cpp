#include "runtime/records.hpp"

#include <cctype>
#include <cstring>
#include <string>

#include "common/blocks.hpp"

namespace q3::runtime {

Bytes::Bytes(py::handle obj) : held(PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) == 0) {
    if (!held) {
        PyErr_Clear();
    }
}

Bytes::~Bytes() {
    if (held) {
        PyBuffer_Release(&view);
    }
}

long long IntField::value(const char *bytes) const {
    const char *p = bytes + offset;
    switch (size * (is_signed ? -1 : 1)) {
        case -1: { int8_t v; std::memcpy(&v, p, 1); return v; }
        case 1: { uint8_t v; std::memcpy(&v, p, 1); return v; }
        case -2: { int16_t v; std::memcpy(&v, p, 2); return v; }
        case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
        case -4: { int32_t v; std::memcpy(&v, p, 4); return v; }
        case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
        default: { int64_t v; std::memcpy(&v, p, 8); return v; }
    }
}

py::object IntField::read(const Bytes &record, py::handle obj, py::handle name) const {
    if (size == 0 || !record.held) {
        return checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
    }
    return read(static_cast<const char *>(record.view.buf));
}

py::object IntField::read(const char *bytes) const {
    if (size == 8 && !is_signed) {
        uint64_t v;
        std::memcpy(&v, bytes + offset, 8);
        return checked(PyLong_FromUnsignedLongLong(v));
    }
    return checked(PyLong_FromLongLong(value(bytes)));
}

namespace {

// Whether `ctype` is one of the facility's own integer types (whose values
// come out of a record as plain ints), with its size and sign.
bool int_type(py::handle ctypes, py::handle ctype, IntField &field) {
    static const char *const kNames[] = {"c_byte", "c_ubyte", "c_short", "c_ushort", "c_int", "c_uint", "c_long",
                                         "c_ulong", "c_longlong", "c_ulonglong", "c_int8", "c_uint8", "c_int16",
                                         "c_uint16", "c_int32", "c_uint32", "c_int64", "c_uint64"};
    for (const char *name : kNames) {
        py::object known;
        if (try_getattr(ctypes, name, known) && known.is(ctype)) {
            const std::string code = py::str(ctype.attr("_type_"));
            field.size = py::cast<int>(ctypes.attr("sizeof")(ctype));
            field.is_signed = code.size() == 1 && std::islower(static_cast<unsigned char>(code[0]));
            return field.size == 1 || field.size == 2 || field.size == 4 || field.size == 8;
        }
    }
    return false;
}

// The field `name` of `type`: its declared type, offset and size, as
// `_fields_` and the field description give them; false for a bit field or
// a field that `_fields_` does not name.
bool field(py::handle type, const char *name, py::object &ctype, Py_ssize_t &offset, Py_ssize_t &size) {
    py::object fields;
    if (!try_getattr(type, "_fields_", fields)) {
        return false;
    }
    for (py::handle entry : fields) {
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) {
            continue;
        }
        if (py::str(PyTuple_GET_ITEM(entry.ptr(), 0)).cast<std::string>() == name) {
            ctype = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1));
            py::object description = type.attr(name);
            offset = py::cast<Py_ssize_t>(description.attr("offset"));
            size = py::cast<Py_ssize_t>(description.attr("size"));
            return true;
        }
    }
    return false;
}

IntField int_field(py::handle ctypes, py::handle type, const char *name) {
    py::object ctype;
    IntField f;
    Py_ssize_t size = 0;
    if (!field(type, name, ctype, f.offset, size) || !int_type(ctypes, ctype, f) || size != f.size) {
        return IntField();
    }
    return f;
}

// An array field of integers: its first element and its length.
void array_field(py::handle ctypes, py::handle type, const char *name, IntField &first, Py_ssize_t &length) {
    py::object array_type;
    Py_ssize_t size = 0, offset = 0;
    if (field(type, name, array_type, offset, size) && PyType_Check(array_type.ptr()) &&
        PyObject_IsSubclass(array_type.ptr(), py::object(ctypes.attr("Array")).ptr()) == 1) {
        length = py::cast<Py_ssize_t>(array_type.attr("_length_"));
        if (int_type(ctypes, array_type.attr("_type_"), first) && size == first.size * length) {
            first.offset = offset;
            return;
        }
    }
    PyErr_Clear();
    first = IntField();
    length = 0;
}

// Whether objects of `type` are plain structures of the facility: generic
// attribute reads, the machine's byte order.
bool plain_structure(py::handle ctypes, py::handle type) {
    py::object swapped;
    if (!PyType_Check(type.ptr()) ||
        reinterpret_cast<PyTypeObject *>(type.ptr())->tp_getattro != PyObject_GenericGetAttr ||
        try_getattr(type, "_swappedbytes_", swapped)) {
        return false;
    }
    const int r = PyObject_IsSubclass(type.ptr(), py::object(ctypes.attr("Structure")).ptr());
    PyErr_Clear();
    return r == 1;
}

MemLayout learn_mem(py::handle pointer_type) {
    MemLayout l;
    l.type = py::reinterpret_borrow<py::object>(pointer_type);
    try {
        py::module_ ctypes = py::module_::import("ctypes");
        if (PyObject_IsSubclass(pointer_type.ptr(), py::object(ctypes.attr("_Pointer")).ptr()) != 1) {
            PyErr_Clear();
            return l;
        }
        py::object record_type = pointer_type.attr("_type_"), ctype;
        Py_ssize_t offset = 0, size = 0;
        if (plain_structure(ctypes, record_type) && field(record_type, "virt_addr", ctype, offset, size) &&
            ctype.is(ctypes.attr("c_void_p")) && size == static_cast<Py_ssize_t>(sizeof(void *))) {
            l.virt_addr = offset;
        }
    } catch (py::error_already_set &) {
        l.virt_addr = -1;
    }
    return l;
}

AttrLayout learn(py::handle type) {
    AttrLayout l;
    l.type = py::reinterpret_borrow<py::object>(type);
    // Attribute reads of this type's objects are the generic ones (no
    // __getattribute__ of its own), in the machine's byte order.
    try {
        py::module_ ctypes = py::module_::import("ctypes");
        if (!plain_structure(ctypes, type)) {
            return l;  // another byte order, or not a plain structure: attribute access
        }
        l.record_size = py::cast<Py_ssize_t>(ctypes.attr("sizeof")(type));
        l.dtype = int_field(ctypes, type, "dtype");
        l.layout = int_field(ctypes, type, "layout");
        l.aligned_size = int_field(ctypes, type, "aligned_size");
        l.n_elems = int_field(ctypes, type, "n_elems");
        l.n_dims = int_field(ctypes, type, "n_dims");
        l.size = int_field(ctypes, type, "size");
        l.n_stride = int_field(ctypes, type, "n_stride");
        array_field(ctypes, type, "shape", l.shape, l.shape_length);
        array_field(ctypes, type, "stride", l.stride, l.stride_length);
        PyErr_Clear();
    } catch (py::error_already_set &) {
        l = AttrLayout();
        l.type = py::reinterpret_borrow<py::object>(type);
    }
    return l;
}

}  // namespace

Bytes::Bytes(py::handle obj, Py_ssize_t at_least) : Bytes(obj) {
    if (held && view.len < at_least) {
        PyBuffer_Release(&view);
        held = false;
    }
}

namespace {

// The layout of `obj`'s type among those learnt so far, learnt on first sight.
template <class Layout>
const Layout &layout_of(std::vector<std::unique_ptr<Layout>> &known, py::handle obj, Layout (*learn)(py::handle)) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()));
    for (const auto &l : known) {
        if (l->type.is(type)) {
            return *l;
        }
    }
    known.push_back(std::make_unique<Layout>(learn(type)));
    return *known.back();
}

}  // namespace

const MemLayout &mem_layout(MemLayouts &known, py::handle mem) { return layout_of(known, mem, learn_mem); }

uintptr_t virt_addr(MemLayouts &known, const py::object &mem) {
    const Py_ssize_t offset = mem_layout(known, mem).virt_addr;
    const uintptr_t record = offset >= 0 ? blocks::record_of(mem) : 0;
    if (record != 0) {
        uintptr_t address = 0;
        std::memcpy(&address, reinterpret_cast<const char *>(record + static_cast<uintptr_t>(offset)), sizeof address);
        return address;
    }
    py::object address = mem.attr(Q3_NAME("contents")).attr(Q3_NAME("virt_addr"));
    return address.is_none() || !py::bool_(address) ? 0 : py::cast<uintptr_t>(address);
}

const AttrLayout &attr_layout(AttrLayouts &known, py::handle record) { return layout_of(known, record, learn); }

}  // namespace q3::runtime
