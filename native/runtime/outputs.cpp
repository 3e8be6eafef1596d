// run and get_outputs: one inference over the stored descriptors, and each
// output's memory block turned into a NumPy array.
//
// get_outputs reads each block once and writes each result once, natively and
// without the interpreter lock: signed 8-bit values dequantised, half precision
// widened, channel-grouped NC1HWC2 blocks unpacked into NCHW in the same pass.
// An output that NumPy would convert its own way (a NaN half, a quantisation
// whose results overflow) or whose result NumPy would give as a view rather
// than a new array takes the NumPy formulation; an output that is neither
// converted nor unpacked is, as there, a read-only array over a copy of the
// block.  No result ever refers to the block itself.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "common/blocks.hpp"
#include "common/layouts.hpp"
#include "common/nogil.hpp"
#include "common/retcode.hpp"
#include "kernels/layout.hpp"
#include "runtime/dataplane.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/methods.hpp"
#include "runtime/records.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace q3::runtime {

namespace k = q3::kernels;

namespace {

constexpr const char *kNullOutput =
    "Output tensor {} cannot be read: the host address (virt_addr) of its memory block is null.";
constexpr const char *kReleasedOutput =
    "Output tensor {} has been released: its memory block was given back to the library; nothing was read.";
constexpr const char *kBeyondOutput =
    "Output tensor {} cannot be read: its {} bytes (aligned_size) are more than the {} bytes that its memory "
    "block was allocated with.";
constexpr const char *kReleasedForRun =
    "{} tensor {} has been released: its memory block was given back to the library; the run was not started.";








// True when `last` is what `(record_type * count)(*list)` makes now: made
// from this very list (an exact list) of records of exactly this type, each
// of them still holding the bytes of its element, the elements past the list
// still zero.  What the library wrote into the array shows as a difference.
bool still_holds(const DescriptorArray &last, py::handle record_type, Py_ssize_t count, py::handle list) {
    if (!last.array || !last.record_type.is(record_type) || last.count != count || !last.list.is(list) ||
        !PyList_CheckExact(list.ptr()) || PyList_GET_SIZE(list.ptr()) > count) {
        return false;
    }
    const Bytes whole(last.array);
    if (!whole.held || count == 0 || whole.view.len % count != 0) {
        return whole.held && count == 0 && whole.view.len == 0;
    }
    const size_t size = static_cast<size_t>(whole.view.len / count);
    const char *element = static_cast<const char *>(whole.view.buf);
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t j = 0; j < n; ++j, element += size) {
        PyObject *record = PyList_GET_ITEM(list.ptr(), j);
        if (Py_TYPE(record) != reinterpret_cast<PyTypeObject *>(record_type.ptr())) {
            return false;
        }
        const Bytes own(record);
        if (!own.held || static_cast<size_t>(own.view.len) != size || std::memcmp(own.view.buf, element, size) != 0) {
            return false;
        }
    }
    const char *end = static_cast<const char *>(whole.view.buf) + whole.view.len;
    return std::all_of(element, end, [](char c) { return c == 0; });
}

// `(QUOR3Tensor * self.<count>)(*self.<list>)`: the first records copied from
// the descriptors, any further ones zero-filled.  The array of the last call
// is handed over again while it holds the same bytes as a new one would
// (`reused`).
struct RunArray {
    py::object array, list;
    bool reused = false;
};

