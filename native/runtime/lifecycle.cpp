#include "common/blocks.hpp"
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
        extend.attr("device_id") = device_id;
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
    py::object fn = self.attr("lib").attr("quor3_load_model_from_path");
    py::object context = self.attr("context");
    return outcome(g, fn(context, model_path, weight_path), "QUOR3 load model failed. error code: {}");
}

py::object load_model_from_data(const Globals &g, py::object self, py::object quor3_data,
                                py::object weight_data) {
    py::object fn = self.attr("lib").attr("quor3_load_model_from_data");
    py::object context = self.attr("context");
    py::int_ model_len(py::len(quor3_data));
    py::int_ weight_len(py::len(weight_data));
    return outcome(g, fn(context, quor3_data, model_len, weight_data, weight_len),
                   "QUOR3 load model failed. error code: {}");
}

py::object model_init(const Globals &g, py::object self, py::object quor3_config) {
    py::object fn = self.attr("lib").attr("quor3_model_init");
    py::object context = self.attr("context");
    py::object config_ref = g("byref")(quor3_config);
    return outcome(g, fn(context, config_ref), "QUOR3 model init failed. error code: {}");
}

py::object destroy(const Globals &g, py::object self) {
    py::object ret = py::int_(0);
    py::object context = self.attr("context");
    if (truth(context)) {
        py::object fn = self.attr("lib").attr("quor3_destroy");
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
