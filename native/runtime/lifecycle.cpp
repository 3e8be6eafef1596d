#include "common/blocks.hpp"
#include "common/cstrings.hpp"
#include "common/layouts.hpp"
#include "common/retcode.hpp"
#include "common/signatures.hpp"
#include "runtime/runtime.hpp"

namespace q3::runtime {

void init(const Globals &g, py::object self, py::object target) {
    self.attr("target") = target;
    self.attr("lib") = g("CDLL")(g("LIBQUOR3RT_PATH"));
    self.attr("context") = py::none();
    self.attr("_load_library")();
}

void load_library(const Globals &g, py::object self) {
    for (const Signature &signature : kRuntimeTable) {
        declare_signature(g, self, signature);
    }
}

py::object quor_init(const Globals &g, py::object self, py::object device_id) {
    py::object cls_architecture = self.attr("architecture");
    bool narrow = cls_architecture.equal(py::str("32bit"));
    py::object cell = g(narrow ? "c_uint32" : "c_uint64")(0);
    py::object context_p = g("pointer")(cell);
    py::object extend = py::none();
    if (!device_id.is_none()) {
        extend = g("QUOR3InitExtend")();
        layouts::set_field(extend, "device_id", device_id);
    }
    py::object ret = outcome(g, self.attr("lib").attr("quor3_init")(context_p, extend),
                             "QUOR3 init failed. error code: {}");
    self.attr("context") = cell.attr("value");
    return ret;
}

py::object load_model_from_path(const Globals &g, py::object self, py::object model_path,
                                py::object weight_path) {
    if (PyUnicode_Check(model_path.ptr())) {
        model_path = model_path.attr("encode")("utf-8");
    }
    check_c_string(g, model_path, "model_path", Through::argument, "a text, bytes or None");
    check_c_string(g, weight_path, "weight_path", Through::argument);
    py::object fn = self.attr("lib").attr("quor3_load_model_from_path");
    py::object context = layouts::fit_arg(fn, 0, self.attr("context"));
    return outcome(g, fn(context, model_path, weight_path), "QUOR3 load model failed. error code: {}");
}

namespace {

// The byte count handed to the library with `data`, an argument declared as an
// untyped pointer: the size of the memory that the foreign-function facility
// hands over for it, never what the object's __len__ says (a subclass may
// claim more, and the library would read past the buffer).  The facility hands
// over a byte string's own bytes, a ctypes array's own memory, and a text as a
// copy in wide characters, whose count in characters (its length, as ever)
// covers no more than a quarter of the copy.  Any other object with a length
// that the facility would hand over (an integer taken as an address, a
// pointer) has no size to count and is refused; one that the facility refuses
// is left to its argument error at the call, which reads no count.
py::int_ byte_count(const Globals &g, py::handle data, const char *what) {
    PyObject *o = data.ptr();
    if (PyBytes_Check(o)) {
        return py::int_(PyBytes_GET_SIZE(o));
    }
    if (PyUnicode_Check(o)) {
        return py::int_(PyUnicode_GET_LENGTH(o));
    }
    const int array = PyObject_IsInstance(o, g("Array").ptr());
    if (array < 0) {
        throw py::error_already_set();
    }
    if (array == 1) {
        return g("sizeof")(data);
    }
    (void)py::len(data);  // an object without a length: the interpreter's own error, as ever
    if (facility_takes(g, "c_void_p", data)) {
        throw py::type_error(std::string(what) + " must be bytes, not " + Py_TYPE(o)->tp_name);
    }
    return py::int_(0);
}

}  // namespace

py::object load_model_from_data(const Globals &g, py::object self, py::object quor3_data,
                                py::object weight_data) {
    py::object fn = self.attr("lib").attr("quor3_load_model_from_data");
    py::object context = layouts::fit_arg(fn, 0, self.attr("context"));
    py::int_ model_len = byte_count(g, quor3_data, "quor3_data");
    py::int_ weight_len = byte_count(g, weight_data, "weight_data");
    return outcome(g, fn(context, quor3_data, model_len, weight_data, weight_len),
                   "QUOR3 load model failed. error code: {}");
}

py::object model_init(const Globals &g, py::object self, py::object quor3_config) {
    py::object fn = self.attr("lib").attr("quor3_model_init");
    py::object context = layouts::fit_arg(fn, 0, self.attr("context"));
    py::object config_ref = g("byref")(quor3_config);
    return outcome(g, fn(context, config_ref), "QUOR3 model init failed. error code: {}");
}

py::object destroy(const Globals &g, py::object self) {
    py::object ret = py::int_(0);
    py::object context = self.attr("context");
    if (truth(context)) {
        py::object fn = self.attr("lib").attr("quor3_destroy");
        context = layouts::fit_arg(fn, 0, context);
        blocks::ContextRelease blocks(context);  // waits for the copies running on its blocks
        ret = fn(context);
        blocks.settle();
        // The library has taken the context back: the handle is forgotten so
        // that no later call can hand it to the library again.
        self.attr("context") = py::none();
        ret = outcome(g, ret, "QUOR3 destroy failed. error code: {}");
    }
    return ret;
}

py::object release(const Globals &, py::object self) {
    py::object n_inputs;
    if (try_getattr(self, "n_inputs", n_inputs) && py::bool_(n_inputs)) {
        self.attr("destroy_tensor")();
    }
    return self.attr("destroy")();
}

}  // namespace q3::runtime
