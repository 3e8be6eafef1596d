// The session handle from init to destroy, the chat template and the run.
#include "common/cstrings.hpp"
#include "common/layouts.hpp"
#include "common/retcode.hpp"
#include "session/session.hpp"
#include "session/state.hpp"

namespace q3::session {

namespace {

py::object encode_if_true(const Globals &g, py::handle text, const char *what) {
    if (!truth(text)) {
        return py::none();
    }
    py::object encoded = text.attr("encode")("utf-8");
    check_c_string(g, encoded, what, Through::argument);
    return encoded;
}
}  // namespace

void session_init(const Globals &g, py::object self) {
    py::object fn = self.attr("lib").attr("quor3_session_init");
    py::object context = layouts::fit_arg(fn, 0, self.attr("context"));
    py::object llm_param = self.attr("llm_param");
    py::object n_params = layouts::fit_arg(fn, 2, self.attr("n_params"));
    self.attr("session") = fn(context, llm_param, n_params);
    if (!py::bool_(self.attr("session"))) {
        log_error(g, "Failed to initialize QUOR3 session");
    }
}

py::object set_chat_template(const Globals &g, py::object self, py::object system_prompt, py::object prompt_prefix,
                             py::object prompt_postfix) {
    if (self.attr("session").is_none()) {
        log_error(g, "QUOR3 session has not been initialized. Please call init() first.");
        return py::int_(-1);
    }
    py::object c_system_prompt = encode_if_true(g, system_prompt, "the encoded system_prompt");
    py::object c_prompt_prefix = encode_if_true(g, prompt_prefix, "the encoded prompt_prefix");
    py::object c_prompt_postfix = encode_if_true(g, prompt_postfix, "the encoded prompt_postfix");
    py::object fn = self.attr("lib").attr("quor3_session_set_chat_template");
    py::object ret = fn(self.attr("session"), c_system_prompt, c_prompt_prefix, c_prompt_postfix);
    if (is_negative(ret)) {
        // Logged and returned as the library gave it: no return-code lookup.
        log_error(g, "Failed to set chat template. Error code: {}", ret);
    }
    return ret;
}

py::tuple run(const Globals &g, py::object self, py::object keep_history, py::object max_new_tokens) {
    py::object array_type = g("QUOR3LLMInput") * self.attr("n_inputs");
    // The stored records stay referenced here until the library has returned,
    // whatever a callback does to the session's attributes meanwhile.
    py::object records = self.attr("llm_inputs");
    py::object llm_inputs = star_call(g.state<State>().star_call, array_type, records);
    // Records whose auxiliary block was given back refer to released memory.
    for (py::handle record : llm_inputs) {
        if (is_stale_aux_record(g, self, record)) {
            throw py::value_error(
                "the auxiliary inputs refer to released memory; set new inputs with set_llm_inputs() first");
        }
    }
    py::object llm_state = g("QUORGENRunState")();

    py::object llm_start_time = g("time").attr("perf_counter")();
    if (!keep_history.is_none()) {
        layouts::set_field(self.attr("infer_param"), "keep_history", keep_history);
    }
    if (!max_new_tokens.is_none()) {
        layouts::set_field(self.attr("infer_param"), "max_new_tokens", max_new_tokens);
    }
    // The foreign-function facility releases the GIL for the call; the
    // callbacks take it back while they run.
    py::object run_fn = self.attr("lib").attr("quor3_session_run");
    RunScope scope(g, self);
    // The count is the length of the array, not a second read of n_inputs: a
    // count that answered otherwise the second time would have the library
    // walk past the array.
    py::int_ n_inputs(py::len(llm_inputs));
    py::object ret =
        run_fn(self.attr("session"), llm_inputs, layouts::fit_arg(run_fn, 2, n_inputs), self.attr("infer_param"));
    py::object llm_end_time = g("time").attr("perf_counter")();

    // A failed run is what the caller gets back, whatever the state query says.
    py::object run_failure;
    if (is_nonzero(ret)) {
        run_failure = fail(g, ret, "QUOR3 session run failed. error code: {}");
    }
    scope.raise_caught();
    py::object query = self.attr("lib").attr("quor3_session_query_state");
    ret = outcome(g, query(self.attr("session"), g("pointer")(llm_state)),
                  "QUOR3 session query statefailed. error code: {}", Fails::nonzero);
    if (run_failure) {
        ret = run_failure;
    }
    py::list counts;
    counts.append(llm_state.attr("n_decode_tokens"));
    counts.append(llm_state.attr("n_prefill_tokens"));
    counts.append(llm_start_time);
    counts.append(llm_end_time);
    return py::make_tuple(ret, counts);
}

void destroy(const Globals &g, py::object self) {
    py::object ret = self.attr("destroy_tensor")();
    if (is_nonzero(ret)) {
        // Logged as destroy_tensor returned it: no return-code lookup here.
        log_error(g, "QUOR3 destroy tensor failed. error code: {}", ret);
    }
    if (py::bool_(self.attr("session"))) {
        py::object fn = self.attr("lib").attr("quor3_session_destroy");
        ret = fn(self.attr("session"));
        // Forgotten whatever the result, so that no later call hands the
        // handle to the library again: a library may have released it before
        // it failed.
        self.attr("session") = py::none();
        // The library calls through no record of the released session.
        release_callers_record(g, self);
        outcome(g, ret, "QUOR3 session destroy failed. error code: {}", Fails::nonzero);
    }
}

}  // namespace q3::session
