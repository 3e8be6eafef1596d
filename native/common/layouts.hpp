// The one reader of the foreign-function types that the types module
// declares: where a record's fields lie, their sizes, which of them are
// integers of which width and sign, which types are pointers, and the address
// a pointer object holds.  Nothing here knows a layout; every answer is
// learnt from the ctypes types themselves, so another types module works
// unchanged.
//
// Beside it, the width check of every integer that the bindings write into a
// library record or hand to a library function: the facility would drop the
// bits that do not fit without a word, so a value outside
// [-2^(w-1), 2^w - 1] for a w-bit field is refused with OverflowError before
// anything is written (-1 into an unsigned field keeps its C meaning).
#pragma once

#include <cstdint>

#include "common/globals.hpp"

namespace q3::layouts {

// An integer kind of the facility, from a simple type's type code: any simple
// integer type, the facility's own or a subclass of one, byte-swapped or not.
struct IntKind {
    int size = 0;  // in bytes; 0: not an integer kind
    bool is_signed = false;
    // The facility's own type (c_int, c_uint32, ...) in the machine's byte
    // order: a field or element of it reads back as a plain int, the value
    // that its bytes hold, so it may be read from the bytes instead.
    bool plain = false;
    explicit operator bool() const { return size != 0; }
};
IntKind int_kind(py::handle ctype);

// The integer of `kind` at `p` (an unsigned 8-byte value as its bits).
long long read_int(const void *p, const IntKind &kind);
// The same as a Python int, an unsigned 8-byte value exactly.
py::object read_pyint(const void *p, const IntKind &kind);

// A field as its record type declares it: its type, offset and size, and for
// a bit field its width in bits.  Found in the `_fields_` of the type or of
// the base that declares it.
struct Field {
    py::object type;
    Py_ssize_t offset = 0, size = 0;
    int bits = 0;  // 0: a whole field
};
bool find_field(py::handle record_type, const char *name, Field &out);

struct Buffer;

// A plain integer field, read from the record's bytes at its offset.
struct IntField : IntKind {
    Py_ssize_t offset = 0;
    long long value(const char *bytes) const { return read_int(bytes + offset, *this); }
    py::object read(const char *bytes) const { return read_pyint(bytes + offset, *this); }
    // obj.<name>: read from `record` (obj's bytes) when it is readable there,
    // else through the attribute access.
    py::object read(const Buffer &record, py::handle obj, py::handle name) const;
    // Element i of an array field whose first element this is.
    IntField at(Py_ssize_t i) const {
        IntField f = *this;
        f.offset += i * size;
        return f;
    }
};
// The field `name` of `record_type` when it is a whole field of a plain
// integer kind; an empty field (false) otherwise.
IntField int_field(py::handle record_type, const char *name);
// An array field of a plain integer kind: its first element and its length;
// an empty field and 0 otherwise.
IntField array_field(py::handle record_type, const char *name, Py_ssize_t &length);

// Whether objects of `type` are plain structures of the facility: generic
// attribute reads, the machine's byte order.  Only their fields are read from
// their bytes.
bool plain_structure(py::handle type);

// Pointer kinds: POINTER(...) types and their objects.
bool is_pointer_type(py::handle type);
bool is_pointer(py::handle obj);
// The record type that the pointer type `pointer_type` points to, when it is
// a plain structure (see above); false otherwise.
bool pointed_structure(py::handle pointer_type, py::object &record_type);
// The integer kind of the elements of a pointer or array type (its `_type_`).
IntKind element_kind(py::handle type);
// The address a pointer object holds, read from its own bytes; false when
// `obj` is no pointer object.
bool pointer_value(py::handle obj, std::uintptr_t &out);

// The bytes of an object, held until release or destruction.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    Buffer() = default;
    explicit Buffer(py::handle obj) { take(obj, PyBUF_SIMPLE); }
    Buffer(py::handle obj, Py_ssize_t at_least);  // not held when shorter
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { release(); }
    // False, with no error set, when `obj` gives no buffer of that kind.
    bool take(py::handle obj, int flags);
    void release();
};

// ------------------------------------------------------------ width check
// `value` as it is to be handed over into an integer of `kind` (`bits` wide,
// or the kind's full width when 0): the value itself, or for an object with
// __index__ the integer it gave (read once, so that what was checked is what
// is written).  OverflowError naming `what` when it does not fit.  Any other
// value, or a kind that is no integer, is handed over unchanged for the
// facility to convert or refuse.
py::object fit(py::handle value, const IntKind &kind, int bits, const char *what);

// record.<name> = value, checked against the field's declared kind.
void set_field(py::handle record, const char *name, py::handle value);
// array[index] = value, checked against the array's element kind; `what`
// names the array in a refusal.
void set_item(py::handle array, py::handle index, py::handle value, const char *what);
// `value` checked against the kind declared (`fn.argtypes`) for the argument
// at `position` (from 0) of the library function `fn`.
py::object fit_arg(py::handle fn, Py_ssize_t position, py::handle value);

}  // namespace q3::layouts
