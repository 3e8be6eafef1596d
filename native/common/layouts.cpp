/*
 * Learns integer kinds, field offsets and pointer addresses from the ctypes types themselves, and
 * checks integers against a field's width before they are written. code_kind maps a simple type's
 * one-letter `_type_` code to a size and sign, and int_kind also marks whether the type is one of
 * ctypes' own integer classes. find_field walks the MRO to the class whose `_fields_` names the
 * field and takes its offset and size from that class's field descriptor. int_field and
 * array_field accept only whole fields whose declared size matches the kind. fit_named, shared by
 * fit, set_field, set_item and fit_arg, converts an `__index__` object once and refuses an
 * out-of-range value through refuse. The static caches rely on the GIL.
 */
#include "common/layouts.hpp"

#include <cstring>
#include <string>

#include "common/internals.hpp"

namespace q3::layouts {

namespace {

py::module_ ctypes_module() { return py::module_::import("ctypes"); }

// ctypes._Pointer, the base of every POINTER(...) type; held for the process.
// Set under the GIL without a guarded static, so that no thread ever waits on
// an initialisation that another thread runs while it holds the GIL.
PyObject *pointer_base() {
    static PyObject *base = nullptr;  // the GIL
    if (base == nullptr) {
        // The reference is released into the static and never dropped, so the pointer stays valid
        // for the life of the process.
        base = py::object(ctypes_module().attr("_Pointer")).release().ptr();
    }
    return base;
}

// Whether `ctype` is one of the facility's own integer types, whose values
// come out of a record as plain ints.
bool own_integer_type(py::handle ctype) {
    // Each name is looked up on the ctypes module and compared by identity, so a subclass of one
    // of these types does not count as the facility's own.
    static const char *const kNames[] = {"c_byte", "c_ubyte", "c_short", "c_ushort", "c_int", "c_uint", "c_long",
                                         "c_ulong", "c_longlong", "c_ulonglong", "c_int8", "c_uint8", "c_int16",
                                         "c_uint16", "c_int32", "c_uint32", "c_int64", "c_uint64"};
    py::module_ ctypes = ctypes_module();
    for (const char *name : kNames) {
        py::object known;
        // A name that try_getattr does not find is skipped rather than treated as an error.
        if (try_getattr(ctypes, name, known) && known.is(ctype)) {
            return true;
        }
    }
    return false;
}

// -1, 0 or 1: `v` (an int) below, within or above [-2^(bits-1), 2^bits - 1].
int against_range(PyObject *v, int bits) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // A nonzero overflow means `v` lies outside long long. Negative overflow is below every range,
    // and positive overflow is above any range narrower than 64 bits. At 64 bits the value may
    // still fit as unsigned.
    if (overflow != 0) {
        if (overflow < 0 || bits < 64) {
            return overflow;
        }
        // For example, 2^63 overflows long long but converts as unsigned, so it gives 0. 2^64
        // raises OverflowError, which is cleared, so it gives 1.
        PyLong_AsUnsignedLongLong(v);  // 64 bits: up to 2^64 - 1
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            return 1;
        }
        return 0;
    }
    // Any long long fits [-2^63, 2^64 - 1].
    if (bits >= 64) {
        return 0;
    }
    // For example, with bits 8 the range is -128 to 255. Then x = 256 gives 1, x = -129 gives -1,
    // and x = -1 gives 0, so its unsigned C meaning is kept.
    const long long low = -(1LL << (bits - 1));
    const unsigned long long high = (1ULL << bits) - 1;
    // The x > 0 test keeps a negative x from being cast to a huge unsigned value.
    return x < low ? -1 : (x > 0 && static_cast<unsigned long long>(x) > high) ? 1 : 0;
}

