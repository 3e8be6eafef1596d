// quor3_session: the class QUOR3Session, one file per concern; module.cpp
// builds the module and the class with its methods in order.
//
// Where each public method lives (session/ unless named; every method is made
// by common/plainclass, every GIL release is common/nogil's, every failing
// result goes through common/retcode):
//   __init__ and the seven methods that do nothing
//                         module.cpp; common/signatures (the declarations)
//   set_llm_param         params.cpp; common/layouts (fields and widths),
//                         common/cstrings (logits_name)
//   init, set_chat_template, run, destroy
//                         lifecycle.cpp; callbacks.cpp (RunScope: records and
//                         exceptions of a run under way)
//   set_callback, result_callback, embed_callback
//                         callbacks.cpp; call_states.cpp (LLMCallState's members
//                         kept between tokens), raw.cpp and common/layouts
//                         (result and id reads), copy_kernels.hpp (table rows)
//   set_llm_inputs        inputs.cpp; aux_tensors.cpp (auxiliary blocks),
//                         common/cstrings, common/layouts
//   creat_Aux, update_aux_tensor, destroy_tensor
//                         aux_tensors.cpp; common/blocks, copy_kernels.hpp
//   get_io_num, get_input_tensor_attr, get_output_tensor_attr,
//   get_inputs_tensor_attr, get_outputs_tensor_attr, mem_sync, destroy_mem
//                         common/twins (shared word for word with the runtime)
#pragma once

#include <memory>

#include "common/globals.hpp"

namespace q3::session {

// module.cpp: construction (library declarations).
void init(const Globals &g, py::object self, py::object lib, py::object context);

// params.cpp: the four parameter records.
void set_llm_param(const Globals &g, py::object self, py::object args);

// inputs.cpp: the input records of the next run.
void set_llm_inputs(const Globals &g, py::object self, py::object prompt, py::object embed,
                    py::object inputs, py::object name, py::object n_inputs, py::object enable_thinking);

// aux_tensors.cpp: auxiliary input blocks and their descriptors.
py::object creat_Aux(const Globals &g, py::object self, py::object aux);
void update_aux_tensor(const Globals &g, py::object self, py::object aux, py::object np_data);
py::object destroy_tensor(const Globals &g, py::object self);
// True when the input record `record` (a QUOR3LLMInput) is an auxiliary record
// whose block has been released or is no longer held by any descriptor of
// `self.aux_inputs`.
bool is_stale_aux_record(const Globals &g, py::object &self, py::handle record);

// lifecycle.cpp: session handle and generation run.
void session_init(const Globals &g, py::object self);
py::object set_chat_template(const Globals &g, py::object self, py::object system_prompt,
                             py::object prompt_prefix, py::object prompt_postfix);
py::tuple run(const Globals &g, py::object self, py::object keep_history, py::object max_new_tokens);
void destroy(const Globals &g, py::object self);

// callbacks.cpp: a generation under way.  While one is open, every default
// callback record that `self` installs or replaces stays alive, and the
// entries of the default records keep the first exception raised by the
// methods they call for the run to raise once the library has returned.  The
// GIL guards every scope.
struct State;
struct OpenRun;
class RunScope {
public:
    RunScope(const Globals &g, py::object self);
    ~RunScope();
    RunScope(const RunScope &) = delete;
    RunScope &operator=(const RunScope &) = delete;
    // Raises the first exception that an entry caught while the scope was open.
    void raise_caught();

private:
    State &module_;
    std::unique_ptr<OpenRun> run_;
};

// callbacks.cpp: lets go of the caller's record that the library holds for
// `self` (once the library session is released); a run of `self` under way
// keeps it until it returns.
void release_callers_record(const Globals &g, py::handle self);

// callbacks.cpp: the default result and embedding callbacks.
void set_callback(const Globals &g, py::object self, py::object callback, py::object embed_path);
py::object result_callback(const Globals &g, py::object self, py::object userdata, py::object result_ptr,
                           py::object state);
py::object embed_callback(const Globals &g, py::object self, py::object userdata, py::object tokens_ptr,
                          py::object num_tokens, py::object embded, py::object length);

}  // namespace q3::session
