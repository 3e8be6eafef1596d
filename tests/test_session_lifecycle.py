"""QUOR3Session: init, set_chat_template, run and destroy, and whole generations
on the simulated library."""
import threading

import numpy as np
import pytest

import gen_llm
import simgen
from conftest import record_bytes
from quor3lite.api import quor3_types as T

TABLE = gen_llm.embed_table()


def predict(prompt, max_new_tokens, template=(None, None, None), **kw):
    ids = simgen.tokenize(prompt, gen_llm.VOCAB_SIZE, *template)
    rows = [float(v) for v in TABLE[ids].ravel()]
    return simgen.generate(gen_llm.VOCAB_SIZE, max_new_tokens, ids, rows, **kw)


# ------------------------------------------------------------------------ init
def test_init_hands_the_model_record_to_the_library(session, sim, log):
    session.set_llm_param({"vocab_size": 256, "logits_name": b"out"})
    assert session.init() is None
    (call,) = sim.calls("quor3_session_init")
    assert record_bytes(call["param"]) == bytes(session.llm_param)
    assert (call["n_params"], call["logits_name"]) == ("1", "out")
    assert session.session == int(call["session"], 16)
    assert log.errors() == []


def test_init_without_a_handle(session, sim, log):
    session.set_llm_param({})
    sim.program("quor3_session_init", 0)
    session.init()
    assert session.session is None
    assert log.errors() == ["Failed to initialize QUOR3 session"]


def test_init_before_parameters(session, sim):
    with pytest.raises(AttributeError):
        session.init()
    assert session.session is None and sim.lines() == []


# ------------------------------------------------------------------------ chat template
def test_chat_template_before_init(session, sim, log):
    assert session.set_chat_template("a", "b", "c") == -1
    assert log.errors() == ["QUOR3 session has not been initialized. Please call init() first."]
    assert sim.lines() == []


@pytest.mark.parametrize("texts, journaled", [
    (("", None, "x"), ("null", "null", "x")),
    (("sys", 0, "é"), ("sys", "null", "\\xc3\\xa9")),
])
def test_chat_template_texts(opened, sim, log, texts, journaled):
    s = opened()
    assert s.set_chat_template(*texts) == 0
    (call,) = sim.calls("quor3_session_set_chat_template")
    assert (call["system"], call["prefix"], call["postfix"]) == journaled
    assert log.errors() == []


@pytest.mark.parametrize("result, logged", [(-1, ["Failed to set chat template. Error code: -1"]), (1, [])])
def test_chat_template_result_as_it_came(opened, sim, log, result, logged):
    s = opened()
    sim.program("quor3_session_set_chat_template", result)
    assert s.set_chat_template("a", None, None) == result
    assert log.errors() == logged


def test_chat_template_refuses_other_values(opened, sim):
    s = opened()
    with pytest.raises(AttributeError):
        s.set_chat_template("a", b"bytes", None)
    assert sim.lines() == []


# ------------------------------------------------------------------------ run
def test_run_reports_the_predicted_generation(opened, sim, log):
    s = opened(max_new_tokens=12)
    s.set_chat_template("<s>", "[", "]")
    s.set_llm_inputs("Hello", None)
    ret, (decode, prefill, start, end) = s.run()
    want = predict("Hello", 12, ("<s>", "[", "]"))
    assert s.generate_ids == want.ids and len(want.ids) == 12
    assert (ret, decode, prefill) == (0, 12, want.n_prefill)
    assert isinstance(start, float) and start <= end
    run = sim.calls("quor3_session_run")[-1]
    assert record_bytes(run["infer"]) == bytes(s.infer_param)
    assert record_bytes(run["in0"]) == bytes(s.llm_inputs[0])
    assert log.errors() == []


def test_overrides_persist_until_new_parameters(opened, sim):
    s = opened(max_new_tokens=4)
    s.set_llm_inputs("ab", None)
    s.run(keep_history=1)
    s.run()
    s.run(max_new_tokens=0)
    infers = [record_bytes(c["infer"]) for c in sim.calls("quor3_session_run")]
    expect = [bytes(T.QUOR3LLMInferParam(keep_history=k, max_new_tokens=m)) for k, m in [(1, 4), (1, 4), (1, 0)]]
    assert infers == expect
    s.set_llm_param({"vocab_size": 256})
    assert (s.infer_param.keep_history, s.infer_param.max_new_tokens) == (0, 1024)


def test_keep_history_carries_the_context(opened):
    s = opened(max_new_tokens=5)
    s.set_llm_inputs("one", None)
    s.run()
    first = predict("one", 5)
    s.set_llm_inputs("two", None)
    s.run(keep_history=1)
    assert s.generate_ids == first.ids + predict("two", 5, history=first.history).ids


