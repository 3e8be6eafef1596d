"""QUOR3Session: module import, the plain class, the constructor's declarations
and the methods that do nothing."""
import ctypes
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quor3lite.api import quor3_log, quor3_session, quor3_types
from quor3lite.api.quor3_session import QUOR3Session

T = quor3_types

TYPES_NAMES = [
    "QUOR3_MAX_SPECIAL_BOS_ID_NUM", "QUOR3_MAX_SPECIAL_EOS_ID_NUM", "quor3_runtime_api_ret_code",
    "QUOR3QueryCmd", "QUOR3MemAllocFlags", "QUOR3MemSyncMode", "QUOR3KVCachePolicy", "QUOR3KVCacheClearPolicy",
    "QUOR3LLMInputType", "LLMCallState", "QUOR3Tensor", "QUOR3TensorAttr", "QUOR3InputOutputNum",
    "QUOR3TensorMemory", "Float16", "QUOR3VocabInfo", "QUOR3SamplingParams", "RECURRENT",
    "QUOR3KVCachePolicyParam", "QUOR3Lora", "QUOR3LLMTensor", "QUOR3AuxTensor", "QUOR3AuxTensorWrapper",
    "QUOR3Image", "QUOR3Audio", "QUOR3Video", "QUOR3LLMMultiModelTensor", "QUOR3LLMInputUnion",
    "QUOR3LLMInput", "QUOR3LLMExtendParam", "QUOR3LLMParam", "QUOR3LLMInferParam", "QUORGENResult",
    "QUORGENRunState", "QUORGENResultLastHiddenLayer", "LLMResultCallback", "LLMSamplingCallback",
    "LLMGetEmbedCallback", "LLMTokenizerCallback", "LLMGetLastHiddenLayerCallback", "QUORGENCallback",
    "quor_dtype_to_numpy_dtype", "dump_tensor_attr",
]

METHODS = [
    "get_input_tensor_attr", "get_output_tensor_attr", "get_io_num", "get_inputs_tensor_attr",
    "get_outputs_tensor_attr", "result_callback", "embed_callback", "mem_sync", "update_aux_tensor",
    "destroy_tensor", "creat_Aux", "set_llm_inputs", "set_llm_param", "enable_lora", "disable_lora",
    "query_lora", "set_chat_template", "set_kvcache_policy", "load_kvcache", "save_kvcache", "clear_kvcache",
    "init", "set_callback", "run", "destroy_mem", "destroy",
]

DO_NOTHING = ["enable_lora", "disable_lora", "query_lora", "set_kvcache_policy", "load_kvcache",
              "save_kvcache", "clear_kvcache"]


def P(name):
    return ctypes.POINTER(getattr(T, name))


