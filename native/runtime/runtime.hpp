// quor3_runtime: the class QUOR3Runtime and the module function nchw_to_nc1hwc2.
// One file per concern; module.cpp builds the module and the class in order.
//
// Where each public method lives (runtime/ unless named; every method is made
// by common/plainclass, every GIL release is common/nogil's, every failing
// result goes through common/retcode):
//   __init__, _load_library, quor_init, load_model_from_path,
//   load_model_from_data, model_init, destroy, release
//                         lifecycle.cpp; common/signatures (the declarations),
//                         common/cstrings (texts and buffers handed over),
//                         common/layouts (integer widths), common/blocks
//   get_io_num, get_input_tensor_attr, get_output_tensor_attr,
//   get_inputs_tensor_attr, get_outputs_tensor_attr, mem_sync, destroy_mem
//                         common/twins (shared word for word with the session)
//   list_devices, get_sdk_version, get_tensor_shape
//                         queries.cpp
//   create_mem, creat_inputs, creat_outputs, creat_tensor, destroy_tensor
//                         tensors.cpp; common/blocks (the block list)
//   set_input_tensor      inputs.cpp (checks, dimension order, the copy pass),
//                         cast_errors.cpp (whether a checked cast may raise),
//                         records.cpp (attribute and memory fields), methods.cpp
//                         (self.mem_sync), common/blocks (bounded copies),
//                         kernels/relayout.hpp, runs.hpp, elements.hpp, x86.hpp,
//                         neon.hpp (the conversions; kernels/dispatch.hpp picks
//                         the portable or the fast code)
//   run, get_outputs      outputs.cpp; records.cpp, methods.cpp, ndarray.cpp
//                         (result arrays), result_memory.cpp (their memory),
//                         kernels/relayout.hpp, runs.hpp
//   nchw_to_nc1hwc2       pack.cpp; ndarray.cpp, result_memory.cpp,
//                         kernels/relayout.hpp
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
