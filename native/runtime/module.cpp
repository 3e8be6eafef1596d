// Module quor3lite.api.quor3_runtime: the import, the module function
// nchw_to_nc1hwc2 and the plain class QUOR3Runtime with its methods in order.
#include "common/moduleinit.hpp"
#include "common/plainclass.hpp"
#include "common/twins.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace py = pybind11;
using q3::Globals;
using q3::def_method;

Q3_MODULE(quor3_runtime, m) {
    namespace rt = q3::runtime;
    // One State for the whole module, reached through g; every lambda below captures g by value,
    // so all functions and methods share that State and the module's globals.
    const Globals g(m, new rt::State());

    // The imports bind names in the module's own namespace; platform and get_os_platform must be
    // bound before the class attributes below read them.
    q3::import_module_as(m, "os", "os");
    q3::import_module_as(m, "platform", "platform");
    q3::import_as(m, q3::import_sibling(m, "quor3_log"), "QUOR3Log", "quor3Log");
    // Only the names listed here are bound from quor3_types; get_os_platform among them supplies
    // the os_platform class attribute below.
    q3::import_names(m, q3::import_sibling(m, "quor3_types"),
                     {"QUOR3_MAX_DIMS", "QUOR3_MAX_STRIDE_DIMS", "QUOR3_MAX_NAME_LEN",
                      "QUOR3_MAX_DYNAMIC_SHAPE_NUM", "QUOR3_MAX_DEVS", "QUOR3_MAX_DEV_LEN",
                      "QUOR3_MAX_NPU_NODE_NUM", "LIBQUOR3RT_PATH", "quor3_context",
                      "quor3_runtime_api_ret_code", "QUOR3QueryCmd", "QUOR3TensorType",
                      "QUOR3TensorQntType", "QUOR3TensorLayout", "QUOR3MemAllocFlags", "QUOR3MemSyncMode",
                      "QUOR3CoreMask", "QUOR3InputOutputNum", "QUOR3QuantInfo", "QUOR3TensorAttr",
                      "QUOR3PerfDetail", "QUOR3PerfRun", "QUOR3SDKVersion", "QUOR3MemSize",
                      "QUOR3CustomString", "QUOR3TensorMemory", "QUOR3Config", "QUOR3Tensor",
                      "QUOR3AllocationInfo", "QUOR3ShapeInfo", "QUOR3ShapeConfig", "QUOR3InitExtend",
                      "QOR3NodeMemInfo", "QUOR3DevMemInfo", "QUOR3Device", "QUOR3Devices",
                      "quor_dtype_to_numpy_dtype", "quor3_get_layout_string", "quor3_get_type_string",
                      "dump_tensor_attr", "get_os_platform"});
    q3::import_star(m, "ctypes");
    // NumPy is imported as a package first, because import_api expects it to be in place already.
    q3::import_module_as(m, "numpy", "np");
    if (!rt::ndarray::import_api()) {
        // import_api leaves Python's error set on failure; rethrowing it makes the module's import
        // fail with that error.
        throw py::error_already_set();
    }
    q3::import_module_as(m, "time", "time");

    // A module function rather than a method: it takes no self and needs only g.
    q3::def_function(
        m, "nchw_to_nc1hwc2",
        [g](py::object src_data, py::object sub_c, py::object align_stride, py::object align_hw) {
            return rt::nchw_to_nc1hwc2(g, src_data, sub_c, align_stride, align_hw);
        },
        py::arg("src_data"), py::arg("sub_c"), py::arg("align_stride"), py::arg("align_hw"), rt::kPackDoc);

    py::object cls = q3::make_plain_class(
        m, "QUOR3Runtime",
        "One compiled model on the NPU, from the runtime library's context to the release.", "(target)");
    py::object platform = m.attr("platform");
    // platform.architecture() returns a (bits, linkage) pair; index 0 keeps the bits text, for
    // example '64bit'.
    cls.attr("architecture") = platform.attr("architecture")()[py::int_(0)];
    // These are class attributes: they are computed once at import and shared by every instance,
    // not set per object.
    cls.attr("machine") = platform.attr("machine")();
    cls.attr("system") = platform.attr("system")();
    cls.attr("os_platform") = m.attr("get_os_platform")();

    using O = py::object;
    // This lambda returns nothing, so Python sees None, as __init__ requires; the other lambdas
    // return whatever their runtime function returns.
    def_method(cls, "__init__", [g](O self, O target) { rt::init(g, self, target); }, py::arg("target"),
               "Keeps `target` and loads the runtime library with its function declarations.");
    def_method(cls, "_load_library", [g](O self) { rt::load_library(g, self); },
               "Opens the runtime library as `self.lib` and declares its functions' signatures.");
    // device_id defaults to None, which quor_init treats as no device chosen.
    def_method(cls, "quor_init", [g](O self, O device_id) { return rt::quor_init(g, self, device_id); },
               py::arg("device_id") = py::none(),
               "Creates the library context (on device `device_id` when given); returns 0 or an error name.");
    // weight_path has no default, so a caller with no weight file must pass None explicitly.
    def_method(cls, "load_model_from_path",
               [g](O self, O model_path, O weight_path) {
                   return rt::load_model_from_path(g, self, model_path, weight_path);
               },
               py::arg("model_path"), py::arg("weight_path"),
               "Loads a model file (and its weight file, or None); returns 0 or an error name.");
    def_method(cls, "load_model_from_data",
               [g](O self, O quor3_data, O weight_data) {
                   return rt::load_model_from_data(g, self, quor3_data, weight_data);
               },
               py::arg("quor3_data"), py::arg("weight_data"),
               "Loads a model from bytes in memory (and its weight bytes); returns 0 or an error name.");
    // Python callers use the keyword quor3_config, while the lambda's own parameter is named
    // config.
    def_method(cls, "model_init", [g](O self, O config) { return rt::model_init(g, self, config); },
               py::arg("quor3_config"),
               "Prepares the loaded model for runs with a QUOR3Config; returns 0 or an error name.");
    // These methods come from q3's def_ helpers, which take the class and g, instead of from a
    // lambda written here.
    q3::def_get_io_num(cls, g);
    q3::def_get_input_tensor_attr(cls, g);
    q3::def_get_output_tensor_attr(cls, g);
    def_method(cls, "list_devices", [g](O self) { return rt::list_devices(g, self); },
               "The QUOR3Devices record of the devices the library sees, or None when the query fails.");
    def_method(cls, "create_mem",
               [g](O self, O size, O core_id, O flags) { return rt::create_mem(g, self, size, core_id, flags); },
               py::arg("size"), py::arg("core_id"), py::arg("flags"),
               "Allocates a memory block of `size` bytes on core `core_id`; returns its QUOR3TensorMemory pointer.");
    q3::def_mem_sync(cls, g);
    q3::def_destroy_mem(cls, g);
    // Python callers reach creat_inputs, creat_outputs and creat_tensor by these exact spellings.
    def_method(cls, "creat_inputs", [g](O self, O n) { return rt::creat_inputs(g, self, n); },
               py::arg("inp_num"),
               "Makes `inp_num` input descriptors, each with its attributes and a memory block.");
    q3::def_get_inputs_tensor_attr(cls, g, q3::ListForm::placeholders);
    q3::def_get_outputs_tensor_attr(cls, g, q3::ListForm::placeholders);
    def_method(cls, "creat_outputs", [g](O self, O n) { return rt::creat_outputs(g, self, n); },
               py::arg("outp_num"),
               "Makes `outp_num` output descriptors, each with its attributes and a memory block.");
    def_method(cls, "creat_tensor", [g](O self) { rt::creat_tensor(g, self); },
               "Makes the descriptors of every input and output of the model, as `inputs` and `outputs`.");
    // Unlike the methods around it, destroy_tensor returns the library's failing code rather than
    // an error name.
    def_method(cls, "destroy_tensor", [g](O self) { return rt::destroy_tensor(g, self); },
               "Gives back the memory blocks of the input and output descriptors; returns 0 or the failing code.");
    def_method(cls, "set_input_tensor",
               [g](O self, O inputs, O data_format) { rt::set_input_tensor(g, self, inputs, data_format); },
               py::arg("inputs"), py::arg("data_format"),
               "Converts the arrays `inputs` (layouts named in `data_format`) into the input blocks.");
    // run hands self.inputs and self.outputs, with their counts, to the library's quor3_run in one
    // call, so the descriptors must exist before it is called.
    def_method(cls, "run", [g](O self) { return rt::run(g, self); },
               "Runs one inference over the input and output descriptors; returns 0 or an error name.");
    def_method(cls, "get_tensor_shape", [g](O self, O attr) { return rt::get_tensor_shape(g, self, attr); },
               py::arg("attr"),
               "The dimensions of the tensor attribute record `attr` as a list.");
    // Each output block is synced from the device before it is read, so the arrays reflect the
    // last run that has returned.
    def_method(cls, "get_outputs", [g](O self) { return rt::get_outputs(g, self); },
               "The outputs of the last run as NumPy arrays, one per output.");
    def_method(cls, "destroy", [g](O self) { return rt::destroy(g, self); },
               "Destroys the library context with its model and forgets it; returns 0 or an error name.");
    def_method(cls, "release", [g](O self) { return rt::release(g, self); },
               "Gives back the descriptors' blocks, if any, and the context; returns what destroy() returns.");
    def_method(cls, "get_sdk_version", [g](O self) { return rt::get_sdk_version(g, self); },
               "(banner, API version, driver version) of the runtime library, as texts (empty when the query fails).");

    // Runs after every def_method, so that the class it reads holds all of them; mem_sync and
    // get_tensor_shape calls then tell the class's own method from an override.
    rt::remember_own_methods(g.state<rt::State>(), cls);
    // The class is published as quor3_runtime.QUOR3Runtime only here, once it is fully built.
    m.attr("QUOR3Runtime") = cls;
}
