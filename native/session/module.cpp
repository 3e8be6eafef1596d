// Module quor3lite.api.quor3_session: the import, the plain class
// QUOR3Session with its twenty-seven methods in order, and the constructor.
#include "common/moduleinit.hpp"
#include "common/plainclass.hpp"
#include "common/signatures.hpp"
#include "common/twins.hpp"
#include "session/state.hpp"
#include "session/session.hpp"

#include <initializer_list>
#include <string>

namespace py = pybind11;
using q3::Globals;
using q3::def_method;

namespace q3::session {

namespace {

// The six session functions with their C signatures (kinds named as in
// common/signatures.hpp); the four runtime functions that the session calls
// too are declared from the runtime's own table.
const q3::Signature kSessionDeclarations[] = {
    {"quor3_session_init", {"c_uint64", "P:QUOR3LLMParam", "c_int"}, "c_void_p"},
    {"quor3_session_set_callback", {"c_void_p", "P:QUORGENCallback"}, "c_int"},
    {"quor3_session_run", {"c_void_p", "P:QUOR3LLMInput", "c_int", "P:QUOR3LLMInferParam"}, "c_int"},
    {"quor3_session_query_state", {"c_void_p", "P:QUORGENRunState"}, "c_int"},
    {"quor3_session_destroy", {"c_void_p"}, "c_int"},
    {"quor3_session_set_chat_template", {"c_void_p", "c_char_p", "c_char_p", "c_char_p"}, "c_int"},
};

// Each name is passed to declare_runtime_signature in init, one call per entry, after the six
// session declarations.
const char *const kSharedFunctions[] = {"quor3_query", "quor3_create_mem", "quor3_mem_sync", "quor3_destroy_mem"};

}  // namespace

// lib and context are stored before any declaration, and the declarations receive self rather than
// lib.
void init(const Globals &g, py::object self, py::object lib, py::object context) {
    // The handle starts as None: set_chat_template returns -1 while it is None, and destroy skips
    // the library's destroy call.
    self.attr("session") = py::none();
    self.attr("lib") = lib;
    self.attr("context") = context;
    // The auxiliary descriptors start empty; run rejects any auxiliary input record whose block is
    // not held by a descriptor in this list.
    self.attr("aux_inputs") = py::list();
    for (const q3::Signature &d : kSessionDeclarations) {
        q3::declare_signature(g, self, d);
    }
    for (const char *function : kSharedFunctions) {
        q3::declare_runtime_signature(g, self, function);
    }
}

}  // namespace q3::session