RunArray descriptor_array(const Globals &g, py::object self, py::handle count, py::handle list,
                          DescriptorArray &last) {
    py::object record_type = global(g, Q3_NAME("QUOR3Tensor"));
    py::object n = self.attr(count);
    RunArray made{py::object(), self.attr(list)};
    Py_ssize_t exact = -1;
    if (PyLong_CheckExact(n.ptr())) {
        exact = PyLong_AsSsize_t(n.ptr());
        if (exact == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        }
    }
    if (last.lent) {
        exact = -1;  // in a run on another thread: a new array, not kept
    } else if (exact >= 0 && still_holds(last, record_type, exact, made.list)) {
        made.array = last.array;
        made.reused = true;
        return made;
    } else {
        last.forget();
    }
    made.array = star_call(g.state<State>().star_call, checked(PyNumber_Multiply(record_type.ptr(), n.ptr())), made.list);
    if (exact >= 0) {
        last.array = made.array;
        last.list = made.list;
        last.record_type = record_type;
        last.count = exact;
    }
    return made;
}

// Marks the kept array as in a run until the library call returns.
class Lent {
public:
    Lent(DescriptorArray &last, const RunArray &made) : last_(last.array.is(made.array) ? &last : nullptr) {
        if (last_ != nullptr) {
            last_->lent = true;
        }
    }
    ~Lent() {
        if (last_ != nullptr) {
            last_->lent = false;
        }
    }
    Lent(const Lent &) = delete;
    Lent &operator=(const Lent &) = delete;

private:
    DescriptorArray *last_;
};

// Whether `list` holds the very records of `kept`.
bool same_records(const std::vector<py::object> &kept, py::handle list) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (static_cast<size_t>(n) != kept.size()) {
        return false;
    }
    for (Py_ssize_t j = 0; j < n; ++j) {
        if (PyList_GET_ITEM(list.ptr(), j) != kept[static_cast<size_t>(j)].ptr()) {
            return false;
        }
    }
    return true;
}

// Refuses a run whose descriptor array names a released block; the stamps of
// the descriptors in the list, which the array was made from, tell a released
// block from a new one at the same address.  A reused array holds the bytes
// of the list's records, and zeros past them; when they are the records found
// live last time and no block has changed since, they are not looked up again.
void refuse_released(const RunArray &made, const char *kind, DescriptorArray &last) {
    if (made.reused) {
        const uint64_t changes = registry::changes();
        if (!last.live_records.empty() && last.live_at == changes && same_records(last.live_records, made.list)) {
            return;
        }
        last.live_records.clear();
        std::vector<py::object> records;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(made.list.ptr()); ++j) {
            py::handle descriptor = PyList_GET_ITEM(made.list.ptr(), j);
            if (blocks::lookup(descriptor, descriptor.attr(Q3_NAME("mem"))).released) {
                throw py::value_error(py::str(kReleasedForRun).format(kind, j));
            }
            records.push_back(py::reinterpret_borrow<py::object>(descriptor));
        }
        last.live_records = std::move(records);
        last.live_at = changes;
        return;
    }
    const py::object &array = made.array, &list = made.list;
    const Py_ssize_t n = PySequence_Size(array.ptr());
    const Py_ssize_t made_from = PySequence_Check(list.ptr()) ? PySequence_Size(list.ptr()) : 0;
    if (n < 0 || made_from < 0) {
        throw py::error_already_set();
    }
    for (Py_ssize_t j = 0; j < n; ++j) {
        py::object record = checked(PySequence_GetItem(array.ptr(), j));
        py::object descriptor = j < made_from ? checked(PySequence_GetItem(list.ptr(), j)) : py::object(py::none());
        if (blocks::lookup(descriptor, record.attr(Q3_NAME("mem"))).released) {
            throw py::value_error(py::str(kReleasedForRun).format(kind, j));
        }
    }
}

// What one output is, as read from its attribute record.
struct Output {
    py::object index, record, np_dtype, layout_str, size, n_elems, shape;
    uintptr_t address = 0;
    blocks::Ref block;  // the block `address` lies in
    bool int8 = false, half = false, grouped = false;
};

// One read of an output's block, holding the block while it runs; refused
// when the block has been released (or is being released on another thread).
struct BlockRead {
    blocks::Copy copy;
    explicit BlockRead(const Output &o) : copy(o.block) {
        if (copy.refused()) {
            throw py::value_error(py::str(kReleasedOutput).format(o.index));
        }
    }
};

