"""Integers that the bindings write into a library record or hand to a library
function are refused with OverflowError when the field cannot hold them,
before the library is called; every value of a w-bit field's range
[-2^(w-1), 2^w - 1] reaches the library as the C field holds it (-1 into an
unsigned field is its largest value).  The widths are read from the declared
kinds, as the bindings read them."""
import ctypes

import pytest

from conftest import record_bytes
from quor3lite.api import quor3_types as t
from quor3lite.api.quor3_runtime import QUOR3Runtime
from quor3lite.api.quor3_session import QUOR3Session

FLAGS = t.QUOR3MemAllocFlags.QUOR3_FLAG_MEMORY_CACHEABLE


def field_kind(record, name):
    return dict((f[0], f[1]) for f in record._fields_)[name]


def element_kind(record, name):
    return field_kind(record, name)._type_


def arg_kind(function, position):
    return lambda rt: getattr(rt.lib, function).argtypes[position]


# ---------------------------------------------------------------- the calls
# Each case: what is written, its declared kind (read from the types module or
# from the declaration on the library object), the call that writes `v`, and
# where the written value is seen afterwards: the journal entry of the library
# function that received it, or the record that keeps it.
def journal(function, key, convert=int):
    def got(sim, rt, s):
        calls = sim.calls(function)
        return convert(calls[-1][key]) if calls else None
    got.function = function
    return got


def infer_record(field):
    def got(sim, rt, s):
        calls = sim.calls("quor3_session_run")
        record = t.QUOR3LLMInferParam.from_buffer_copy(record_bytes(calls[-1]["infer"])) if calls else None
        return getattr(record, field) if record else None
    got.function = "quor3_session_run"
    return got


def kept(read):
    def got(sim, rt, s):
        return read(s)
    got.function = None  # set_llm_param keeps its records for init and run
    return got


def create_mem_with(position):
    def call(rt, s, v):
        args = [64, 0, FLAGS]
        args[position - 1] = v
        rt.create_mem(*args)
    return call


def mem_sync(rt, s, v):
    rt.mem_sync(rt.create_mem(64, 0, FLAGS), v)


def parameter(key):
    return lambda rt, s, v: s.set_llm_param({key: v})


def hexadecimal(text):
    return int(text, 16)