// The State made here is the module's process state, reached later as g.state<State>(); run takes
// its starred call from it.
Q3_MODULE(quor3_session, m) {
    namespace ss = q3::session;
    const Globals g(m, new ss::State());

    // The other files look names up through g, such as cast, POINTER, py_object and pointer, so
    // the imports here define what they can reach.
    q3::import_star(m, "ctypes");
    q3::import_module_as(m, "numpy", "np");
    // run times the library call with time.perf_counter and returns both readings.
    q3::import_module_as(m, "time", "time");
    q3::import_as(m, q3::import_sibling(m, "quor3_log"), "QUOR3Log", "quor3Log");
    // These are the record classes and constants that the other files build or read by name: for
    // example QUOR3LLMInput and QUORGENRunState in run, and QUOR3_MAX_SPECIAL_BOS_ID_NUM, which
    // bounds the special-id loop in set_llm_param.
    q3::import_names(m, q3::import_sibling(m, "quor3_types"),
                     {"QUOR3_MAX_SPECIAL_BOS_ID_NUM", "QUOR3_MAX_SPECIAL_EOS_ID_NUM", "quor3_runtime_api_ret_code",
                      "QUOR3QueryCmd", "QUOR3MemAllocFlags", "QUOR3MemSyncMode", "QUOR3KVCachePolicy",
                      "QUOR3KVCacheClearPolicy", "QUOR3LLMInputType", "LLMCallState", "QUOR3Tensor",
                      "QUOR3TensorAttr", "QUOR3InputOutputNum", "QUOR3TensorMemory", "Float16", "QUOR3VocabInfo",
                      "QUOR3SamplingParams", "RECURRENT", "QUOR3KVCachePolicyParam", "QUOR3Lora", "QUOR3LLMTensor",
                      "QUOR3AuxTensor", "QUOR3AuxTensorWrapper", "QUOR3Image", "QUOR3Audio", "QUOR3Video",
                      "QUOR3LLMMultiModelTensor", "QUOR3LLMInputUnion", "QUOR3LLMInput", "QUOR3LLMExtendParam",
                      "QUOR3LLMParam", "QUOR3LLMInferParam", "QUORGENResult", "QUORGENRunState",
                      "QUORGENResultLastHiddenLayer", "LLMResultCallback", "LLMSamplingCallback",
                      "LLMGetEmbedCallback", "LLMTokenizerCallback", "LLMGetLastHiddenLayerCallback",
                      "QUORGENCallback", "quor_dtype_to_numpy_dtype", "dump_tensor_attr"});

    py::object cls = q3::make_plain_class(
        m, "QUOR3Session", "One language-model generation session on a runtime object's library and context.",
        "(lib, context)");
    using O = py::object;
    auto nothing = [](O) {};  // the seven methods that do nothing

    // Each lambda captures g by value, so every method reaches the same module globals and State.
    def_method(cls, "__init__", [g](O self, O lib, O context) { ss::init(g, self, lib, context); },
               py::arg("lib"), py::arg("context"),
               "Keeps the library `lib` and its `context` and declares the session functions on the library.");
    q3::def_get_input_tensor_attr(cls, g);
    q3::def_get_output_tensor_attr(cls, g);
    q3::def_get_io_num(cls, g);
    q3::def_get_inputs_tensor_attr(cls, g, q3::ListForm::append);
    q3::def_get_outputs_tensor_attr(cls, g, q3::ListForm::append);
    // The default callbacks that set_callback installs when given None call these methods;
    // exceptions they raise during a run are kept and raised by run after the library returns.
    def_method(cls, "result_callback",
               [g](O self, O userdata, O result_ptr, O state) {
                   return ss::result_callback(g, self, userdata, result_ptr, state);
               },
               py::arg("userdata"), py::arg("result_ptr"), py::arg("state"),
               "Collects the token ids of a normal result; prints a banner for the other states.");
    // These keyword names are part of the Python signature, so callers passing by keyword must use
    // them as spelled.
    def_method(cls, "embed_callback",
               [g](O self, O userdata, O tokens_ptr, O num_tokens, O embded, O length) {
                   return ss::embed_callback(g, self, userdata, tokens_ptr, num_tokens, embded, length);
               },
               py::arg("userdata"), py::arg("tokens_ptr"), py::arg("num_tokens"), py::arg("embded"),
               py::arg("length"),
               "Fills the library's buffer with the embedding-table rows of the prompt's token ids; 0 when filled.");
    q3::def_mem_sync(cls, g);
    def_method(cls, "update_aux_tensor", [g](O self, O aux, O np_data) { ss::update_aux_tensor(g, self, aux, np_data); },
               py::arg("aux"), py::arg("np_data"),
               "Copies the array `np_data` into the memory block of the auxiliary tensor `aux`.");
    // destroy calls this through the instance and logs a non-zero code, but still goes on to close
    // the session.
    def_method(cls, "destroy_tensor", [g](O self) { return ss::destroy_tensor(g, self); },
               "Gives back the memory blocks of the auxiliary tensors; returns 0 or the failing code.");
    def_method(cls, "creat_Aux", [g](O self, O aux) { return ss::creat_Aux(g, self, aux); }, py::arg("aux"),
               "Makes an auxiliary tensor (memory block and input attributes) for the input that `aux` names.");
    // After destroy_tensor has released the blocks, set_llm_inputs must be called again, or run
    // raises ValueError for the stale auxiliary records.
    def_method(cls, "set_llm_inputs",
               [g](O self, O prompt, O embed, O inputs, O name, O n_inputs, O enable_thinking) {
                   ss::set_llm_inputs(g, self, prompt, embed, inputs, name, n_inputs, enable_thinking);
               },
               py::arg("prompt"), py::arg("embed"), py::arg("inputs") = py::none(),
               py::arg("name") = "input_embeds", py::arg("n_inputs") = 1, py::arg("enable_thinking") = false,
               "Sets the input records of the next run: a prompt text, an embedding array or multimodal inputs.");
    // This must come before init and run: session_init reads llm_param and n_params, and run reads
    // infer_param, and only set_llm_param sets these attributes.
    def_method(cls, "set_llm_param", [g](O self, O args) { ss::set_llm_param(g, self, args); }, py::arg("args"),
               "Builds the session parameters from a dictionary (or a list holding one); absent keys take defaults.");
    const char *does_nothing = "Does nothing (no LoRA or KV-cache support here).";
    def_method(cls, "enable_lora", nothing, does_nothing);
    def_method(cls, "disable_lora", nothing, does_nothing);
    def_method(cls, "query_lora", nothing, does_nothing);
    // Falsy texts go to the library as None; the others are encoded as UTF-8 and checked as C
    // strings first.
    def_method(cls, "set_chat_template",
               [g](O self, O system_prompt, O prompt_prefix, O prompt_postfix) {
                   return ss::set_chat_template(g, self, system_prompt, prompt_prefix, prompt_postfix);
               },
               py::arg("system_prompt"), py::arg("prompt_prefix"), py::arg("prompt_postfix"),
               "Sets the texts put around every prompt; returns the library's code (-1 before init()).");
    def_method(cls, "set_kvcache_policy", nothing, does_nothing);
    def_method(cls, "load_kvcache", nothing, does_nothing);
    def_method(cls, "save_kvcache", nothing, does_nothing);
    def_method(cls, "clear_kvcache", nothing, does_nothing);
    // A failed init is logged and leaves self.session falsy; it does not raise.
    def_method(cls, "init", [g](O self) { ss::session_init(g, self); },
               "Opens the library session from the parameters as `self.session` (None when it fails).");
    def_method(cls, "set_callback",
               [g](O self, O callback, O embed_path) { ss::set_callback(g, self, callback, embed_path); },
               py::arg("callback"), py::arg("embed_path"),
               "Sets the QUORGENCallback record `callback`, or with None the default callbacks over `embed_path`.");
    // A keep_history or max_new_tokens that is given is written into infer_param, so it also holds
    // for later runs; None leaves the stored value unchanged.
    def_method(cls, "run",
               [g](O self, O keep_history, O max_new_tokens) {
                   return ss::run(g, self, keep_history, max_new_tokens);
               },
               py::arg("keep_history") = py::none(), py::arg("max_new_tokens") = py::none(),
               "Generates from the inputs set; returns (code, [decode tokens, prefill tokens, start, end]).");
    q3::def_destroy_mem(cls, g);
    // A second destroy repeats only destroy_tensor, because the first sets self.session to None.
    def_method(cls, "destroy", [g](O self) { ss::destroy(g, self); },
               "Gives back the auxiliary blocks and closes the library session.");

    // The class is published only after all twenty-seven methods are in place.
    m.attr("QUOR3Session") = cls;
}
