// nchw_to_nc1hwc2: a 4-D NCHW array packed into the channel-grouped layout.
//
// The packing runs natively (one read of the array, one write of the result,
// without the interpreter lock) whenever its result is certain: an ndarray of
// a numeric type, integer geometry, every row inside its plane.  Any other
// call takes the NumPy formulation, which gives the same result or raises
// NumPy's and the interpreter's own errors.
#include <pybind11/numpy.h>

#include <optional>
#include <vector>

#include "common/nogil.hpp"
#include "kernels/layout.hpp"
#include "runtime/dataplane.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/runtime.hpp"

namespace q3::runtime {

namespace k = q3::kernels;

const char *const kPackDoc = R"doc(Pack an NCHW array into the channel-grouped NC1HWC2 layout.

The channels are cut into groups of ``sub_c``; each group becomes a plane of
``align_hw`` pixel slots holding the ``sub_c`` channel values of one pixel side
by side, row ``h`` of the image starting at slot ``h * align_stride``.  The
last group is filled up with zero channels, and every slot that no row reaches
is zero.  Where rows overlap (``align_stride`` smaller than the width) the
later row holds the shared slots.

Parameters
----------
src_data : numpy.ndarray
    Array of exactly 4 dimensions, read as (N, C, H, W); any element type.
    It is not modified.
sub_c : int
    Channels per group (C2), positive.
align_stride : int
    Distance in pixel slots between the starts of two consecutive rows.
align_hw : int
    Pixel slots in one plane.

Returns
-------
numpy.ndarray
    New array of shape (N, ceil(C / sub_c), align_hw, sub_c) with the element
    type of ``src_data``.

Raises
------
ValueError
    "Input data must be NCHW (4 dimensions)" when ``src_data`` does not have
    4 dimensions; NumPy's own error when a plane is too small for its rows.
)doc";

namespace {

// The packing with NumPy, statement by statement.
py::object pack_with_numpy(const Globals &g, py::object src_data, py::object sub_c, py::object align_stride,
                           py::object align_hw, const py::tuple &nchw) {
    py::object n = nchw[0], c = nchw[1], h = nchw[2], w = nchw[3];
    py::object np = g("np");
    py::int_ one(1);
    py::object align_c = checked(PyNumber_Multiply(
        checked(PyNumber_FloorDivide(checked(PyNumber_Subtract(checked(PyNumber_Add(c.ptr(), sub_c.ptr())).ptr(),
                                                             one.ptr()))
                                        .ptr(),
                                    sub_c.ptr()))
            .ptr(),
        sub_c.ptr()));
    py::object n_planes = checked(PyNumber_FloorDivide(align_c.ptr(), sub_c.ptr()));
    py::object src_padded = src_data;
    if (align_c > c) {
        py::object pad_c = checked(PyNumber_Subtract(align_c.ptr(), c.ptr()));
        py::int_ zero(0);
        py::tuple widths = py::make_tuple(py::make_tuple(zero, zero), py::make_tuple(zero, pad_c),
                                          py::make_tuple(zero, zero), py::make_tuple(zero, zero));
        src_padded = np.attr("pad")(src_data, widths, py::arg("mode") = "constant", py::arg("constant_values") = 0);
    }
    py::object src_reshaped = src_padded.attr("reshape")(n, n_planes, sub_c, h, w);
    py::object src_transposed = src_reshaped.attr("transpose")(0, 1, 3, 4, 2);
    py::tuple dst_shape = py::make_tuple(n, n_planes, align_hw, sub_c);
    py::object dst_data = np.attr("zeros")(dst_shape, py::arg("dtype") = src_data.attr("dtype"));
    if (align_stride.equal(w)) {
        py::object valid_hw = checked(PyNumber_Multiply(h.ptr(), w.ptr()));
        py::object flat_src = src_transposed.attr("reshape")(n, n_planes, valid_hw, sub_c);
        py::object head = checked(PySlice_New(nullptr, valid_hw.ptr(), nullptr));
        dst_data[py::make_tuple(slice_all(), slice_all(), head, slice_all())] = flat_src;
    } else {
        for (py::handle y : py::module_::import("builtins").attr("range")(h)) {
            py::object row_start = checked(PyNumber_Multiply(y.ptr(), align_stride.ptr()));
            py::object row_end = checked(PyNumber_Add(row_start.ptr(), w.ptr()));
            py::object slots = checked(PySlice_New(row_start.ptr(), row_end.ptr(), nullptr));
            py::object row = src_transposed[py::make_tuple(slice_all(), slice_all(), y, slice_all(), slice_all())];
            dst_data[py::make_tuple(slice_all(), slice_all(), slots, slice_all())] = row;
        }
    }
    return dst_data;
}


}  // namespace