[[noreturn]] void refuse(py::handle value, int bits, const char *what) {
    // The bounds in the message use a width clamped to 64, while the width named in the text is
    // the one given. With bits 16 the text ends "does not fit in 16 bits (-32768 to 65535)". The
    // error is set before the throw so that error_already_set carries it.
    const int b = bits > 64 ? 64 : bits;
    const std::string low = std::to_string(b >= 64 ? INT64_MIN : -(1LL << (b - 1)));
    const std::string high = std::to_string(b >= 64 ? UINT64_MAX : (1ULL << b) - 1);
    const std::string text = std::string(what) + ": " + std::string(py::str(value)) + " does not fit in " +
                             std::to_string(bits) + " bits (" + low + " to " + high + ")";
    PyErr_SetString(PyExc_OverflowError, text.c_str());
    throw py::error_already_set();
}

}  // namespace

// ------------------------------------------------------------ kinds
namespace {

// The kind that a simple type's code gives (the facility sizes each code as
// the C type it names), without asking whether it is the facility's own type.
IntKind code_kind(py::handle ctype) {
    // A non-type, or a type without a one-character string `_type_`, yields the empty kind (size
    // 0).
    IntKind kind;
    if (!PyType_Check(ctype.ptr())) {
        return kind;
    }
    PyObject *found = nullptr;
    // A negative result is a lookup error rather than an absent attribute, so it is raised.
    if (internals::optional_attr(ctype.ptr(), Q3_NAME("_type_").ptr(), &found) < 0) {
        throw py::error_already_set();
    }
    const py::object code = py::reinterpret_steal<py::object>(found);
    if (!code || !PyUnicode_Check(code.ptr()) || PyUnicode_GetLength(code.ptr()) != 1) {
        return kind;
    }
    // Sizes come from the C types that the codes name, so 'l' follows the platform's long. Codes
    // not listed here ('d', 'P', '?' and others) leave size 0.
    switch (PyUnicode_READ_CHAR(code.ptr(), 0)) {
        case 'b': kind.size = sizeof(signed char); kind.is_signed = true; break;
        case 'B': kind.size = sizeof(unsigned char); break;
        case 'h': kind.size = sizeof(short); kind.is_signed = true; break;
        case 'H': kind.size = sizeof(unsigned short); break;
        case 'i': kind.size = sizeof(int); kind.is_signed = true; break;
        case 'I': kind.size = sizeof(unsigned int); break;
        case 'l': kind.size = sizeof(long); kind.is_signed = true; break;
        case 'L': kind.size = sizeof(unsigned long); break;
        case 'q': kind.size = sizeof(long long); kind.is_signed = true; break;
        case 'Q': kind.size = sizeof(unsigned long long); break;
        default: break;
    }
    return kind;
}

}  // namespace

IntKind int_kind(py::handle ctype) {
    IntKind kind = code_kind(ctype);
    // plain is set only for an integer code whose type is itself one of ctypes' own integer
    // classes.
    kind.plain = kind && own_integer_type(ctype);
    return kind;
}

long long read_int(const void *p, const IntKind &kind) {
    // The switch key folds the sign into the size, so -4 means signed 4 bytes. memcpy reads the
    // value whatever the alignment of `p`. Size 8 of either sign takes the 8-byte default, so an
    // unsigned 2^64 - 1 comes back as -1.
    switch (kind.size * (kind.is_signed ? -1 : 1)) {
        case -1: { int8_t v; std::memcpy(&v, p, 1); return v; }
        case 1: { uint8_t v; std::memcpy(&v, p, 1); return v; }
        case -2: { int16_t v; std::memcpy(&v, p, 2); return v; }
        case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
        case -4: { int32_t v; std::memcpy(&v, p, 4); return v; }
        case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
        default: { int64_t v; std::memcpy(&v, p, 8); return v; }
    }
}

py::object read_pyint(const void *p, const IntKind &kind) {
    // An unsigned 8-byte value is read separately so that values from 2^63 up come back positive.
    if (kind.size == 8 && !kind.is_signed) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return checked(PyLong_FromUnsignedLongLong(v));
    }
    return checked(PyLong_FromLongLong(read_int(p, kind)));
}