// The block's `o.size` bytes as a new bytes object.
py::object block_bytes(const Output &o) {
    const size_t size = py::cast<size_t>(o.size);
    py::object buffer = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    char *copy = PyBytes_AS_STRING(buffer.ptr());
    const BlockRead read(o);
    without_gil(size, [&] { std::memcpy(copy, reinterpret_cast<const char *>(o.address), size); });  // the copy of the block
    return buffer;
}

// ------------------------------------------------------------ NumPy formulation
py::object elements_with_numpy(const Globals &g, const Output &o) {
    py::object np = global(g, Q3_NAME("np"));
    py::object buffer = block_bytes(o);
    py::object out = np.attr(Q3_NAME("frombuffer"))(buffer, py::arg("dtype") = o.np_dtype, py::arg("count") = o.n_elems);
    if (o.int8) {
        out = out.attr(Q3_NAME("astype"))(np.attr(Q3_NAME("float32")));
        py::object zero_point = o.record.attr(Q3_NAME("qnt_info")).attr(Q3_NAME("zero_point"));
        out = checked(PyNumber_Subtract(out.ptr(), zero_point.ptr()));
        py::object scale = o.record.attr(Q3_NAME("qnt_info")).attr(Q3_NAME("scale"));
        out = checked(PyNumber_Multiply(out.ptr(), scale.ptr()));
    } else if (o.half) {
        out = out.attr(Q3_NAME("astype"))(np.attr(Q3_NAME("float32")));
    }
    return out;
}

py::object dim_or_one(const py::object &shape, size_t position) {
    return py::len(shape) > position ? shape[py::int_(position)] : py::object(py::int_(1));
}

// out.reshape(shape): through NumPy's C API when `out` is an ndarray and
// `shape` an exact list of plain non-negative ints whose product is its size;
// any other through the method, with its own errors.
py::object reshaped(py::object out, const py::object &shape) {
    if (PyList_CheckExact(shape.ptr()) && ndarray::is_exact(out.ptr()) && PyList_GET_SIZE(shape.ptr()) <= 32) {
        Py_intptr_t dims[32];
        const Py_ssize_t n = PyList_GET_SIZE(shape.ptr());
        const auto size = py::reinterpret_borrow<py::array>(out).size();
        Py_intptr_t product = 1;
        bool plain = true;
        for (Py_ssize_t j = 0; j < n && plain; ++j) {
            int64_t d = 0;
            plain = exact_int(PyList_GET_ITEM(shape.ptr(), j), d) && d >= 0 &&
                    !__builtin_mul_overflow(product, static_cast<Py_intptr_t>(d), &product);
            dims[j] = static_cast<Py_intptr_t>(d);
        }
        if (plain && product == size) {
            return checked(ndarray::reshaped(out.ptr(), dims, static_cast<int>(n)));
        }
    }
    return out.attr(Q3_NAME("reshape"))(shape);
}