def test_embedding_input_generation(opened, sim):
    s = opened(max_new_tokens=6)
    embed = np.linspace(-1, 1, 3 * 16, dtype=np.float32).reshape(1, 3, 16)
    s.set_llm_inputs(None, embed)
    ret, counts = s.run()
    values = [float(v) for v in embed.astype(np.float16).ravel()]
    want = simgen.generate(256, 6, embed_values=values, extra_prefill=3)
    assert (ret, counts[:2]) == (0, [6, 3]) and s.generate_ids == want.ids


def test_auxiliary_data_reach_the_generation(loaded, opened):
    loaded("two_in_one_out")
    s = opened(max_new_tokens=4)
    data = np.uint8([5, 9, 200])
    s.set_llm_inputs("x", None, inputs=[T.QUOR3AuxTensorWrapper(1, 16, data)])
    s.run()
    block = data.tobytes() + bytes(13)
    assert s.generate_ids == predict("x", 4, aux_blocks=[block]).ids


def test_thousands_of_callbacks(opened):
    s = opened(max_new_tokens=5000)
    s.set_llm_inputs("long", None)
    ret, counts = s.run()
    assert (ret, counts[0]) == (0, 5000) and s.generate_ids == predict("long", 5000).ids


def test_generations_in_several_threads(runtime, llm_data):
    from quor3lite.api.quor3_session import QUOR3Session
    prompts = ["first", "second", "third"]
    sessions = []
    for _ in prompts:
        s = QUOR3Session(runtime.lib, runtime.context)
        s.set_llm_param({"vocab_size": 256, "max_new_tokens": 3000})
        s.init()
        s.set_callback(None, llm_data.embed_path)
        sessions.append(s)
    results = {}

    def generate(s, prompt):
        s.set_llm_inputs(prompt, None)
        results[prompt] = s.run()

    threads = [threading.Thread(target=generate, args=pair) for pair in zip(sessions, prompts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s, prompt in zip(sessions, prompts):
        assert results[prompt][0] == 0 and s.generate_ids == predict(prompt, 3000).ids
        s.destroy()


@pytest.mark.parametrize("run_result, state_result, ret, logged", [
    (-3, 0, "QUOR3_ERR_DEVICE_UNAVAILABLE", ["QUOR3 session run failed. error code: QUOR3_ERR_DEVICE_UNAVAILABLE"]),
    (-3, -7, "QUOR3_ERR_DEVICE_UNAVAILABLE",
     ["QUOR3 session run failed. error code: QUOR3_ERR_DEVICE_UNAVAILABLE",
      "QUOR3 session query statefailed. error code: QUOR3_ERR_CTX_INVALID"]),
    (5, -40, 5, ["QUOR3 session run failed. error code: 5", "QUOR3 session query statefailed. error code: -40"]),
    (0, -7, "QUOR3_ERR_CTX_INVALID", ["QUOR3 session query statefailed. error code: QUOR3_ERR_CTX_INVALID"]),
], ids=["run-fails", "both-fail", "unknown-codes", "query-fails"])
def test_failed_run_returns_its_result_and_still_queries_the_state(opened, sim, log, run_result, state_result,
                                                                   ret, logged):
    s = opened()
    s.set_llm_inputs("x", None)
    sim.program("quor3_session_run", run_result, perform=True)
    sim.program("quor3_session_query_state", state_result, perform=True)
    result, counts = s.run()
    assert result == ret and len(counts) == 4
    assert log.errors() == logged
    assert sim.names() == ["quor3_session_run", "quor3_session_query_state"]


@pytest.mark.parametrize("params, embed_width, embed, ret, banner", [
    ({}, 16, np.full((1, 2, 16), np.inf, np.float16), "QUOR3_ERR_INPUT_INVALID", ""),
    ({"vocab_size": 0}, 16, None, "QUOR3_ERR_FAIL", "Error occurred during inference"),
    ({}, 8, None, "QUOR3_ERR_FAIL", "invalid embded path buffer"),  # the embedding request answered -1
], ids=["refused", "failed", "embedding-refused"])
def test_refused_and_failed_generations_are_not_reported_as_success(opened, sim, log, capsys, embed_dim, params,
                                                                    embed_width, embed, ret, banner):
    s = opened(max_new_tokens=3, **params)
    embed_dim(embed_width)
    s.set_llm_inputs("x" if embed is None else None, embed)
    result, counts = s.run()
    assert result == ret and len(counts) == 4
    assert log.errors() == ["QUOR3 session run failed. error code: " + ret]
    assert banner in capsys.readouterr().out and s.generate_ids == []
    (call,) = sim.calls("quor3_session_run")
    assert T.quor3_runtime_api_ret_code[call["ret"]] == ret


@pytest.mark.parametrize("setup, error", [
    (lambda s: None, AttributeError),
    (lambda s: s.set_llm_inputs(None, None), TypeError),
])
def test_run_without_records_calls_nothing(opened, sim, setup, error):
    s = opened()
    setup(s)
    with pytest.raises(error):
        s.run()
    assert sim.lines() == []


def star(array_type, records):
    return array_type(*records)


@pytest.mark.parametrize("records, n_inputs", [
    (None, 1),                                   # not iterable
    (7, 1),
    ([T.QUOR3LLMInput(), T.QUOR3LLMInput()], 1),  # more records than the count
    ([1], 1),                                    # not a record
])
def test_run_builds_the_records_as_the_star_call_does(opened, sim, records, n_inputs):
    """`(QUOR3LLMInput * self.n_inputs)(*self.llm_inputs)`: the same error, in
    the interpreter's words, and nothing called."""
    s = opened()
    s.llm_inputs, s.n_inputs = records, n_inputs
    with pytest.raises(Exception) as want:
        star(T.QUOR3LLMInput * n_inputs, records)
    with pytest.raises(type(want.value)) as got:
        s.run()
    assert str(got.value) == str(want.value)
    assert sim.lines() == []


def test_run_zero_fills_the_records_after_the_stored_ones(opened, sim):
    s = opened(max_new_tokens=2)
    s.set_llm_inputs("x", None)
    s.n_inputs = 3
    s.run()
    (call,) = sim.calls("quor3_session_run")
    assert call["n_inputs"] == "3" and record_bytes(call["in0"]) == bytes(s.llm_inputs[0])
    assert record_bytes(call["in1"]) == record_bytes(call["in2"]) == bytes(T.QUOR3LLMInput())


# ------------------------------------------------------------------------ destroy
def test_destroy_releases_the_session_once(opened, sim, log):
    s = opened()
    handle = s.session
    assert s.destroy() is None
    assert s.session is None
    s.destroy()
    assert [c["session"] for c in sim.calls("quor3_session_destroy")] == [hex(handle)]
    assert s.set_chat_template("a", "b", "c") == -1
    s.set_llm_inputs("x", None)
    s.run()  # no session: the library is handed no handle, never the released one
    assert [c["session"] for c in sim.calls("quor3_session_run")] == ["null"]
    assert log.errors()[0] == "QUOR3 session has not been initialized. Please call init() first."


def test_destroy_without_a_session_calls_nothing(session, sim, log):
    assert session.destroy() is None
    assert sim.lines() == [] and log.errors() == []


def test_failing_memory_release_does_not_stop_the_session_release(loaded, opened, sim, log):
    loaded("two_in_one_out")
    s = opened()
    s.set_llm_inputs("x", None, inputs=[T.QUOR3AuxTensorWrapper(1, 16, np.uint8([1]))])
    sim.program("quor3_destroy_mem", -2)
    sim.clear()
    s.destroy()
    assert sim.names() == ["quor3_destroy_mem", "quor3_session_destroy"]
    assert log.errors() == ["QUOR3 destroy memory failed. error code: QUOR3_ERR_TIMEOUT",
                            "QUOR3 destroy tensor failed. error code: QUOR3_ERR_TIMEOUT"]
    assert s.session is None and s.aux_inputs[0].mem


@pytest.mark.parametrize("result, logged", [(-12, "QUOR3_ERR_SESSION_INVALID"), (3, "3")])
def test_a_failed_session_release_forgets_the_handle(opened, sim, log, llm_data, result, logged):
    s = opened()
    sim.program("quor3_session_destroy", result, perform=True)
    s.destroy()
    assert log.errors() == ["QUOR3 session destroy failed. error code: " + logged]
    assert s.session is None
    sim.clear()
    s.destroy()
    assert s.set_chat_template("a", "b", "c") == -1
    s.set_callback(None, llm_data.embed_path)
    s.set_llm_inputs("x", None)
    s.run()
    # No second release; set_callback, run and the state query never name the released handle.
    assert [(name, call["session"]) for name, call in sim.calls()] == [
        ("quor3_session_set_callback", "null"), ("quor3_session_run", "null"), ("quor3_session_query_state", "null")]


def test_released_auxiliary_records_never_reach_the_library(loaded, opened, sim):
    loaded("two_in_one_out")
    s = opened()
    s.set_llm_inputs("x", None, inputs=[T.QUOR3AuxTensorWrapper(1, 16, np.uint8([1]))])
    assert s.destroy_tensor() == 0
    sim.clear()
    with pytest.raises(ValueError, match="released memory"):
        s.run()
    assert sim.lines() == []
    s.set_llm_inputs("x", None, inputs=[])
    assert s.run()[0] == 0
