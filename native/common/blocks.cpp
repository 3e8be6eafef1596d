#include "common/blocks.hpp"

#include <cstring>

#include "common/internals.hpp"
#include "common/layouts.hpp"
#include "common/nogil.hpp"

namespace q3::blocks {

namespace {

// Name of the stamp attribute: (record address, serial) of the block the
// descriptor was made with.  Interned once, held for the process.
PyObject *stamp_name() {
    static PyObject *const name = PyUnicode_InternFromString("_quor3_block");
    return name;
}

uint64_t context_key(py::handle context) {
    if (!PyLong_Check(context.ptr())) {
        return 0;
    }
    const unsigned long long key = PyLong_AsUnsignedLongLongMask(context.ptr());
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return key;
}

// The size that the memory record of a block just allocated gives; 0 (so that
// nothing is ever copied into the block) when it cannot be read as one.
uint64_t record_size(py::handle mem) {
    try {
        py::object size = mem.attr("contents").attr("size");
        if (PyLong_Check(size.ptr())) {
            const unsigned long long value = PyLong_AsUnsignedLongLong(size.ptr());
            if (!PyErr_Occurred()) {
                return value;
            }
            PyErr_Clear();
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
    return 0;
}

// The serial a descriptor's stamp gives for `record`; 0 without a stamp or
// when the descriptor was re-pointed at another record since.
uint64_t stamped_serial(py::handle descriptor, uintptr_t record) {
    if (descriptor.is_none()) {
        return 0;
    }
    PyObject *stamp = nullptr;
    if (internals::optional_attr(descriptor.ptr(), stamp_name(), &stamp) != 1) {
        PyErr_Clear();  // most pointers carry no stamp: no error is made for them
        return 0;
    }
    py::object held = py::reinterpret_steal<py::object>(stamp);
    if (!PyTuple_Check(stamp) || PyTuple_GET_SIZE(stamp) != 2) {
        return 0;
    }
    const uintptr_t at = PyLong_AsSize_t(PyTuple_GET_ITEM(stamp, 0));
    if (PyErr_Occurred() || at != record) {
        PyErr_Clear();
        return 0;
    }
    const uint64_t serial = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(stamp, 1));
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return serial;
}

// True when `found` answers true for the pointer `mem` or for a record it was
// read from (`descriptor.mem` keeps the descriptor as its base), within a few
// levels.
template <typename Found>
bool any_base(py::handle mem, Found &&found) {
    py::object at = py::reinterpret_borrow<py::object>(mem);
    for (int depth = 0; depth < 4 && !at.is_none(); ++depth) {
        if (found(at)) {
            return true;
        }
        PyObject *base = nullptr;
        if (internals::optional_attr(at.ptr(), Q3_NAME("_b_base_").ptr(), &base) != 1) {
            PyErr_Clear();
            return false;
        }
        at = py::reinterpret_steal<py::object>(base);
    }
    return false;
}

// The stamp that names `record`: the descriptor's, else the pointer's own
// (the one the library handed back), else that of a record the pointer was
// read from.
uint64_t stamp_of(py::handle descriptor, py::handle mem, uintptr_t record) {
    uint64_t serial = stamped_serial(descriptor, record);
    if (serial == 0) {
        any_base(mem, [&](py::handle at) { return (serial = stamped_serial(at, record)) != 0; });
    }
    return serial;
}

// True when `obj` is an object of the facility that owns the memory at
// `record` (it allocated it and frees it), or keeps such an object alive
// through its `_objects`, within a few levels.
bool owns(py::handle obj, uintptr_t record, int depth) {
    if (depth > 8 || obj.is_none()) {
        return false;
    }
    if (PyDict_Check(obj.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
            if (owns(value, record, depth + 1)) {
                return true;
            }
        }
        return false;
    }
    if (PyMemoryView_Check(obj.ptr())) {  // what a record made from another object's buffer keeps
        const Py_buffer *view = PyMemoryView_GET_BUFFER(obj.ptr());
        return reinterpret_cast<uintptr_t>(view->buf) == record && view->obj != nullptr &&
               (owns(view->obj, record, depth + 1) || !PyObject_HasAttrString(view->obj, "_b_needsfree_"));
    }
    PyObject *frees = PyObject_GetAttrString(obj.ptr(), "_b_needsfree_");
    if (frees == nullptr) {
        PyErr_Clear();
        return false;  // not an object of the facility
    }
    const bool allocated = PyObject_IsTrue(frees) == 1;
    Py_DECREF(frees);
    if (allocated) {
        Py_buffer view;
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) == 0) {
            const bool here = reinterpret_cast<uintptr_t>(view.buf) == record;
            PyBuffer_Release(&view);
            if (here) {
                return true;
            }
        } else {
            PyErr_Clear();
        }
    }
    PyObject *kept = PyObject_GetAttrString(obj.ptr(), "_objects");
    if (kept == nullptr) {
        PyErr_Clear();
        return false;
    }
    return owns(py::reinterpret_steal<py::object>(kept), record, depth + 1);
}

// True when the pointer `mem`, or a record it was read from, keeps alive an
// object of the caller's that owns the memory at `record`.
bool held_by_python(py::handle mem, uintptr_t record) {
    return any_base(mem, [&](py::handle at) { return owns(at, record, 0); });
}

}  // namespace