py::object layout_with_numpy(const Output &o, py::object out) {
    if (!o.grouped) {
        return reshaped(out, o.shape);
    }
    py::object batch = o.shape[py::int_(0)];
    py::object c1 = o.shape[py::int_(1)];
    py::object h = dim_or_one(o.shape, 2), w = dim_or_one(o.shape, 3), c2 = dim_or_one(o.shape, 4);
    py::object align_hw = checked(PyNumber_Multiply(h.ptr(), w.ptr()));
    py::list stride_list;
    py::object stride = o.record.attr(Q3_NAME("stride"));
    const Py_ssize_t n_stride = count_of(o.record.attr(Q3_NAME("n_stride")));
    for (Py_ssize_t j = 0; j < n_stride; ++j) {
        stride_list.append(stride[py::int_(j)]);
    }
    if (py::len(stride_list) > 3 && py::object(stride_list[3]).not_equal(py::int_(0))) {
        align_hw = checked(PyNumber_FloorDivide(stride_list[1].ptr(), stride_list[3].ptr()));
    }
    py::object channel = checked(PyNumber_Multiply(c1.ptr(), c2.ptr()));
    py::object out_phys = out.attr(Q3_NAME("reshape"))(batch, c1, align_hw, c2);
    py::object valid_hw = checked(PyNumber_Multiply(h.ptr(), w.ptr()));
    if (align_hw > valid_hw) {
        py::object head = checked(PySlice_New(nullptr, valid_hw.ptr(), nullptr));
        out_phys = out_phys[py::make_tuple(slice_all(), slice_all(), head, slice_all())];
    }
    py::object out_transposed = out_phys.attr(Q3_NAME("reshape"))(batch, c1, h, w, c2).attr(Q3_NAME("transpose"))(0, 1, 4, 2, 3);
    return out_transposed.attr(Q3_NAME("reshape"))(batch, channel, h, w);
}

// ------------------------------------------------------------- native paths
// The element conversion of an output, when it runs natively.
struct Elements {
    k::Run run;
    py::dtype result_dtype;  // dtype of the converted elements
    size_t count = 0;
    bool converted = false;
    std::vector<char> holder;  // state the run points to
};

}  // namespace

bool TableKey::operator==(const TableKey &o) const {
    return zero_point == o.zero_point && std::memcmp(&scale, &o.scale, sizeof scale) == 0;
}