SESSION_SIGNATURES = {
    "quor3_session_init": ([ctypes.c_uint64, P("QUOR3LLMParam"), ctypes.c_int], ctypes.c_void_p),
    "quor3_session_set_callback": ([ctypes.c_void_p, P("QUORGENCallback")], ctypes.c_int),
    "quor3_session_run": ([ctypes.c_void_p, P("QUOR3LLMInput"), ctypes.c_int, P("QUOR3LLMInferParam")],
                          ctypes.c_int),
    "quor3_session_query_state": ([ctypes.c_void_p, P("QUORGENRunState")], ctypes.c_int),
    "quor3_session_destroy": ([ctypes.c_void_p], ctypes.c_int),
    "quor3_session_set_chat_template": ([ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
                                        ctypes.c_int),
}
SHARED = ["quor3_query", "quor3_create_mem", "quor3_mem_sync", "quor3_destroy_mem"]
DECLARED = list(SESSION_SIGNATURES) + SHARED


# ------------------------------------------------------------------------ module
def test_module_binds_its_names_in_order():
    names = list(vars(quor3_session))
    ctypes_names = [n for n in vars(ctypes) if not n.startswith("_")]
    order = [names.index(n) for n in ["CDLL", "np", "time", "quor3Log"] + TYPES_NAMES + ["QUOR3Session"]]
    assert order == sorted(order)
    assert max(names.index(n) for n in ctypes_names) < names.index("np")
    for n in ctypes_names:
        assert getattr(quor3_session, n) is getattr(ctypes, n), n
    for n in TYPES_NAMES:
        assert getattr(quor3_session, n) is getattr(T, n), n
    assert quor3_session.np is np
    assert quor3_session.quor3Log is quor3_log.QUOR3Log


def test_missing_types_name_fails_the_import():
    code = textwrap.dedent("""
        import importlib, sys
        types = importlib.import_module("quor3lite.api.quor3_types")
        del types.QUORGENRunState
        try:
            import quor3lite.api.quor3_session
        except ImportError as e:
            print(type(e).__name__, e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith("ImportError cannot import name 'QUORGENRunState'")


def test_plain_class_with_methods_in_order():
    cls = QUOR3Session
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == "quor3lite.api.quor3_session" and cls.__qualname__ == "QUOR3Session"
    assert [n for n in vars(cls) if not n.startswith("__")] == METHODS
    assert callable(vars(cls)["__init__"])


@pytest.mark.parametrize("name", DO_NOTHING)
def test_methods_that_do_nothing(name):
    s = QUOR3Session.__new__(QUOR3Session)
    assert getattr(s, name)() is None
    with pytest.raises(TypeError):
        getattr(s, name)(1)
    assert vars(s) == {}


# ------------------------------------------------------------------------ constructor
def test_construction_stores_and_declares(runtime):
    context = "not a handle"
    s = QUOR3Session(lib=runtime.lib, context=context)
    assert vars(s) == {"session": None, "lib": runtime.lib, "context": context, "aux_inputs": []}
    for name, (args, res) in SESSION_SIGNATURES.items():
        fn = getattr(runtime.lib, name)
        assert (fn.argtypes, fn.restype) == (args, res), name
    for attr in ("llm_param", "infer_param", "llm_inputs", "generate_ids", "default_callback"):
        with pytest.raises(AttributeError):
            getattr(s, attr)


def test_shared_declarations_agree_with_the_runtime(runtime):
    before = {n: (getattr(runtime.lib, n).argtypes, getattr(runtime.lib, n).restype) for n in SHARED}
    QUOR3Session(runtime.lib, runtime.context)
    QUOR3Session(runtime.lib, runtime.context)
    assert {n: (getattr(runtime.lib, n).argtypes, getattr(runtime.lib, n).restype) for n in SHARED} == before


class RecordingLib:
    """A library object that records each declaration; `missing` has no function."""

    def __init__(self, missing=None):
        self.missing = missing
        self.seen = []

    def __getattr__(self, name):
        if name == self.missing:
            raise AttributeError("undefined symbol: " + name)
        lib = self

        class Function:
            def __setattr__(self, key, value):
                lib.seen.append((name, key))
        return Function()


def test_declarations_in_order_argument_types_first():
    lib = RecordingLib()
    QUOR3Session(lib, 1)
    assert lib.seen == [(n, k) for n in DECLARED for k in ("argtypes", "restype")]


def test_missing_function_stops_the_declarations():
    seen = {}

    class Watching(QUOR3Session):
        def __init__(self, lib, context):
            try:
                super().__init__(lib, context)
            finally:
                seen.update(vars(self))

    lib = RecordingLib(missing="quor3_session_destroy")
    with pytest.raises(AttributeError, match="quor3_session_destroy"):
        Watching(lib, 7)
    assert [n for n, _ in lib.seen[::2]] == DECLARED[:4]
    assert seen == {"session": None, "lib": lib, "context": 7, "aux_inputs": []}


def test_constructor_calls_no_library_function(runtime, sim):
    QUOR3Session(runtime.lib, runtime.context)
    assert sim.lines() == []


def test_each_declaration_reads_lib_again_after_building_its_value(monkeypatch):
    """`self.lib.fn.argtypes = [...]`, then `self.lib.fn.restype = ...`: the
    value is made first, then `self.lib` is read, once per statement."""
    events = []
    real_pointer = quor3_session.POINTER

    def pointer(target):
        events.append(("POINTER", target.__name__))
        return real_pointer(target)

    class Lib:
        def __getattr__(self, name):
            events.append(("function", name))

            class Function:
                def __setattr__(self, key, value):
                    events.append(("set", name, key))
            return Function()

    class Watching(QUOR3Session):
        def __getattribute__(self, name):
            if name == "lib":
                events.append(("self.lib",))
            return super().__getattribute__(name)

    monkeypatch.setattr(quor3_session, "POINTER", pointer)
    Watching(Lib(), 1)
    expected = []
    for n in DECLARED:
        argtypes, restype = SESSION_SIGNATURES.get(n, (None, None))
        if argtypes is None:  # shared: as the runtime declares them
            argtypes = {"quor3_query": [ctypes.c_uint64, ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64],
                        "quor3_create_mem": [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int32, ctypes.c_int],
                        "quor3_mem_sync": [ctypes.c_uint64, P("QUOR3TensorMemory"), ctypes.c_int],
                        "quor3_destroy_mem": [ctypes.c_uint64, P("QUOR3TensorMemory")]}[n]
            restype = P("QUOR3TensorMemory") if n == "quor3_create_mem" else ctypes.c_int
        for kind, value in (("argtypes", argtypes), ("restype", [restype])):
            expected += [("POINTER", t._type_.__name__) for t in value if issubclass(t, ctypes._Pointer)]
            expected += [("self.lib",), ("function", n), ("set", n, kind)]
    assert events == expected
    assert events.count(("self.lib",)) == 2 * len(DECLARED)