uintptr_t record_of(py::handle mem) {
    uintptr_t address = 0;
    return layouts::pointer_value(mem, address) ? address : 0;
}

void add(py::handle context, py::handle mem) {
    const uintptr_t record = record_of(mem);
    if (record != 0) {
        registry::add(record, context_key(context), record_size(mem));
        stamp(mem, mem);  // the pointer the library handed back knows its block too
    }
}

void stamp(py::handle descriptor, py::handle mem) {
    const uintptr_t record = record_of(mem);
    registry::Entry entry;
    if (record == 0 || !registry::find(record, entry) || entry.state != registry::State::live) {
        return;
    }
    py::object value = py::make_tuple(py::int_(static_cast<size_t>(record)), py::int_(entry.serial));
    if (PyObject_SetAttr(descriptor.ptr(), stamp_name(), value.ptr()) != 0) {
        PyErr_Clear();  // a record type without an instance dictionary: judged by address alone
    }
}

Ref lookup(py::handle descriptor, py::handle mem) {
    Ref ref;
    ref.record = record_of(mem);
    registry::Entry entry;
    if (ref.record == 0 || !registry::find(ref.record, entry)) {
        return ref;
    }
    const uint64_t stamped = stamp_of(descriptor, mem, ref.record);
    if (stamped == 0 && held_by_python(mem, ref.record)) {
        // A record that an object of the caller's owns and keeps alive, which
        // the allocator put where a block's record once was: the block was
        // released, or freed by the library without the bindings (a call on
        // the library object itself), and is listed still.  Memory that an
        // object of the caller's owns is no block of the library's.
        return ref;
    }
    ref.serial = stamped != 0 ? stamped : entry.serial;
    ref.released = entry.serial != ref.serial || entry.state != registry::State::live;
    return ref;
}

Ref lookup_again(const Ref &known, py::handle descriptor, py::handle mem) {
    return record_of(mem) == known.record ? known : lookup(descriptor, mem);
}

Copy::Copy(const Ref &ref) : record_(ref.record) {
    if (ref.released) {
        start_ = registry::Start::released;
    } else if (ref.serial != 0) {
        start_ = registry::start_copy(ref.record, ref.serial, size_);
    }
}

Copy::~Copy() {
    if (start_ == registry::Start::started) {
        registry::end_copy(record_);
    }
}

Release::Release(const Ref &ref) : record_(ref.record) {
    if (ref.released) {
        claim_ = registry::Claim::released;
    } else if (ref.serial != 0) {
        // Waits for the copies running on the block.
        claim_ = without_gil(kWaits, [&] { return registry::claim(ref.record, ref.serial); });
        if (claim_ == registry::Claim::busy) {
            throw py::value_error("The memory block being released is in use by a copy on the same thread; it was "
                                  "not released.");
        }
    }
}

void Release::settle(bool released) {
    if (claim_ == registry::Claim::claimed) {
        registry::settle(record_, released);
        claim_ = registry::Claim::unlisted;
    }
}

Release::~Release() { settle(false); }

ContextRelease::ContextRelease(py::handle context) : context_(context_key(context)) {
    // Waits for the copies running on the context's blocks.
    const bool claimed = without_gil(kWaits, [&] { return registry::claim_context(context_); });
    if (!claimed) {
        throw py::value_error("A memory block of the context being released is in use by a copy on the same thread; "
                              "the context was not released.");
    }
}

void ContextRelease::settle() {
    if (!settled_) {
        registry::settle_context(context_, true);
        settled_ = true;
    }
}

ContextRelease::~ContextRelease() {
    if (!settled_) {
        registry::settle_context(context_, false);
    }
}

}  // namespace q3::blocks