namespace {

// NumPy's (q - zero_point) * scale in single precision for every int8 q, or
// nothing when some result is not finite or is subnormal (NumPy would report a
// floating-point condition for such values: its formulation then runs).
std::optional<k::Dequant> dequant_table(const Globals &g, const Output &o) {
    py::object zero_point = o.record.attr(Q3_NAME("qnt_info")).attr(Q3_NAME("zero_point"));
    py::object scale = o.record.attr(Q3_NAME("qnt_info")).attr(Q3_NAME("scale"));
    int64_t zp = 0;
    const bool keyed = exact_int(zero_point, zp) && PyFloat_CheckExact(scale.ptr());
    const TableKey key{zp, keyed ? PyFloat_AS_DOUBLE(scale.ptr()) : 0.0};
    // Tables computed by NumPy, kept for the pairs seen last.
    auto &cache = g.state<State>().dequant_tables;
    if (keyed) {
        for (const auto &entry : cache) {
            if (entry.first == key) {
                return entry.second;
            }
        }
    }
    py::object np = global(g, Q3_NAME("np"));
    py::object quiet = np.attr(Q3_NAME("errstate"))(py::arg("all") = "ignore");
    quiet.attr(Q3_NAME("__enter__"))();
    py::object table;
    try {
        py::object q = np.attr(Q3_NAME("arange"))(-128, 128, py::arg("dtype") = np.attr(Q3_NAME("int8"))).attr(Q3_NAME("astype"))(np.attr(Q3_NAME("float32")));
        table = checked(PyNumber_Multiply(checked(PyNumber_Subtract(q.ptr(), zero_point.ptr())).ptr(), scale.ptr()));
    } catch (...) {
        quiet.attr(Q3_NAME("__exit__"))(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr(Q3_NAME("__exit__"))(py::none(), py::none(), py::none());
    if (!py::object(table.attr(Q3_NAME("dtype"))).equal(np.attr(Q3_NAME("dtype"))("float32"))) {
        return std::nullopt;
    }
    py::array_t<float> values = py::reinterpret_borrow<py::array_t<float>>(table);
    k::Dequant d;
    for (int j = 0; j < 256; ++j) {
        const float v = values.at(j);
        if (!std::isfinite(v) || std::fpclassify(v) == FP_SUBNORMAL) {
            return std::nullopt;
        }
        d.table[static_cast<uint8_t>(j - 128)] = v;
    }
    d.choose_affine(static_cast<float>(py::cast<double>(py::float_(zero_point))),
                    static_cast<float>(py::cast<double>(py::float_(scale))));
    if (keyed) {
        if (cache.size() >= 16) {
            cache.erase(cache.begin());
        }
        cache.emplace_back(key, d);
    }
    return d;
}

// The native conversion of an output's elements, or nothing (NumPy's turn).
std::optional<Elements> plan_elements(const Globals &g, const Output &o) {
    py::object np = global(g, Q3_NAME("np"));
    py::dtype dtype;
    try {
        dtype = py::dtype::from_args(o.np_dtype);
    } catch (py::error_already_set &) {
        return std::nullopt;
    }
    int64_t size = 0, count = 0;
    if ((dtype.flags() & kHasObject) || dtype.itemsize() <= 0 || !exact_int(o.size, size) || !exact_int(o.n_elems, count) || size < 0 ||
        count < 0 || static_cast<uint64_t>(count) > static_cast<uint64_t>(size) / static_cast<uint64_t>(dtype.itemsize())) {
        return std::nullopt;
    }
    Elements e;
    e.count = static_cast<size_t>(count);
    if (o.int8 || o.half) {
        const auto from = k::elem_of(dtype.kind(), static_cast<size_t>(dtype.itemsize()), dtype.byteorder());
        if (from != (o.int8 ? k::Elem::i8 : k::Elem::f16)) {
            return std::nullopt;
        }
        e.converted = true;
        e.result_dtype = py::dtype::of<float>();
        if (o.int8) {
            auto table = dequant_table(g, o);
            if (!table) {
                return std::nullopt;
            }
            e.holder.resize(sizeof(k::Dequant));
            std::memcpy(e.holder.data(), &*table, sizeof(k::Dequant));
            e.run = k::dequant_of(reinterpret_cast<const k::Dequant *>(e.holder.data()));
        } else {
            e.run = k::widen_half_of();
        }
        return e;
    }
    e.result_dtype = dtype;
    e.holder.resize(sizeof(size_t));
    const size_t item = static_cast<size_t>(dtype.itemsize());
    std::memcpy(e.holder.data(), &item, sizeof item);
    e.run = k::copy_of(*reinterpret_cast<const size_t *>(e.holder.data()));
    return e;
}

// The converted elements as a one-dimensional array, natively; None when the
// conversion met a value NumPy converts its own way.
py::object elements_natively(const Globals &g, const Output &o, const Elements &e) {
    if (!e.converted) {
        // As NumPy's formulation, np.frombuffer(copy, dtype, count): a
        // read-only array over a copy of the block, made by NumPy's C API.
        py::object buffer = block_bytes(o);
        const Py_intptr_t count = static_cast<Py_intptr_t>(e.count);
        py::object out = checked(
            ndarray::new_array(e.result_dtype.inc_ref().ptr(), 1, &count, PyBytes_AS_STRING(buffer.ptr())));
        if (ndarray::set_base(out.ptr(), buffer.release().ptr()) != 0) {
            throw py::error_already_set();
        }
        return out;
    }
    py::array out = result_array(e.result_dtype, {static_cast<py::ssize_t>(e.count)});
    char *to = static_cast<char *>(out.mutable_data());
    const BlockRead read(o);
    const bool ok = without_gil(e.count * e.run.dst_size, [&] {  // the conversion of the block
        return e.run(reinterpret_cast<const char *>(o.address), static_cast<ptrdiff_t>(e.run.src_size), to, e.count);
    });
    return ok ? py::object(out) : py::object(py::none());
}

// The geometry of a channel-grouped output when NumPy's unpacking of it makes
// a new array (not a view) of non-zero size; nothing otherwise.  Reads the
// record as the formulation does, without raising.
std::optional<k::UnpackShape> fresh_unpacking(const Output &o, const Elements &e) {
    try {
        const size_t dims = py::len(o.shape);
        if (dims < 2) {
            return std::nullopt;
        }
        int64_t v[5] = {0, 0, 1, 1, 1};
        for (size_t j = 0; j < std::min<size_t>(dims, 5); ++j) {
            if (!exact_int(o.shape[py::int_(j)], v[j]) || v[j] <= 0) {
                return std::nullopt;
            }
        }
        k::UnpackShape u{v[0], v[1], v[2], v[3], v[4], 0};
        if (__builtin_mul_overflow(u.h, u.w, &u.plane)) {
            return std::nullopt;
        }
        const int64_t n_stride = py::cast<int64_t>(o.record.attr(Q3_NAME("n_stride")));
        py::object stride = o.record.attr(Q3_NAME("stride"));
        if (n_stride > static_cast<int64_t>(py::len(stride))) {
            return std::nullopt;  // the formulation's stride list fails
        }
        if (n_stride > 3) {
            int64_t s1 = 0, s3 = 0;
            if (!exact_int(stride[py::int_(1)], s1) || !exact_int(stride[py::int_(3)], s3)) {
                return std::nullopt;
            }
            if (s3 != 0) {
                if (s1 < 0 || s3 < 0) {
                    return std::nullopt;
                }
                u.plane = s1 / s3;
            }
        }
        int64_t total = 0;
        if (u.plane < u.h * u.w || __builtin_mul_overflow(u.n, u.c1, &total) ||
            __builtin_mul_overflow(total, u.plane, &total) || __builtin_mul_overflow(total, u.c2, &total) ||
            static_cast<size_t>(total) != e.count) {
            return std::nullopt;
        }
        // NumPy merges the channel axes of the transposed view without a copy
        // when one of them has length 1 or the planes hold a single slot.
        if (u.c1 == 1 || u.c2 == 1 || u.plane == 1) {
            return std::nullopt;
        }
        return u;
    } catch (py::error_already_set &) {
        return std::nullopt;
    }
}

py::object unpack_natively(const Output &o, const Elements &e, const k::UnpackShape &u) {
    py::array out = result_array(e.result_dtype, {static_cast<py::ssize_t>(u.n), static_cast<py::ssize_t>(u.c1 * u.c2),
                                                  static_cast<py::ssize_t>(u.h), static_cast<py::ssize_t>(u.w)});
    char *to = static_cast<char *>(out.mutable_data());
    const k::Dequant *dequant = o.int8 ? reinterpret_cast<const k::Dequant *>(e.holder.data()) : nullptr;
    const BlockRead read(o);
    const bool ok = without_gil(e.count * e.run.dst_size, [&] {  // the unpacking of the block
        return k::unpack_nc1hwc2(u, reinterpret_cast<const char *>(o.address), e.run, to, dequant);
    });
    return ok ? py::object(out) : py::object(py::none());
}

py::object convert_output(const Globals &g, const Output &o) {
    const auto e = plan_elements(g, o);
    if (e && o.grouped) {
        if (const auto u = fresh_unpacking(o, *e)) {
            py::object out = unpack_natively(o, *e, *u);
            return out.is_none() ? layout_with_numpy(o, elements_with_numpy(g, o)) : out;
        }
    }
    py::object out = e ? elements_natively(g, o, *e) : py::object(py::none());
    if (out.is_none()) {
        out = elements_with_numpy(g, o);
    }
    return layout_with_numpy(o, out);
}

}  // namespace

py::object run(const Globals &g, py::object self) {
    State &st = g.state<State>();
    const RunArray inputs = descriptor_array(g, self, Q3_NAME("n_inputs"), Q3_NAME("inputs"), st.run_inputs);
    const RunArray outputs = descriptor_array(g, self, Q3_NAME("n_outputs"), Q3_NAME("outputs"), st.run_outputs);
    refuse_released(inputs, "Input", st.run_inputs);
    refuse_released(outputs, "Output", st.run_outputs);
    const Lent lent_inputs(st.run_inputs, inputs), lent_outputs(st.run_outputs, outputs);
    py::object fn = self.attr(Q3_NAME("lib")).attr(Q3_NAME("quor3_run"));
    // Each count is the length of the array that it goes with, not a second
    // read of the attribute: a count that answered otherwise the second time
    // would have the library walk past the array.
    py::object context = layouts::fit_arg(fn, 0, self.attr(Q3_NAME("context")));
    py::object n_in = layouts::fit_arg(fn, 2, py::int_(py::len(inputs.array)));
    py::object n_out = layouts::fit_arg(fn, 4, py::int_(py::len(outputs.array)));
    PyObject *args[] = {context.ptr(), inputs.array.ptr(), n_in.ptr(), outputs.array.ptr(), n_out.ptr()};
    return outcome(g, checked(PyObject_Vectorcall(fn.ptr(), args, 5, nullptr)), "QUOR3 run failed. error code: {}");
}

py::list get_outputs(const Globals &g, py::object self) {
    py::list outputs;
    const Py_ssize_t n_outputs = count_of(self.attr(Q3_NAME("n_outputs")));
    py::object np = global(g, Q3_NAME("np"));
    for (Py_ssize_t index = 0; index < n_outputs; ++index) {
        py::int_ i(index);
        py::object named = self.attr(Q3_NAME("outputs"))[i];
        py::object named_mem = named.attr(Q3_NAME("mem"));
        const blocks::Ref block_seen = blocks::lookup(named, named_mem);
        if (block_seen.released) {
            throw py::value_error(py::str(kReleasedOutput).format(i));
        }
        // self.outputs[i].mem, read just above with no interpreter code run since.
        call_mem_sync(g, self, named_mem,
                      global(g, Q3_NAME("QUOR3MemSyncMode")).attr(Q3_NAME("QUOR3_MEMORY_SYNC_FROM_DEVICE")), &block_seen);
        py::object descriptor = self.attr(Q3_NAME("outputs"))[i];
        Output o;
        o.index = i;
        o.record = descriptor.attr(Q3_NAME("attr")).attr(Q3_NAME("contents"));
        {
            const AttrLayout &l = attr_layout(g.state<State>().attr_layouts, o.record);
            const Bytes record(o.record, l.record_size);
            o.np_dtype = global(g, Q3_NAME("quor_dtype_to_numpy_dtype"))(l.dtype.read(record, o.record, Q3_NAME("dtype")));
            o.layout_str = global(g, Q3_NAME("quor3_get_layout_string"))(l.layout.read(record, o.record, Q3_NAME("layout")));
            o.size = l.aligned_size.read(record, o.record, Q3_NAME("aligned_size"));
            o.n_elems = l.n_elems.read(record, o.record, Q3_NAME("n_elems"));
        }
        o.shape = call_get_tensor_shape(g, self, o.record);
        py::object mem = descriptor.attr(Q3_NAME("mem"));
        o.block = blocks::lookup_again(block_seen, descriptor, mem);
        {
            const BlockRead read(o);  // the record is read while the block is held
            o.address = virt_addr(g.state<State>().mem_layouts, mem);
            if (o.address == 0) {
                throw py::value_error(py::str(kNullOutput).format(i));
            }
            if (read.copy.bounded() && py::int_(read.copy.size()) < o.size) {
                throw py::value_error(py::str(kBeyondOutput).format(i, o.size, read.copy.size()));
            }
        }
        o.int8 = o.np_dtype.equal(np.attr(Q3_NAME("int8")));
        o.half = !o.int8 && o.np_dtype.equal(np.attr(Q3_NAME("float16")));
        o.grouped = o.layout_str.equal(Q3_NAME("NC1HWC2"));
        outputs.append(convert_output(g, o));
    }
    return outputs;
}

}  // namespace q3::runtime
