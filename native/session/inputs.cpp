// set_llm_inputs: the input records of the next run, for a prompt, an
// embedding array, or multimodal and auxiliary inputs.
#include <string>
#include <utility>

#include "common/cstrings.hpp"
#include "common/layouts.hpp"
#include "session/session.hpp"

namespace q3::session {

namespace {

// Name under which the stored main record holds the embedding array that its
// `embed` field points into.  The record field keeps only an address, so the
// array (possibly a conversion that no caller holds) must be held beside it
// for as long as the record may reach the library.
constexpr const char *kEmbedOwner = "_embed_array";

// `text` encoded for a C-string field of an input record.
py::object utf8(const Globals &g, py::handle text, const char *what) {
    py::object encoded = text.attr("encode")("utf-8");
    check_c_string(g, encoded, what, Through::field);
    return encoded;
}

py::list new_records(const Globals &g, py::handle n_inputs) {
    py::object record_type = g("QUOR3LLMInput");
    py::list records;
    for (py::handle i : py::module_::import("builtins").attr("range")(n_inputs)) {
        (void)i;
        records.append(record_type());
    }
    return records;
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

py::object input_type(const Globals &g, const char *member) { return g("QUOR3LLMInputType").attr(member); }

// The main record of the prompt and embedding cases, with the name and the
// thinking switch written, and the list of `n_inputs` records it will head.
std::pair<py::object, py::list> begin_llm_tensor(const Globals &g, py::object name, py::object n_inputs,
                                                 py::object enable_thinking) {
    py::object input_tensor = g("QUOR3LLMTensor")();
    py::list llm_inputs = new_records(g, n_inputs);
    input_tensor.attr("name") = utf8(g, name, "the encoded name");
    layouts::set_field(input_tensor, "enable_thinking", enable_thinking);
    return {input_tensor, llm_inputs};
}

// Record 0 of `llm_inputs`, made a record of `kind` holding a copy of the main record.
py::object head_with(const Globals &g, py::list &llm_inputs, const char *kind, py::object &input_tensor) {
    py::object first = llm_inputs[py::int_(0)];
    first.attr("input_type") = input_type(g, kind);
    first.attr("input_union").attr("llm_input") = input_tensor;
    return first;
}

// The library reads n_tokens rows of its embedding width from the array, the
// count being the array's second dimension: only a (batch, tokens, width)
// array says how many rows it holds, and an empty one holds none.
void check_embedding_shape(py::handle embed) {
    py::tuple shape = embed.attr("shape");
    const size_t rank = py::len(shape);
    bool holds_rows = rank == 3;
    if (holds_rows) {
        const auto batch = shape[0].cast<Py_ssize_t>();
        const auto tokens = shape[1].cast<Py_ssize_t>();
        const auto width = shape[2].cast<Py_ssize_t>();
        holds_rows = tokens == 0 || (batch > 0 && width > 0);
    }
    if (!holds_rows) {
        std::string got = py::str(shape);
        throw py::value_error("embed must be a three-dimensional array (batch, tokens, width) holding its rows; got "
                              "an array of shape " + got);
    }
}

py::object embedding_case(const Globals &g, py::object embed, py::object name, py::object n_inputs,
                          py::object enable_thinking) {
    auto [input_tensor, llm_inputs] = begin_llm_tensor(g, name, n_inputs, enable_thinking);
    py::object np = g("np");
    if (!is_instance(embed, np.attr("ndarray")) || !embed.attr("dtype").equal(np.attr("float16"))) {
        embed = np.attr("float16")(embed);
    }
    embed = np.attr("ascontiguousarray")(embed);
    check_embedding_shape(embed);
    input_tensor.attr("embed") = embed.attr("ctypes").attr("data_as")(g("POINTER")(g("Float16")));
    layouts::set_field(input_tensor, "n_tokens", embed.attr("shape")[py::int_(1)]);
    head_with(g, llm_inputs, "QUOR3_LLM_INPUT_EMBED", input_tensor).attr(kEmbedOwner) = embed;
    return llm_inputs;
}

py::object prompt_case(const Globals &g, py::object prompt, py::object name, py::object n_inputs,
                       py::object enable_thinking) {
    auto [input_tensor, llm_inputs] = begin_llm_tensor(g, name, n_inputs, enable_thinking);
    input_tensor.attr("prompt") = utf8(g, prompt, "the encoded prompt");
    head_with(g, llm_inputs, "QUOR3_LLM_INPUT_PROMPT", input_tensor);
    return llm_inputs;
}

py::object multimodal_case(const Globals &g, py::object &self, py::object prompt, py::object inputs,
                           py::object name, py::object &n_inputs, py::object enable_thinking) {
    py::object input_tensor = g("QUOR3LLMMultiModelTensor")();
    py::list aux_input;
    input_tensor.attr("name") = utf8(g, name, "the encoded name");
    layouts::set_field(input_tensor, "enable_thinking", enable_thinking);
    input_tensor.attr("prompt") = utf8(g, prompt, "the encoded prompt");
    n_inputs = py::int_(1);
    for (py::handle item : inputs) {
        if (is_instance(item, g("QUOR3Image"))) {
            input_tensor.attr("image") = item;
        } else if (is_instance(item, g("QUOR3Audio"))) {
            input_tensor.attr("audio") = item;
        } else if (is_instance(item, g("QUOR3Video"))) {
            input_tensor.attr("video") = item;
        } else if (is_instance(item, g("QUOR3AuxTensorWrapper"))) {
            aux_input.append(item);
            n_inputs = n_inputs + py::int_(1);
        } else {
            throw py::type_error("inputs must be of type QUOR3Image, QUOR3Audio, QUOR3Video, or QUOR3AuxTensorWrapper");
        }
    }
    py::object array_type = g("QUOR3LLMInput") * n_inputs;
    py::object llm_inputs = array_type();
    py::object first = llm_inputs[py::int_(0)];
    first.attr("input_type") = input_type(g, "QUOR3_LLM_INPUT_MULTIMODAL");
    first.attr("input_union").attr("multimodal_input") = input_tensor;
    py::int_ aux_index(1);
    if (aux_input.not_equal(py::list())) {
        // Descriptors (and their blocks) are made once, by the first call that
        // carries auxiliary inputs; later calls only refill them by position.
        if (py::object(self.attr("aux_inputs")).equal(py::list())) {
            for (py::handle aux : aux_input) {
                py::object aux_tensor = self.attr("creat_Aux")(aux);
                self.attr("aux_inputs").attr("append")(aux_tensor);
            }
        }
        py::int_ index(0);
        for (py::handle aux : self.attr("aux_inputs")) {
            self.attr("update_aux_tensor")(aux, aux_input[index].attr("aux_data"));
            py::object record = llm_inputs[aux_index];
            record.attr("input_type") = input_type(g, "QUOR3_LLM_INPUT_AUX");
            record.attr("input_union").attr("aux_input") = aux;
            aux_index = aux_index + py::int_(1);
            index = index + py::int_(1);
        }
    }
    return llm_inputs;
}

}  // namespace

void set_llm_inputs(const Globals &g, py::object self, py::object prompt, py::object embed, py::object inputs,
                    py::object name, py::object n_inputs, py::object enable_thinking) {
    py::object llm_inputs = py::none();
    if (!embed.is_none()) {
        llm_inputs = embedding_case(g, embed, name, n_inputs, enable_thinking);
    } else if (!inputs.is_none()) {
        llm_inputs = multimodal_case(g, self, prompt, inputs, name, n_inputs, enable_thinking);
    } else if (!prompt.is_none()) {
        llm_inputs = prompt_case(g, prompt, name, n_inputs, enable_thinking);
    }
    self.attr("llm_inputs") = llm_inputs;
    self.attr("n_inputs") = n_inputs;
}

}  // namespace q3::session