CASES = [
    ("quor_init device_id", lambda rt: field_kind(t.QUOR3InitExtend, "device_id"),
     lambda rt, s, v: QUOR3Runtime(None).quor_init(v), journal("quor3_init", "ext.device_id")),
    ("runtime get_input_tensor_attr index", lambda rt: field_kind(t.QUOR3TensorAttr, "index"),
     lambda rt, s, v: rt.get_input_tensor_attr(v), journal("quor3_query", "index")),
    ("runtime get_output_tensor_attr index", lambda rt: field_kind(t.QUOR3TensorAttr, "index"),
     lambda rt, s, v: rt.get_output_tensor_attr(v), journal("quor3_query", "index")),
    ("session get_input_tensor_attr index", lambda rt: field_kind(t.QUOR3TensorAttr, "index"),
     lambda rt, s, v: s.get_input_tensor_attr(v), journal("quor3_query", "index")),
    ("create_mem size", arg_kind("quor3_create_mem", 1), create_mem_with(1), journal("quor3_create_mem", "size")),
    ("create_mem core_id", arg_kind("quor3_create_mem", 2), create_mem_with(2), journal("quor3_create_mem", "core")),
    ("create_mem flags", arg_kind("quor3_create_mem", 3), create_mem_with(3), journal("quor3_create_mem", "flags")),
    ("mem_sync sync_type", arg_kind("quor3_mem_sync", 2), mem_sync, journal("quor3_mem_sync", "mode")),
    ("creat_Aux align_size", arg_kind("quor3_create_mem", 1),
     lambda rt, s, v: s.creat_Aux(t.QUOR3AuxTensorWrapper(index=0, align_size=v)),
     journal("quor3_create_mem", "size")),
    ("session context", arg_kind("quor3_query", 0), lambda rt, s, v: QUOR3Session(rt.lib, v).get_io_num(),
     journal("quor3_query", "ctx", hexadecimal)),
    ("runtime context", arg_kind("quor3_query", 0), lambda rt, s, v: (setattr(rt, "context", v), rt.get_io_num()),
     journal("quor3_query", "ctx", hexadecimal)),
    ("run keep_history", lambda rt: field_kind(t.QUOR3LLMInferParam, "keep_history"),
     lambda rt, s, v: s.run(keep_history=v), infer_record("keep_history")),
    ("run max_new_tokens", lambda rt: field_kind(t.QUOR3LLMInferParam, "max_new_tokens"),
     lambda rt, s, v: s.run(max_new_tokens=v), infer_record("max_new_tokens")),
    ("set_llm_param top_k", lambda rt: field_kind(t.QUOR3SamplingParams, "top_k"), parameter("top_k"),
     kept(lambda s: s.llm_param.sampling_param.top_k)),
    ("set_llm_param vocab_size", lambda rt: field_kind(t.QUOR3VocabInfo, "vocab_size"), parameter("vocab_size"),
     kept(lambda s: s.llm_param.vocab_info.vocab_size)),
    ("set_llm_param special_bos_id", lambda rt: element_kind(t.QUOR3VocabInfo, "special_bos_id"),
     parameter("special_bos_id"), kept(lambda s: s.llm_param.vocab_info.special_bos_id[0])),
    ("set_llm_param special_eos_id", lambda rt: element_kind(t.QUOR3VocabInfo, "special_eos_id"),
     parameter("special_eos_id"), kept(lambda s: s.llm_param.vocab_info.special_eos_id[0])),
    ("set_llm_param linefeed_id", lambda rt: field_kind(t.QUOR3VocabInfo, "linefeed_id"), parameter("linefeed_id"),
     kept(lambda s: s.llm_param.vocab_info.linefeed_id)),
    ("set_llm_param keep_history", lambda rt: field_kind(t.QUOR3LLMInferParam, "keep_history"),
     parameter("keep_history"), kept(lambda s: s.infer_param.keep_history)),
    ("set_llm_param max_new_tokens", lambda rt: field_kind(t.QUOR3LLMInferParam, "max_new_tokens"),
     parameter("max_new_tokens"), kept(lambda s: (s.infer_param.max_new_tokens, s.llm_param.max_new_tokens)[0])),
    ("set_llm_param max_context_len", lambda rt: field_kind(t.QUOR3LLMParam, "max_context_len"),
     parameter("max_context_len"), kept(lambda s: s.llm_param.max_context_len)),
]


@pytest.fixture
def ready(loaded, sim, llm_data):
    """(rt, session): the two-input model loaded, a session that can run, the journal cleared."""
    rt = loaded("two_in_one_out")
    context = rt.context
    s = QUOR3Session(rt.lib, context)
    s.set_llm_param({"vocab_size": llm_data.vocab_size, "max_new_tokens": 2})
    s.init()
    s.set_callback(None, llm_data.embed_path)
    s.set_llm_inputs("hi", None)
    sim.clear()
    yield rt, s
    s.destroy()
    rt.context = context


def edges(width):
    low, high = -2 ** (width - 1), 2 ** width - 1
    return [high + 1, low - 1, 2 ** 64 + 16], [high, -1, low]


@pytest.mark.parametrize("what,kind_of,call,got", CASES, ids=[c[0] for c in CASES])
def test_an_integer_that_its_field_cannot_hold_is_refused(what, kind_of, call, got, ready, sim, capsys):
    rt, s = ready
    kind = kind_of(rt)
    width = ctypes.sizeof(kind) * 8
    refused, fitting = edges(width)
    for v in refused:
        records = (s.llm_param, s.infer_param)
        with pytest.raises(OverflowError, match=str(width) + " bits"):
            call(rt, s, v)
        assert got.function is None or got.function not in sim.names(), v  # the library was not called
        assert (s.llm_param, s.infer_param) == records  # nor the parameter records replaced
        sim.clear()
    for v in fitting:
        call(rt, s, v)
        assert got(sim, rt, s) == kind(v).value, v  # reaches the library as the C field holds it
        sim.clear()


def test_an_index_object_is_converted_once(ready):
    """The integer checked is the integer written, whatever a second conversion would give."""
    class Shifty:
        calls = 0

        def __index__(self):
            Shifty.calls += 1
            return 7 if Shifty.calls == 1 else 2 ** 40

    rt, s = ready
    s.set_llm_param({"top_k": Shifty()})
    assert (s.llm_param.sampling_param.top_k, Shifty.calls) == (7, 1)
