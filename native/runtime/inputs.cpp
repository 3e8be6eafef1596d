// set_input_tensor: each caller array brought into its input's dimension order,
// layout and element type, copied into the input's memory block and
// synchronised to the device.
//
// The checks, log lines and dimension-order decisions are made on the
// interpreter's objects, step by step.  The data then moves in one native
// pass, without the interpreter lock: the caller's array (a transposed view, or
// the source of a channel-grouped packing) is read once, converted element by
// element, and written once into the block.  The pass runs only when its bytes
// are certain to be NumPy's: any other array (another array type, an element
// type pair or value that NumPy converts in its own way) takes the NumPy
// formulation, astype and tobytes, whose bytes are then copied.
#include <pybind11/numpy.h>

#include <cstring>
#include <string>

#include "common/blocks.hpp"
#include "common/internals.hpp"
#include "common/nogil.hpp"
#include "common/plainclass.hpp"
#include "kernels/layout.hpp"
#include "runtime/cast_errors.hpp"
#include "runtime/dataplane.hpp"
#include "runtime/methods.hpp"
#include "runtime/records.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace q3::runtime {

namespace k = q3::kernels;

namespace {

constexpr const char *kAmbiguous =
    "Input tensor {} has ambiguous layout, please specify data_format parameter to avoid potential errors.";
constexpr const char *kWrongRank = "Input tensor {} has wrong shape {}, expected shape is {}.";
constexpr const char *kWrongGroupedRank = "Input tensor {} has wrong shape {}, expected shape is NHWC or NCHW.";
constexpr const char *kNullBlock =
    "Input tensor {} cannot be written: the host address (virt_addr) of its memory block is null.";
constexpr const char *kOversize =
    "Input tensor {} has {} bytes of data, more than the {} bytes (aligned_size) of its memory block; "
    "nothing was copied.";
constexpr const char *kBeyondBlock =
    "Input tensor {} has {} bytes of data, more than the {} bytes that its memory block was allocated with; "
    "nothing was copied.";
constexpr const char *kShort =
    "Input tensor {} has {} bytes of data, fewer than the {} bytes (size) of the tensor; nothing was copied.";
constexpr const char *kReleased =
    "Input tensor {} has been released: its memory block was given back to the library; nothing was copied.";

py::object item(py::handle seq, py::handle index) { return py::reinterpret_borrow<py::object>(seq)[index]; }
// seq[index]: an exact list or tuple gives its entry at an index within it
// straight away (as its item access does), anything else is asked.
py::object item(py::handle seq, long index) {
    PyObject *s = seq.ptr();
    const bool listed = PyList_CheckExact(s), tupled = PyTuple_CheckExact(s);
    if ((listed || tupled) && index >= 0 && index < Py_SIZE(s)) {
        return py::reinterpret_borrow<py::object>(listed ? PyList_GET_ITEM(s, index) : PyTuple_GET_ITEM(s, index));
    }
    return item(seq, py::int_(index));
}

py::list pick(py::handle seq, std::initializer_list<long> indices) {
    py::list out;
    for (long i : indices) {
        out.append(item(seq, i));
    }
    return out;
}

void log_line(const Globals &g, const char *level, py::str text) { global(g, Q3_NAME("quor3Log")).attr(level)(text); }

// The dimension order of an input array: the transposition it takes, then
// whether it is packed into channel groups.
enum class Transpose { none, to_nhwc /* axes (0, 2, 3, 1) */, to_nchw /* axes (0, 3, 1, 2) */ };
struct Order {
    Transpose transpose = Transpose::none;
    bool pack = false;
};

// The order an input names for its array: none, one of the two known, another.
enum class Format { none, nhwc, nchw, other };

// The decision, apart from its effects, for a tensor that is 4-D (`four_d`)
// or channel-grouped (`grouped`).  `fits` makes the shape tests, each only
// when the decision reaches it (a test may raise):
//   fits.as_nhwc()  [dimension 0, 2, 3, 1] of the array equals the target shape
//   fits.differs()  the array's shape differs from the target shape
//   fits.plane(k)   [dimension k, k + 1] of the array equals [target 2, target 3]
template <class Fits>
Order dimension_order(bool four_d, bool grouped, Format format, const Fits &fits) {
    if (four_d) {
        switch (format) {
            case Format::none: return {fits.as_nhwc() ? Transpose::to_nhwc : Transpose::none, false};
            case Format::nhwc: return {fits.differs() ? Transpose::to_nchw : Transpose::none, false};
            case Format::nchw: return {fits.differs() ? Transpose::to_nhwc : Transpose::none, false};
            case Format::other: return {};
        }
    }
    if (!grouped) {
        return {};
    }
    switch (format) {
        case Format::none:
            if (fits.plane(2)) {
                return {Transpose::none, true};  // taken as NCHW
            }
            return fits.plane(1) ? Order{Transpose::to_nchw, true} : Order{};  // taken as NHWC, or left
        case Format::nchw: return {Transpose::none, true};
        case Format::nhwc: return {Transpose::to_nchw, true};
        case Format::other: return {};
    }
    return {};
}

// The shape tests of dimension_order() on the array's shape and the target
// shape, as the interpreter makes them.
struct ShapeTests {
    py::handle shape, target;
    bool as_nhwc() const { return pick(shape, {0, 2, 3, 1}).equal(target); }
    bool differs() const { return py::list(py::reinterpret_borrow<py::object>(shape)).not_equal(target); }
    bool plane(long k) const { return pick(shape, {k, k + 1}).equal(pick(target, {2, 3})); }
};

// Element i of `data_format` upper-cased and named, compared first with the
// order that the tensor's row of the decision tests first.
Format read_format(py::handle data_format, py::handle i, bool four_d) {
    if (data_format.is_none()) {
        return Format::none;
    }
    py::object format = item(data_format, i);
    if (format.is_none()) {
        return Format::none;
    }
    py::object upper = format.attr(Q3_NAME("upper"))();
    const Format first = four_d ? Format::nhwc : Format::nchw, second = four_d ? Format::nchw : Format::nhwc;
    auto text = [](Format f) { return f == Format::nhwc ? Q3_NAME("NHWC") : Q3_NAME("NCHW"); };
    return upper.equal(text(first)) ? first : upper.equal(text(second)) ? second : Format::other;
}

// array.transpose(axes...), called as a method without a bound method or an
// argument tuple.
py::object transposed(py::handle array, Transpose axes) {
    static const long kToNhwc[] = {0, 2, 3, 1}, kToNchw[] = {0, 3, 1, 2};
    const long *order = axes == Transpose::to_nhwc ? kToNhwc : kToNchw;
    py::object numbers[4];
    PyObject *args[5] = {array.ptr()};
    for (int k = 0; k < 4; ++k) {
        numbers[k] = checked(PyLong_FromLong(order[k]));
        args[k + 1] = numbers[k].ptr();
    }
    return checked(PyObject_VectorcallMethod(Q3_NAME("transpose").ptr(), args,
                                             5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}




// True when the module's nchw_to_nc1hwc2 is still this module's own function,
// so that packing it in the copy pass is the same as calling it.
bool own_packing(const Globals &g) {
    py::object f = global(g, Q3_NAME("nchw_to_nc1hwc2"));
    if (native_function_of(f.ptr()) == nullptr) {
        return false;
    }
    py::object module;
    return equal(f.attr(Q3_NAME("__name__")), Q3_NAME("nchw_to_nc1hwc2")) && try_getattr(f, "__module__", module) &&
           module.equal(g.module().attr(Q3_NAME("__name__")));
}

// A packing left for the copy pass: the array and its geometry.
struct Packing {
    bool deferred = false;
    py::object sub_c, align_stride, align_hw;
    k::PackShape shape{};
};

// The element-by-element part of the copy pass, or nothing (NumPy's turn).
struct Pass {
    k::Run run;
    size_t elements = 0;
};

// Decides the copy pass for `array` (an ndarray) converted to `input_type`
// when `differs`; nothing when NumPy must convert.
std::optional<Pass> plan_pass(const Globals &g, const py::array &array, bool differs, py::handle input_type,
                              const Packing &packing, const size_t &elem_size) {
    py::dtype from = array.dtype();
    Pass pass;
    if (packing.deferred) {
        const auto count = k::packed_elements(packing.shape);
        if (!count) {
            return std::nullopt;
        }
        pass.elements = *count;
    } else {
        pass.elements = static_cast<size_t>(array.size());
    }
    if (!differs) {
        if (from.flags() & kHasObject) {
            return std::nullopt;
        }
        pass.run = k::copy_of(elem_size);
        return pass;
    }
    py::dtype to;
    try {
        to = py::dtype::from_args(py::reinterpret_borrow<py::object>(input_type));
    } catch (py::error_already_set &) {
        return std::nullopt;  // astype reports it
    }
    const auto s = k::elem_of(from.kind(), static_cast<size_t>(from.itemsize()), from.byteorder());
    const auto d = k::elem_of(to.kind(), static_cast<size_t>(to.itemsize()), to.byteorder());
    if (!s || !d) {
        return std::nullopt;
    }
    const k::CastOps ops = k::cast_ops(*s, *d);
    if (ops.fn == nullptr || (ops.checked && cast_errors_may_raise(g))) {
        return std::nullopt;
    }
    pass.run = k::Run{ops.fn, nullptr, k::elem_size(*s), k::elem_size(*d)};
    pass.run.cast = true;
    pass.run.from = *s;
    pass.run.to = *d;
    return pass;
}

// The copy into input i's block, started: refused when the block has been
// released (or is being released on another thread).  `mem` is the
// descriptor's pointer as read for the copy, `ref` its block.
struct BlockCopy {
    py::object mem;
    blocks::Ref ref;
    blocks::Copy copy;
    BlockCopy(py::handle descriptor, py::handle i, const blocks::Ref &seen)
        : mem(descriptor.attr(Q3_NAME("mem"))), ref(blocks::lookup_again(seen, descriptor, mem)), copy(ref) {
        if (copy.refused()) {
            throw py::value_error(py::str(kReleased).format(i));
        }
    }
};

// The block that input i was written into: its pointer and block, for the
// synchronisation that follows with no interpreter code run in between.
struct Written {
    py::object mem;
    blocks::Ref ref;
};

// An input's attribute record, its layout and its bytes.
struct Attr {
    py::object obj;
    const AttrLayout &layout;
    Bytes bytes;
    Attr(State &st, py::object record)
        : obj(std::move(record)), layout(attr_layout(st.attr_layouts, obj)), bytes(obj, layout.record_size) {}
    // obj.<name>, `field` being its description in the layout.
    py::object read(const IntField &field, py::handle name) const { return field.read(bytes, obj, name); }
    // The field's value as a machine integer when it is read from the bytes
    // and is not negative.
    std::optional<uint64_t> count(const IntField &field) const {
        if (!field || !bytes.held) {
            return std::nullopt;
        }
        const char *at = static_cast<const char *>(bytes.view.buf);
        if (field.size == 8 && !field.is_signed) {
            uint64_t v;
            std::memcpy(&v, at + field.offset, sizeof v);
            return v;
        }
        const long long v = field.value(at);
        return v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
    }
};

// elements * size as an exact integer (it may exceed any machine size).
py::int_ exact_bytes(size_t elements, size_t size) {
    PyObject *product = PyNumber_Multiply(py::int_(elements).ptr(), py::int_(size).ptr());
    if (product == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::int_>(product);
}

// The byte count elements * size, compared with the record's fields in
// machine integers where both are such, else as exact integers.
struct ByteCount {
    size_t elements, size, bytes = 0;
    bool overflows;
    ByteCount(size_t elements_, size_t size_)
        : elements(elements_), size(size_), overflows(__builtin_mul_overflow(elements_, size_, &bytes)) {}
    py::int_ exact() const { return exact_bytes(elements, size); }
    // bytes > field (more), or bytes < field (fewer).
    bool beyond(const Attr &attr, const IntField &field, py::handle name, py::object &value, bool more) const {
        const auto known = attr.count(field);
        if (known && !overflows) {
            value = py::int_(*known);
            return more ? bytes > *known : bytes < *known;
        }
        value = attr.read(field, name);
        return more ? exact() > value : exact() < value;
    }
};

// The host address of input i's block, refusing a null address and `nbytes`
// (the exact count) that would not fit the block's aligned_size bytes or the
// size it was allocated with, or would not fill the tensor's size bytes.
// Runs while the copy holds the block.
uintptr_t writable_block(const Globals &g, const Attr &attr, py::handle i, const ByteCount &nbytes,
                         const BlockCopy &block) {
    const uintptr_t address = virt_addr(g.state<State>().mem_layouts, block.mem);
    if (address == 0) {
        throw py::value_error(py::str(kNullBlock).format(i));
    }
    py::object aligned_size;
    if (nbytes.beyond(attr, attr.layout.aligned_size, Q3_NAME("aligned_size"), aligned_size, true)) {
        throw py::value_error(py::str(kOversize).format(i, nbytes.exact(), aligned_size));
    }
    if (block.copy.bounded() && (nbytes.overflows || nbytes.bytes > block.copy.size())) {
        throw py::value_error(py::str(kBeyondBlock).format(i, nbytes.exact(), block.copy.size()));
    }
    py::object data_size;
    if (nbytes.beyond(attr, attr.layout.size, Q3_NAME("size"), data_size, false)) {
        throw py::value_error(py::str(kShort).format(i, nbytes.exact(), data_size));
    }
    return address;
}

// Writes input i with the copy pass; false when NumPy must convert it.  A
// cast with values to check checks each piece as it converts it and stops at
// the first refused value; what it wrote by then lies within the bytes that
// NumPy's conversion then writes over (it runs only when that conversion
// cannot raise, see cast_errors_may_raise).
bool write_natively(const Globals &g, py::handle ndarray, py::handle input_data, bool differs, py::handle input_type,
                    const Packing &packing, py::handle descriptor, const blocks::Ref &block_seen, const Attr &attr,
                    py::handle i, Written &written) {
    if (Py_TYPE(input_data.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr())) {
        return false;
    }
    py::array array = py::reinterpret_borrow<py::array>(input_data);
    const size_t elem_size = static_cast<size_t>(array.itemsize());
    auto pass = plan_pass(g, array, differs, input_type, packing, elem_size);
    if (!pass) {
        return false;
    }
    const k::View view = k::make_view(array.data(), static_cast<int>(array.ndim()), array.shape(), array.strides());
    const BlockCopy holder(descriptor, i, block_seen);
    const ByteCount count(pass->elements, pass->run.dst_size);
    const uintptr_t block = writable_block(g, attr, i, count, holder);
    const size_t nbytes = count.bytes;  // fits: checked against the block's size
    written = Written{holder.mem, holder.ref};
    uintptr_t lo = 0, hi = 0;
    k::view_extent(view, elem_size, lo, hi);
    if (lo < block + nbytes && block < hi) {
        return false;  // the array lies in the block itself: NumPy's copy first
    }
    char *out = reinterpret_cast<char *>(block);
    return without_gil(nbytes, [&] {  // the copy pass
        return packing.deferred ? k::pack_nc1hwc2(packing.shape, view.data, pass->run, out)
                                : k::copy_strided(view, pass->run, out);
    });
}

// The NumPy formulation of the copy: astype when the element type differs,
// tobytes, then the raw copy into the block.
void write_with_numpy(const Globals &g, py::object input_data, bool differs, py::handle input_type,
                      py::handle descriptor, const blocks::Ref &block_seen, const Attr &attr, py::handle i,
                      Written &written) {
    py::object converted = differs ? input_data.attr(Q3_NAME("astype"))(input_type) : input_data;
    py::bytes in_data_bytes = converted.attr(Q3_NAME("tobytes"))();
    const size_t nbytes = static_cast<size_t>(PyBytes_GET_SIZE(in_data_bytes.ptr()));
    const BlockCopy holder(descriptor, i, block_seen);
    char *block = reinterpret_cast<char *>(writable_block(g, attr, i, ByteCount(nbytes, 1), holder));
    written = Written{holder.mem, holder.ref};
    const char *from = PyBytes_AS_STRING(in_data_bytes.ptr());
    without_gil(nbytes, [&] { std::memcpy(block, from, nbytes); });  // the copy of the bytes
}

// [attr.stride[j] for j in range(attr.n_stride)]
py::list stride_list(const Attr &attr) {
    const AttrLayout &l = attr.layout;
    py::list out;
    if (attr.bytes.held && l.stride && l.n_stride) {
        const char *bytes = static_cast<const char *>(attr.bytes.view.buf);
        const long long n = l.n_stride.value(bytes);
        if (n <= l.stride_length) {  // else stride[j] raises, as below
            for (long long j = 0; j < n; ++j) {
                out.append(l.stride.at(static_cast<Py_ssize_t>(j)).read(bytes));
            }
            return out;
        }
    }
    py::object stride = attr.obj.attr(Q3_NAME("stride"));
    const Py_ssize_t n_stride = count_of(attr.obj.attr(Q3_NAME("n_stride")));
    for (Py_ssize_t j = 0; j < n_stride; ++j) {
        out.append(item(stride, static_cast<long>(j)));
    }
    return out;
}

}  // namespace

void set_input_tensor(const Globals &g, py::object self, py::object inputs, py::object data_format) {
    const Py_ssize_t n_inputs = count_of(self.attr(Q3_NAME("n_inputs")));
    py::object ndarray = global(g, Q3_NAME("np")).attr(Q3_NAME("ndarray"));
    for (Py_ssize_t index = 0; index < n_inputs; ++index) {
        py::int_ i(index);
        py::object input_data = item(inputs, i);
        py::object descriptor = item(self.attr(Q3_NAME("inputs")), i);
        const blocks::Ref block_seen = blocks::lookup(descriptor, descriptor.attr(Q3_NAME("mem")));
        if (block_seen.released) {
            throw py::value_error(py::str(kReleased).format(i));
        }
        const Attr attr(g.state<State>(), descriptor.attr(Q3_NAME("attr")).attr(Q3_NAME("contents")));
        py::object target_shape = call_get_tensor_shape(g, self, attr.obj);
        py::list target_stride_list = stride_list(attr);
        py::object layout_str = global(g, Q3_NAME("quor3_get_layout_string"))(attr.read(attr.layout.layout, Q3_NAME("layout")));
        const bool grouped = layout_str.equal(Q3_NAME("NC1HWC2"));

        py::object shape = input_data.attr(Q3_NAME("shape"));
        const size_t rank = py::len(shape);
        if (rank == 4 && data_format.is_none() && item(shape, 1).equal(item(shape, 3)) &&
            item(shape, 1).equal(item(shape, 2))) {
            log_line(g, "w", py::str(kAmbiguous).format(i));
        }
        if (rank != py::len(target_shape) && !grouped) {
            log_line(g, "e", py::str(kWrongRank).format(i, shape, target_shape));
        }
        if (grouped && rank != 4) {
            log_line(g, "e", py::str(kWrongGroupedRank).format(i, shape));
        }

        // Dimension order.
        Packing packing;
        const auto n_dims = attr.count(attr.layout.n_dims);
        const bool four_d = n_dims ? *n_dims == 4 : attr.read(attr.layout.n_dims, Q3_NAME("n_dims")).equal(py::int_(4));
        Order order;
        if (four_d || grouped) {
            const Format format = read_format(data_format, i, four_d);
            // An exact array's shape is the same tuple at every read.
            py::object now = Py_TYPE(input_data.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray.ptr())
                                 ? shape
                                 : py::object(input_data.attr(Q3_NAME("shape")));
            order = dimension_order(four_d, grouped, format, ShapeTests{now, target_shape});
        }
        if (order.transpose != Transpose::none) {
            input_data = transposed(input_data, order.transpose);
        }
        const bool pack = order.pack;
        if (pack) {
            packing.sub_c = item(target_shape, -1);
            packing.align_stride = item(target_shape, 3);
            packing.align_hw = py::reinterpret_steal<py::object>(
                PyNumber_FloorDivide(item(target_stride_list, 1).ptr(), item(target_stride_list, 3).ptr()));
            if (!packing.align_hw) {
                throw py::error_already_set();
            }
            int64_t lanes = 0, row_stride = 0, plane = 0;
            if (own_packing(g) && Py_TYPE(input_data.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray.ptr()) &&
                exact_int(packing.sub_c, lanes) &&
                exact_int(packing.align_stride, row_stride) && exact_int(packing.align_hw, plane)) {
                py::array array = py::reinterpret_borrow<py::array>(input_data);
                const auto geometry = k::pack_geometry(
                    k::make_view(array.data(), static_cast<int>(array.ndim()), array.shape(), array.strides()),
                    lanes, row_stride, plane);
                packing.deferred = geometry && k::movable_kind(array.dtype().kind());
                if (packing.deferred) {
                    packing.shape = *geometry;
                }
            }
            if (!packing.deferred) {
                input_data = global(g, Q3_NAME("nchw_to_nc1hwc2"))(input_data, packing.sub_c, packing.align_stride, packing.align_hw);
            }
        }

        // Element type, copy, synchronisation.
        py::object input_type = global(g, Q3_NAME("quor_dtype_to_numpy_dtype"))(attr.read(attr.layout.dtype, Q3_NAME("dtype")));
        const bool differs = py::object(input_data.attr(Q3_NAME("dtype"))).not_equal(input_type);
        Written written;
        if (!write_natively(g, ndarray, input_data, differs, input_type, packing, descriptor, block_seen, attr, i,
                            written)) {
            if (packing.deferred) {
                input_data = nchw_to_nc1hwc2(g, input_data, packing.sub_c, packing.align_stride, packing.align_hw);
            }
            write_with_numpy(g, input_data, differs, input_type, descriptor, block_seen, attr, i, written);
        }
        // The pointer and block of the copy: no interpreter code has run since.
        call_mem_sync(g, self, written.mem,
                      global(g, Q3_NAME("QUOR3MemSyncMode")).attr(Q3_NAME("QUOR3_MEMORY_SYNC_TO_DEVICE")),
                      &written.ref);
    }
}

}  // namespace q3::runtime
