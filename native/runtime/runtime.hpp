// quor3_runtime: the class QUOR3Runtime and the module function nchw_to_nc1hwc2.
// One file per concern; module.cpp builds the module and the class in order.
#pragma once

#include "common/globals.hpp"

namespace q3::runtime {

// lifecycle.cpp: construction, library declarations, context and model.
void init(const Globals &g, py::object self, py::object target);
void load_library(const Globals &g, py::object self);
py::object quor_init(const Globals &g, py::object self, py::object device_id);
py::object load_model_from_path(const Globals &g, py::object self, py::object model_path,
                                py::object weight_path);
py::object load_model_from_data(const Globals &g, py::object self, py::object quor3_data,
                                py::object weight_data);
py::object model_init(const Globals &g, py::object self, py::object quor3_config);
py::object destroy(const Globals &g, py::object self);
py::object release(const Globals &g, py::object self);

// queries.cpp: devices, versions, shapes.
py::object list_devices(const Globals &g, py::object self);
py::list get_tensor_shape(const Globals &g, py::object self, py::object attr);
py::tuple get_sdk_version(const Globals &g, py::object self);

// tensors.cpp: memory blocks and tensor descriptors.
py::object create_mem(const Globals &g, py::object self, py::object size, py::object core_id,
                      py::object flags);
py::list creat_inputs(const Globals &g, py::object self, py::object inp_num);
py::list creat_outputs(const Globals &g, py::object self, py::object outp_num);
void creat_tensor(const Globals &g, py::object self);
py::object destroy_tensor(const Globals &g, py::object self);

// inputs.cpp, outputs.cpp, pack.cpp: the data paths.
void set_input_tensor(const Globals &g, py::object self, py::object inputs, py::object data_format);
py::object run(const Globals &g, py::object self);
py::list get_outputs(const Globals &g, py::object self);
py::object nchw_to_nc1hwc2(const Globals &g, py::object src_data, py::object sub_c,
                           py::object align_stride, py::object align_hw);
extern const char *const kPackDoc;

}  // namespace q3::runtime