// ------------------------------------------------------------ fields
bool find_field(py::handle record_type, const char *name, Field &out) {
    py::object mro;
    // The MRO is walked from the type itself, so the most derived class that declares the field
    // wins.
    if (!PyType_Check(record_type.ptr()) || !try_getattr(record_type, "__mro__", mro)) {
        return false;
    }
    for (py::handle cls : mro) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;  // null for some builtin types
        // Only each class's own dict is read, so an inherited `_fields_` is met once, at the class
        // that declares it.
        PyObject *own = dict != nullptr ? PyDict_GetItemString(dict, "_fields_") : nullptr;
        if (own == nullptr) {
            continue;
        }
        for (py::handle entry : py::reinterpret_borrow<py::object>(own)) {
            // Only (name, type) and (name, type, bits) tuples whose first item is a string equal
            // to `name` match.
            if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) < 2 ||
                PyTuple_GET_SIZE(entry.ptr()) > 3 || !PyUnicode_Check(PyTuple_GET_ITEM(entry.ptr(), 0)) ||
                PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(entry.ptr(), 0), name) != 0) {
                continue;
            }
            // The description the declaring class holds for it.
            PyObject *description = PyDict_GetItemString(dict, name);
            if (description == nullptr) {
                // The declaring class has no descriptor under that name, so the field is reported
                // as not found.
                return false;
            }
            py::handle d(description);
            out.type = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1));
            out.offset = py::cast<Py_ssize_t>(d.attr("offset"));
            out.size = py::cast<Py_ssize_t>(d.attr("size"));
            // The third tuple item is the bit width, and 0 marks a whole field.
            out.bits = PyTuple_GET_SIZE(entry.ptr()) == 3 ? py::cast<int>(PyTuple_GET_ITEM(entry.ptr(), 2)) : 0;
            return true;
        }
    }
    return false;
}

py::object IntField::read(const Buffer &record, py::handle obj, py::handle name) const {
    // A size of 0 means int_field found no plain field. Either that or an unheld buffer falls back
    // to ordinary attribute access.
    if (size == 0 || !record.held) {
        return checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
    }
    // The caller must pass `obj`'s own bytes as `record`, since the offset is applied to them
    // directly.
    return read(static_cast<const char *>(record.view.buf));
}

IntField int_field(py::handle record_type, const char *name) {
    Field f;
    IntField field;
    // A bit field, or a name that is not found, leaves `field` empty, and then f.size is 0.
    if (find_field(record_type, name, f) && f.bits == 0) {
        static_cast<IntKind &>(field) = int_kind(f.type);
        field.offset = f.offset;
    }
    // The declared size must equal the kind's size. A 4-byte c_int field passes, while any
    // mismatch returns the empty field, so reads go through the attribute.
    if (!field.plain || f.size != field.size) {
        return IntField();
    }
    return field;
}

