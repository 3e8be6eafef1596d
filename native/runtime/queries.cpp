/*
 * Answers three device queries from the library handle held in `self.attr("lib")`, using record
 * types and helpers fetched from the globals. Tensor shapes are read straight from the attribute
 * record's bytes when its learnt layout has both `n_dims` and `shape`, and otherwise through
 * attribute access, with the same errors.
 */
#include <climits>
#include <string>

#include "common/retcode.hpp"
#include "common/twins.hpp"
#include "runtime/records.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace q3::runtime {

// Fills a fresh QUOR3Devices record through a pointer to it and gives back the record, or None
// after logging when the call returns a negative code or finds no devices.
py::object list_devices(const Globals &g, py::object self) {
    py::object devs = g("QUOR3Devices")();
    py::object fn = self.attr("lib").attr("quor3_find_devices");
    py::object ret = fn(g("pointer")(devs));
    // The result is logged as the library gave it: no return-code lookup here.
    if (is_negative(ret) || !is_nonzero(devs.attr("n_devices"))) {
        log_error(g, "QUOR3 find devices fail! ret= {}", ret);
        return py::none();
    }
    return devs;
}

py::list get_tensor_shape(const Globals &g, py::object, py::object attr) {
    const AttrLayout &l = attr_layout(g.state<State>().attr_layouts, attr);
    // The byte path needs both fields learnt and a held buffer; any missing piece drops to the
    // attribute path below.
    if (l.n_dims && l.shape) {
        const Bytes record(attr, l.record_size);
        if (record.held) {
            const char *bytes = static_cast<const char *>(record.view.buf);
            const long long n = l.n_dims.value(bytes);
            if (n <= l.shape_length) {  // else shape[i] raises, as below
                // A negative `n_dims` gives an empty list, and then the loop never runs.
                py::list shapes(n > 0 ? n : 0);
                for (long long i = 0; i < n; ++i) {
                    PyList_SET_ITEM(shapes.ptr(), i, l.shape.at(i).read(bytes).release().ptr());
                }
                return shapes;
            }
        }
    }
    py::object n_dims = attr.attr(Q3_NAME("n_dims"));
    py::object shape = attr.attr(Q3_NAME("shape"));
    // range(n_dims), with range's error for a non-integer; a count past any
    // size meets the end of `shape` first.
    py::object index = checked(PyNumber_Index(n_dims.ptr()));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // A count above the 64-bit range becomes LLONG_MAX, so the loop stops only when `shape` raises
    // at its end; a count below the range gives an empty list.
    const long long count = overflow > 0 ? LLONG_MAX : overflow < 0 ? 0 : n;
    const bool sequence = PySequence_Check(shape.ptr());
    py::list shapes;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Sequences are indexed by position, and other objects through their own item lookup with
        // an int key.
        shapes.append(py::int_(checked(sequence ? PySequence_GetItem(shape.ptr(), i)
                                                : PyObject_GetItem(shape.ptr(), py::int_(i).ptr()))));
    }
    return shapes;
}

py::tuple get_sdk_version(const Globals &g, py::object self) {
    py::object record = g("QUOR3SDKVersion")();
    py::object api_ver = py::str("");
    py::object drv_ver = py::str("");
    // The two byte fields are decoded only when `query_step` returns false; otherwise both
    // versions stay empty strings and the banner still prints.
    if (!query_step(g, self, record, "QUOR3_QUERY_SDK_VERSION", "QUOR3 query failed. error code: {}")) {
        api_ver = record.attr("api_version").attr("decode")("utf-8");
        drv_ver = record.attr("drv_version").attr("decode")("utf-8");
    }
    const std::string rule(46, '=');
    py::str banner = py::str(rule + "\nQUOR3 VERSION:\n");
    banner = py::str(banner + py::str("  API: {}\n").attr("format")(api_ver));
    banner = py::str(banner + py::str("  DRV: {}\n").attr("format")(drv_ver));
    banner = py::str(banner + py::str(rule + "\n"));
    return py::make_tuple(banner, api_ver, drv_ver);
}

}  // namespace q3::runtime
