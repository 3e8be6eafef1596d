// set_llm_param: a parameter dictionary (or the first element of a non-empty
// list) turned into the sampling, vocabulary, inference and model records.
#include "common/cstrings.hpp"
#include "common/layouts.hpp"
#include "session/session.hpp"

namespace q3::session {

namespace {

// One lookup: `param_dict.get(key, default)`, the method read anew and
// called with two positional arguments.
py::object lookup(py::object &param_dict, const char *key, py::object fallback) {
    return param_dict.attr("get")(py::str(key), fallback);
}

void fill(py::object &record, py::object &param_dict, const char *key, py::object fallback) {
    py::object value = lookup(param_dict, key, std::move(fallback));
    layouts::set_field(record, key, value);
}

}  // namespace

void set_llm_param(const Globals &g, py::object self, py::object args) {
    py::object param_dict;
    if (PyList_Check(args.ptr()) && py::len(args) > 0) {
        param_dict = args[py::int_(0)];
    } else if (PyDict_Check(args.ptr())) {
        param_dict = args;
    } else {
        std::string type_text = py::str(py::type::handle_of(args));
        throw py::type_error("args must be dict or list containing dict, got " + type_text);
    }
    py::int_ n_params(1);

    py::object sample_param = g("QUOR3SamplingParams")();
    py::object infer_param = g("QUOR3LLMInferParam")();
    py::object vocab_info = g("QUOR3VocabInfo")();
    py::object llm_param = g("QUOR3LLMParam")();

    fill(sample_param, param_dict, "top_k", py::int_(1));
    fill(sample_param, param_dict, "top_p", py::float_(1.0));
    fill(sample_param, param_dict, "temperature", py::float_(1.0));
    fill(sample_param, param_dict, "repeat_penalty", py::float_(1.0));
    fill(sample_param, param_dict, "frequency_penalty", py::float_(0.0));
    fill(sample_param, param_dict, "presence_penalty", py::float_(0.0));

    fill(vocab_info, param_dict, "vocab_size", py::int_(0));

    // One pass over both special-id arrays: entry 0 from the source, the rest -1.
    py::object count = g("QUOR3_MAX_SPECIAL_BOS_ID_NUM");
    py::int_ minus_one(-1);
    for (py::handle i : py::module_::import("builtins").attr("range")(count)) {
        // The value first, then the record's array, as an assignment evaluates.
        py::object bos_value = i.equal(py::int_(0)) ? lookup(param_dict, "special_bos_id", minus_one)
                                                    : py::object(minus_one);
        py::object bos = vocab_info.attr("special_bos_id");
        layouts::set_item(bos, i, bos_value, "QUOR3VocabInfo.special_bos_id");
        py::object eos_value = i.equal(py::int_(0)) ? lookup(param_dict, "special_eos_id", minus_one)
                                                    : py::object(minus_one);
        py::object eos = vocab_info.attr("special_eos_id");
        layouts::set_item(eos, i, eos_value, "QUOR3VocabInfo.special_eos_id");
    }
    vocab_info.attr("n_special_bos_id") = py::int_(1);
    vocab_info.attr("n_special_eos_id") = py::int_(1);
    fill(vocab_info, param_dict, "linefeed_id", py::int_(0));
    fill(vocab_info, param_dict, "skip_special_token", py::bool_(false));
    fill(vocab_info, param_dict, "ignore_eos_token", py::bool_(false));

    fill(infer_param, param_dict, "keep_history", py::int_(0));
    fill(infer_param, param_dict, "max_new_tokens", py::int_(1024));

    // A C-string field: the facility would take an integer there as the
    // address of the text.
    py::object logits_name = lookup(param_dict, "logits_name", py::bytes("logits"));
    check_c_string(g, logits_name, "logits_name", Through::field);
    llm_param.attr("logits_name") = logits_name;
    fill(llm_param, param_dict, "max_context_len", py::int_(1024));
    fill(llm_param, param_dict, "max_new_tokens", py::int_(1024));
    llm_param.attr("vocab_info") = vocab_info;
    llm_param.attr("sampling_param") = sample_param;

    self.attr("llm_param") = llm_param;
    self.attr("infer_param") = infer_param;
    self.attr("n_params") = n_params;
    self.attr("vocab_size") = vocab_info.attr("vocab_size");
}

}  // namespace q3::session