IntField array_field(py::handle record_type, const char *name, Py_ssize_t &length) {
    Field f;
    // length is set to 0 first, so every failure leaves it at 0.
    length = 0;
    if (!find_field(record_type, name, f) || f.bits != 0 || !PyType_Check(f.type.ptr())) {
        return IntField();
    }
    // Only ctypes.Array subclasses count, and the element kind comes from their `_type_`.
    const int r = PyObject_IsSubclass(f.type.ptr(), py::object(ctypes_module().attr("Array")).ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    IntField first;
    if (r == 1) {
        static_cast<IntKind &>(first) = element_kind(f.type);
        first.offset = f.offset;
        length = py::cast<Py_ssize_t>(f.type.attr("_length_"));
    }
    // A c_uint16 * 4 field of 8 bytes passes, since 2 * 4 = 8. A non-array leaves `first` empty,
    // so plain is false and it fails here.
    if (!first.plain || f.size != first.size * length) {
        length = 0;
        return IntField();
    }
    return first;
}

bool plain_structure(py::handle type) {
    py::object swapped;
    // A type whose attribute lookup is not the generic one is refused, and so is any type that
    // carries `_swappedbytes_`. Then only Structure subclasses remain.
    if (!PyType_Check(type.ptr()) ||
        reinterpret_cast<PyTypeObject *>(type.ptr())->tp_getattro != PyObject_GenericGetAttr ||
        try_getattr(type, "_swappedbytes_", swapped)) {
        return false;
    }
    const int r = PyObject_IsSubclass(type.ptr(), py::object(ctypes_module().attr("Structure")).ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// ------------------------------------------------------------ pointers
bool is_pointer_type(py::handle type) {
    if (!PyType_Check(type.ptr())) {
        return false;
    }
    // A type is a pointer type when it subclasses ctypes._Pointer, the base held in pointer_base.
    const int r = PyObject_IsSubclass(type.ptr(), pointer_base());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

bool pointed_structure(py::handle pointer_type, py::object &record_type) {
    return is_pointer_type(pointer_type) && try_getattr(pointer_type, "_type_", record_type) &&
           plain_structure(record_type);
}

IntKind element_kind(py::handle type) {
    py::object element;
    return PyType_Check(type.ptr()) && try_getattr(type, "_type_", element) ? int_kind(element) : IntKind();
}

bool is_pointer(py::handle obj) {
    // The pointer type seen last is remembered (compared only, never
    // followed), so that the usual call costs one comparison.
    static PyTypeObject *seen = nullptr;  // the GIL
    // Only the exact remembered type takes this fast path. Instances of any other type take the
    // full isinstance test.
    if (Py_TYPE(obj.ptr()) == seen) {
        return true;
    }
    const int found = PyObject_IsInstance(obj.ptr(), pointer_base());
    if (found < 0) {
        throw py::error_already_set();
    }
    // Only heap types are remembered.
    if (found == 1 && PyType_HasFeature(Py_TYPE(obj.ptr()), Py_TPFLAGS_HEAPTYPE)) {
        seen = Py_TYPE(obj.ptr());
        Py_INCREF(seen);  // kept, so that the address is never that of another type
    }
    return found == 1;
}

bool pointer_value(py::handle obj, std::uintptr_t &out) {
    if (!is_pointer(obj)) {
        return false;
    }
    Buffer bytes(obj);
    // The object's buffer must be exactly the width of uintptr_t. A different length gives false,
    // and `out` is left untouched.
    if (!bytes.held || bytes.view.len != static_cast<Py_ssize_t>(sizeof out)) {
        return false;
    }
    std::memcpy(&out, bytes.view.buf, sizeof out);
    return true;
}

// ------------------------------------------------------------ buffers
Buffer::Buffer(py::handle obj, Py_ssize_t at_least) {
    // A buffer shorter than `at_least` is released at once, so `held` is false for it.
    if (take(obj, PyBUF_SIMPLE) && view.len < at_least) {
        release();
    }
}

bool Buffer::take(py::handle obj, int flags) {
    held = PyObject_GetBuffer(obj.ptr(), &view, flags) == 0;
    if (!held) {
        // The error is cleared, so a caller that falls back does so with no exception pending.
        PyErr_Clear();
    }
    return held;
}

void Buffer::release() {
    // held guards the release, so calling release twice, or destroying the Buffer after release,
    // releases only once.
    if (held) {
        PyBuffer_Release(&view);
        held = false;
    }
}

// ------------------------------------------------------------ width check
namespace {

// fit() with the name of what is written made only for a refusal.
template <class What>
py::object fit_named(py::handle value, const IntKind &kind, int bits, What &&what) {
    // `what` is a callable, so the name for the message is built only when a value is refused.
    py::object given = py::reinterpret_borrow<py::object>(value);
    if (!kind) {
        return given;
    }
    py::object number = given;
    if (!PyLong_Check(value.ptr())) {
        if (!PyIndex_Check(value.ptr())) {
            return given;  // the facility converts or refuses it
        }
        // The value is converted once, and the resulting int is what is returned and written, so a
        // changing `__index__` cannot differ from what was checked.
        PyObject *index = PyNumber_Index(value.ptr());
        if (index == nullptr) {
            PyErr_Clear();  // the facility's own conversion raises it as it does
            return given;
        }
        number = py::reinterpret_steal<py::object>(index);
    }
    // A bit field is checked against its bit width, and a whole field against size * 8. For a
    // c_uint8 field, 300 is refused and -1 is accepted.
    const int width = bits > 0 ? bits : kind.size * 8;
    if (against_range(number.ptr(), width) != 0) {
        refuse(number, width, what().c_str());
    }
    return number;
}

}  // namespace

py::object fit(py::handle value, const IntKind &kind, int bits, const char *what) {
    // The message text is copied only when it is needed.
    return fit_named(value, kind, bits, [what] { return std::string(what); });
}

void set_field(py::handle record, const char *name, py::handle value) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(record.ptr()));
    Field f;
    py::object handed = py::reinterpret_borrow<py::object>(value);
    // A name that is not a declared field goes to setattr unchecked.
    if (find_field(type, name, f)) {
        // code_kind is used rather than int_kind, so subclasses and byte-swapped integer types are
        // checked too. A refusal names the field as "TypeName.field".
        handed = fit_named(value, code_kind(f.type), f.bits, [&] {
            return std::string(reinterpret_cast<PyTypeObject *>(type.ptr())->tp_name) + "." + name;
        });
    }
    if (PyObject_SetAttrString(record.ptr(), name, handed.ptr()) != 0) {
        throw py::error_already_set();
    }
}

void set_item(py::handle array, py::handle index, py::handle value, const char *what) {
    py::object element;
    IntKind kind;
    // An array type without `_type_` keeps the empty kind, so the value is written unchecked. A
    // refusal names the element as "what[index]".
    if (try_getattr(reinterpret_cast<PyObject *>(Py_TYPE(array.ptr())), "_type_", element)) {
        kind = code_kind(element);
    }
    const py::object handed =
        fit_named(value, kind, 0, [&] { return std::string(what) + "[" + std::string(py::str(index)) + "]"; });
    if (PyObject_SetItem(array.ptr(), index.ptr(), handed.ptr()) != 0) {
        throw py::error_already_set();
    }
}

py::object fit_arg(py::handle fn, Py_ssize_t position, py::handle value) {
    if (PyLong_Check(value.ptr())) {
        // Every integer kind holds -128 to 255: no declaration is read for them.
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0 && v >= -128 && v <= 255) {
            return py::reinterpret_borrow<py::object>(value);
        }
        PyErr_Clear();
    }
    PyObject *found = nullptr;
    if (internals::optional_attr(fn.ptr(), Q3_NAME("argtypes").ptr(), &found) < 0) {
        throw py::error_already_set();
    }
    const py::object argtypes = py::reinterpret_steal<py::object>(found);
    // argtypes must be a tuple or a list with an entry at `position`. Otherwise the value goes to
    // the facility unchanged.
    if (!argtypes || !(PyTuple_Check(argtypes.ptr()) || PyList_Check(argtypes.ptr())) ||
        PySequence_Fast_GET_SIZE(argtypes.ptr()) <= position) {
        return py::reinterpret_borrow<py::object>(value);  // undeclared: the facility's own conversion
    }
    // The kind of the declared type seen last is remembered (the type held, so
    // that its address is never another type's): most arguments are contexts.
    static PyObject *seen_type = nullptr;  // the GIL
    static IntKind seen_kind;
    PyObject *type = PySequence_Fast_GET_ITEM(argtypes.ptr(), position);
    // When the declared type changes, the new one is referenced before the old one is dropped. The
    // cached address therefore always belongs to a live type, and releasing the old type cannot
    // free the new one.
    if (type != seen_type) {
        const IntKind kind = code_kind(type);
        Py_INCREF(type);
        Py_XDECREF(seen_type);
        seen_type = type;
        seen_kind = kind;
    }
    // Positions are reported from 1, so position 0 is named "argument 1 of name". The name is the
    // function's `__name__`, or "the function" when it has none.
    return fit_named(value, seen_kind, 0, [&] {
        py::object name;
        const std::string function = try_getattr(fn, "__name__", name) ? std::string(py::str(name)) : "the function";
        return "argument " + std::to_string(position + 1) + " of " + function;
    });
}

}  // namespace q3::layouts
