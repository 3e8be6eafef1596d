// Placeholders for the data paths (input conversion, inference run, output
// conversion, channel-grouped packing) until they land.
#include "runtime/runtime.hpp"

namespace q3::runtime {

const char *const kPackDoc = "Pack a 4-D NCHW array into the channel-grouped NC1HWC2 layout.";

void set_input_tensor(const Globals &, py::object, py::object, py::object) {
    throw py::type_error("set_input_tensor is not available yet");
}
py::object run(const Globals &, py::object) { throw py::type_error("run is not available yet"); }
py::list get_outputs(const Globals &, py::object) { throw py::type_error("get_outputs is not available yet"); }
py::object nchw_to_nc1hwc2(const Globals &, py::object, py::object, py::object, py::object) {
    throw py::type_error("nchw_to_nc1hwc2 is not available yet");
}

}  // namespace q3::runtime