// True with the value when `value` is a plain int that fits 64 bits: the
// native paths take their geometry only from such values.
bool exact_int(py::handle value, int64_t &out) {
    if (!PyLong_CheckExact(value.ptr())) {
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    out = v;
    return overflow == 0;
}

// `range(n)` as a count, with the interpreter's error for a non-integer.
Py_ssize_t count_of(py::handle n) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    const Py_ssize_t count = PyLong_AsSsize_t(index.ptr());
    if (count == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return count;
}

py::object nchw_to_nc1hwc2(const Globals &g, py::object src_data, py::object sub_c, py::object align_stride,
                           py::object align_hw) {
    // An array of NumPy's own type answers ndim and shape from its header,
    // as its attributes would; any other object is asked.
    const bool array_type = ndarray::is_exact(src_data.ptr());
    const int ndim = array_type ? ndarray::header(src_data.ptr()).nd : -1;
    if (array_type ? ndim != 4 : py::object(src_data.attr(Q3_NAME("ndim"))).not_equal(py::int_(4))) {
        throw py::value_error("Input data must be NCHW (4 dimensions)");
    }
    std::optional<py::tuple> nchw;
    if (!array_type) {
        nchw = unpack(src_data.attr(Q3_NAME("shape")), 4);
    }
    const auto with_numpy = [&]() {
        if (!nchw) {
            nchw = unpack(src_data.attr(Q3_NAME("shape")), 4);
        }
        return pack_with_numpy(g, src_data, sub_c, align_stride, align_hw, *nchw);
    };

    int64_t lanes = 0, row_stride = 0, plane = 0;
    const bool ints = exact_int(sub_c, lanes) && exact_int(align_stride, row_stride) && exact_int(align_hw, plane);
    py::object np = global(g, Q3_NAME("np"));
    py::object ndarray_type = np.attr(Q3_NAME("ndarray"));
    if (!ints || !array_type || Py_TYPE(src_data.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray_type.ptr())) {
        return with_numpy();
    }
    const ndarray::Header header = ndarray::header(src_data.ptr());
    const k::View view = k::make_view(header.data, 4, header.dims, header.strides);
    const auto geometry = k::pack_geometry(view, lanes, row_stride, plane);
    const py::dtype dtype = py::reinterpret_borrow<py::dtype>(header.descr);
    const bool fields = ndarray::has_fields(header.descr);
    const size_t size = ndarray::item_size(header.descr);
    if (!geometry || !k::movable_kind(dtype.kind()) || fields || !k::packed_elements(*geometry)) {
        return with_numpy();
    }
    const k::PackShape p = *geometry;
    py::object packed;
    try {
        packed = result_array(dtype, {p.n, k::pack_planes(p), p.plane, p.lanes});
    } catch (py::error_already_set &) {
        // Too large to allocate: NumPy's formulation reports it in its own words.
        return with_numpy();
    }
    // The result's size: its allocation succeeded, so the product fits.
    const size_t bytes = static_cast<size_t>(p.n) * static_cast<size_t>(k::pack_planes(p)) *
                         static_cast<size_t>(p.plane) * static_cast<size_t>(p.lanes) * size;
    if (bytes == 0) {
        return packed;  // nothing to pack (the loop's scratch would be sized for the lanes alone)
    }
    const k::Run copy = k::copy_of(size);
    char *out = ndarray::header(packed.ptr()).data;
    without_gil(bytes, [&] { k::pack_nc1hwc2(p, view.data, copy, out); });
    return packed;
}

}  // namespace q3::runtime
