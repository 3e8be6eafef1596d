"""Session entry points of the simulated runtime library, driven directly
through ctypes with the records of the types module."""
import ctypes
import importlib
import pathlib
import shutil
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import gen_llm
import simgen
from conftest import alt_library, record_bytes
from quor3lite.api import quor3_types as t

S = t.LLMCallState
T = t.QUOR3LLMInputType
ERR = {v: int(k) for k, v in t.quor3_runtime_api_ret_code.items()}
VOCAB = 256


# ---------------------------------------------------------------- library and helpers
def declare(lib):
    vp = ctypes.c_void_p
    sig = {
        "quor3_init": ([ctypes.POINTER(t.quor3_context), vp], ctypes.c_int),
        "quor3_destroy": ([t.quor3_context], ctypes.c_int),
        "quor3_create_mem": ([t.quor3_context, ctypes.c_uint64, ctypes.c_int32, ctypes.c_int],
                             ctypes.POINTER(t.QUOR3TensorMemory)),
        "quor3_destroy_mem": ([t.quor3_context, ctypes.POINTER(t.QUOR3TensorMemory)], ctypes.c_int),
        "quor3_session_init": ([t.quor3_context, ctypes.POINTER(t.QUOR3LLMParam), ctypes.c_int], vp),
        "quor3_session_set_callback": ([vp, ctypes.POINTER(t.QUORGENCallback)], ctypes.c_int),
        "quor3_session_run": ([vp, ctypes.POINTER(t.QUOR3LLMInput), ctypes.c_int,
                               ctypes.POINTER(t.QUOR3LLMInferParam)], ctypes.c_int),
        "quor3_session_query_state": ([vp, ctypes.POINTER(t.QUORGENRunState)], ctypes.c_int),
        "quor3_session_destroy": ([vp], ctypes.c_int),
        "quor3_session_set_chat_template": ([vp, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
                                            ctypes.c_int),
        "quor3sim_live_sessions": ([], ctypes.c_int),
        "quor3sim_session_layout": ([], ctypes.c_char_p),
    }
    for name, (args, res) in sig.items():
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = res
    return lib


@pytest.fixture(scope="module")
def lib():
    return declare(ctypes.CDLL(t.LIBQUOR3RT_PATH))


@pytest.fixture
def ctx(lib, sim):
    cell = t.quor3_context()
    assert lib.quor3_init(ctypes.byref(cell), None) == 0
    yield cell.value
    lib.quor3_destroy(cell.value)


def param(vocab=VOCAB, eos=-1):
    p = t.QUOR3LLMParam()
    p.logits_name = b"logits"
    p.max_context_len = 1024
    p.max_new_tokens = 1024
    p.vocab_info.vocab_size = vocab
    p.vocab_info.special_eos_id[0] = eos
    p.vocab_info.n_special_eos_id = 1
    return p


def infer(max_new_tokens=8, keep_history=0):
    return t.QUOR3LLMInferParam(keep_history=keep_history, max_new_tokens=max_new_tokens)


def inputs(*records):
    return (t.QUOR3LLMInput * len(records))(*records)


def prompt_input(text):
    rec = t.QUOR3LLMInput(input_type=T.QUOR3_LLM_INPUT_PROMPT)
    rec.input_union.llm_input.prompt = text
    return rec


def embed_input(array):
    """An embedding record over a (1, n_tokens, D) float16 array; None: a null
    `embed` that claims 3 tokens."""
    rec = t.QUOR3LLMInput(input_type=T.QUOR3_LLM_INPUT_EMBED)
    rec.input_union.llm_input.embed = array.ctypes.data_as(ctypes.POINTER(t.Float16)) if array is not None else None
    rec.input_union.llm_input.n_tokens = array.shape[1] if array is not None else 3
    return rec


def aux_input(mem, attr):
    rec = t.QUOR3LLMInput(input_type=T.QUOR3_LLM_INPUT_AUX)
    rec.input_union.aux_input.mem = mem
    rec.input_union.aux_input.attr = attr
    return rec


class Recorder:
    """A callback record whose calls are collected; embedding requests are
    served by `serve(ids)` (an array of rows, or None to refuse)."""

    def __init__(self, table):
        self.table = table
        self.serve = lambda ids: self.table[ids]
        self.events = []    # (state, ids reported or None)
        self.requests = []  # (ids, buffer size)
        self.during_result = None
        self.result = t.LLMResultCallback(self._on_result)
        self.embed = t.LLMGetEmbedCallback(self._on_embed)
        self.record = t.QUORGENCallback(result_callback=self.result, embed_callback=self.embed)

    def _on_result(self, userdata, res, state):
        ids = None
        if res:
            ids = [res.contents.token_ids[i] for i in range(res.contents.num_tokens)]
        self.events.append((state, ids))
        if self.during_result:
            self.during_result(state)
        return 0

    def _on_embed(self, userdata, ids_ptr, num_tokens, buf, size):
        ids = [ids_ptr[i] for i in range(num_tokens)]
        self.requests.append((ids, size))
        rows = self.serve(ids)
        if rows is None:
            return -1
        data = np.ascontiguousarray(rows, dtype=np.float16).tobytes()
        ctypes.memmove(buf, data, min(len(data), size))
        return 0

    @property
    def tokens(self):
        return [i for state, ids in self.events if state == S.QUORGEN_RUN_NORMAL for i in ids]

    @property
    def states(self):
        return [state for state, _ in self.events]


@pytest.fixture(scope="module")
def table():
    return gen_llm.embed_table(VOCAB, 16)


class Driver:
    def __init__(self, lib, ctx, table):
        self.lib, self.ctx, self.table = lib, ctx, table
        self.handles = []

    def open(self, p=None, rec=None):
        self.param = p if p is not None else param()
        h = self.lib.quor3_session_init(self.ctx, ctypes.byref(self.param), 1)
        assert h
        self.handles.append(h)
        self.rec = rec if rec is not None else Recorder(self.table)
        assert self.lib.quor3_session_set_callback(h, ctypes.byref(self.rec.record)) == 0
        return h

    def run(self, h, records, inf=None):
        arr = records if isinstance(records, ctypes.Array) else inputs(*records)
        return self.lib.quor3_session_run(h, arr, len(arr), ctypes.byref(inf or infer()))

    def state(self, h):
        st = t.QUORGENRunState()
        assert self.lib.quor3_session_query_state(h, ctypes.byref(st)) == 0
        return st.n_prefill_tokens, st.n_decode_tokens

    def rows(self, ids):
        return [float(v) for v in self.table[ids].ravel()]


@pytest.fixture
def drv(lib, ctx, table):
    d = Driver(lib, ctx, table)
    yield d
    for h in d.handles:
        lib.quor3_session_destroy(h)


def predict_prompt(drv, text, **kw):
    ids = simgen.tokenize(text, VOCAB, *kw.pop("template", ()))
    return simgen.generate(VOCAB, token_ids=ids, embed_values=drv.rows(ids), **kw)


# ---------------------------------------------------------------- layouts
HERE = pathlib.Path(__file__).resolve().parent
INSTALLED = pathlib.Path(t.__file__).resolve().parent


def alt_types(tmp_path):
    """The alternative build's types module, in a package of its own."""
    pkg = tmp_path / "altpkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    shutil.copy(t.__file__, pkg / "_std_types.py")
    shutil.copy(HERE / "alt_abi" / "quor3_types.py", pkg / "quor3_types.py")
    sys.path.insert(0, str(tmp_path))
    try:
        return importlib.import_module("altpkg.quor3_types")
    finally:
        sys.path.remove(str(tmp_path))


@pytest.mark.parametrize("variant", ["std", "alt"])
def test_session_records_match_the_types_module(variant, tmp_path):
    if variant == "std":
        types, path = t, t.LIBQUOR3RT_PATH
    else:
        path = alt_library()
        types = alt_types(tmp_path)
    layout = ctypes.CDLL(str(path)).quor3sim_session_layout
    layout.restype = ctypes.c_char_p
    lines = layout().decode().splitlines()
    assert len(lines) > 80
    for line in lines:
        name, where, size = line.split(" ")
        if where == "sizeof":
            assert ctypes.sizeof(getattr(types, name)) == int(size), line
        else:
            rec, field = name.split(".")
            desc = getattr(getattr(types, rec), field)
            assert (desc.offset, desc.size) == (int(where), int(size)), line
    assert len(types.QUOR3VocabInfo().special_eos_id) == types.QUOR3_MAX_SPECIAL_EOS_ID_NUM


# ---------------------------------------------------------------- handles and refusals
@pytest.mark.parametrize("change, n_params", [
    ("unknown context", 1),
    ("released context", 1),
    ("null record", 1),
    (None, 0),
    (None, 2),
    ("vocab_size -1", 1),
    ("max_context_len 0", 1),
    ("max_context_len -5", 1),
])
def test_init_refuses_bad_context_and_parameters(lib, ctx, sim, change, n_params):
    p = param()
    target, arg = ctx, ctypes.byref(p)
    if change == "unknown context":
        target = ctx + 0x777
    elif change == "released context":
        cell = t.quor3_context()
        assert lib.quor3_init(ctypes.byref(cell), None) == 0
        assert lib.quor3_destroy(cell.value) == 0
        target = cell.value
    elif change == "null record":
        arg = None
    elif change:
        field, value = change.split(" ")
        if field == "vocab_size":
            p.vocab_info.vocab_size = int(value)
        else:
            setattr(p, field, int(value))
    before = lib.quor3sim_live_sessions()
    assert lib.quor3_session_init(target, arg, n_params) is None
    assert lib.quor3sim_live_sessions() == before
    assert sim.calls("quor3_session_init")[-1]["session"] == "null"


def test_init_gives_fresh_handles_never_reused(lib, ctx):
    handles = []
    for _ in range(3):
        h = lib.quor3_session_init(ctx, ctypes.byref(param()), 1)
        handles.append(h)
        assert lib.quor3_session_destroy(h) == 0
    assert None not in handles and len(set(handles)) == 3
    h = lib.quor3_session_init(ctx, ctypes.byref(param(vocab=0)), 1)  # opens; its runs fail
    assert h and lib.quor3_session_destroy(h) == 0


CALLS = {
    "set_callback": lambda lib, h: lib.quor3_session_set_callback(h, ctypes.byref(t.QUORGENCallback())),
    "run": lambda lib, h: lib.quor3_session_run(h, inputs(prompt_input(b"x")), 1, ctypes.byref(infer())),
    "query_state": lambda lib, h: lib.quor3_session_query_state(h, ctypes.byref(t.QUORGENRunState())),
    "destroy": lambda lib, h: lib.quor3_session_destroy(h),
    "set_chat_template": lambda lib, h: lib.quor3_session_set_chat_template(h, b"s", None, None),
}


@pytest.mark.parametrize("kind", ["null", "unknown", "released", "context pointer"])
@pytest.mark.parametrize("func", sorted(CALLS))
def test_every_call_refuses_a_bad_handle(lib, ctx, sim, func, kind):
    handle = {"null": None, "unknown": 0x1234560}.get(kind)
    if kind == "released":
        handle = lib.quor3_session_init(ctx, ctypes.byref(param()), 1)
        assert lib.quor3_session_destroy(handle) == 0
    elif kind == "context pointer":
        handle = ctx
    assert CALLS[func](lib, handle) == ERR["QUOR3_ERR_SESSION_INVALID"]
    assert sim.calls("quor3_session_" + func)[-1]["ret"] == str(ERR["QUOR3_ERR_SESSION_INVALID"])


def test_null_records_of_callback_and_state_are_refused(drv, lib):
    h = drv.open()
    assert lib.quor3_session_set_callback(h, None) == ERR["QUOR3_ERR_PARAM_INVALID"]
    assert lib.quor3_session_query_state(h, None) == ERR["QUOR3_ERR_PARAM_INVALID"]
    assert drv.state(h) == (0, 0)  # before any run


def test_session_outlives_its_context_and_dies_once(drv, lib, ctx):
    h = drv.open()
    assert lib.quor3_destroy(ctx) == 0
    assert drv.run(h, [prompt_input(b"ok")]) == 0
    assert drv.rec.tokens == predict_prompt(drv, "ok", max_new_tokens=8).ids
    assert lib.quor3_session_destroy(h) == 0
    assert lib.quor3_session_destroy(h) == ERR["QUOR3_ERR_SESSION_INVALID"]


# ---------------------------------------------------------------- malformed run requests
def multimodal_input(prompt, image=None, audio=None, video=None):
    rec = t.QUOR3LLMInput(input_type=T.QUOR3_LLM_INPUT_MULTIMODAL)
    mm = rec.input_union.multimodal_input
    mm.prompt = prompt
    keep = []
    for field, data, counts in (("image", image, "image_embed n_image_tokens"),
                                ("audio", audio, "audio_embed n_audio_tokens"),
                                ("video", video, "video_embed n_video_tokens")):
        if data is None:
            continue
        data = np.ascontiguousarray(data, dtype=np.float32)
        keep.append(data)
        ptr_name, count_name = counts.split(" ")
        sub = getattr(mm, field)
        setattr(sub, ptr_name, data.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))
        setattr(sub, count_name, data.shape[0])
        sub.embed_size = data.shape[1]
        if field == "image":
            sub.n_image = 1
    rec._keep = keep
    return rec


class Blocks:
    """Memory blocks of a context, with an attribute record for descriptors."""

    def __init__(self, lib, ctx):
        self.lib, self.ctx = lib, ctx
        self.attr = t.QUOR3TensorAttr()
        self.contexts = []

    def new(self, data=b"", size=16, ctx=None):
        mem = self.lib.quor3_create_mem(ctx or self.ctx, size, 0, 0)
        assert mem
        ctypes.memmove(mem.contents.virt_addr, data, len(data))
        return mem

    def other_context(self):
        cell = t.quor3_context()
        assert self.lib.quor3_init(ctypes.byref(cell), None) == 0
        self.contexts.append(cell.value)
        return self.new(b"x", ctx=cell.value)

    def released(self):
        mem = self.new()
        assert self.lib.quor3_destroy_mem(self.ctx, mem) == 0
        return mem


@pytest.fixture
def blocks(lib, ctx):
    b = Blocks(lib, ctx)
    yield b
    for c in b.contexts:
        lib.quor3_destroy(c)


NAN_HALF = np.full((1, 2, 16), np.nan, dtype=np.float16)
BAD_RECORDS = {
    "unknown input type": lambda b: [t.QUOR3LLMInput(input_type=99)],
    "token input": lambda b: [t.QUOR3LLMInput(input_type=T.QUOR3_LLM_INPUT_TOKEN)],
    "prompt null": lambda b: [prompt_input(None)],
    "embed null with tokens": lambda b: [embed_input(None)],
    "embed not finite": lambda b: [embed_input(NAN_HALF)],
    "multimodal prompt null": lambda b: [multimodal_input(None)],
    "image not finite": lambda b: [multimodal_input(b"a", image=[[np.inf, 0.0]])],
    "second prompt record": lambda b: [prompt_input(b"a"), prompt_input(b"b")],
    "aux mem null": lambda b: [prompt_input(b"a"), aux_input(None, ctypes.pointer(b.attr))],
    "aux mem unknown": lambda b: [prompt_input(b"a"), aux_input(ctypes.pointer(t.QUOR3TensorMemory()),
                                                                ctypes.pointer(b.attr))],
    "aux mem released": lambda b: [prompt_input(b"a"), aux_input(b.released(), ctypes.pointer(b.attr))],
    "aux mem of another context": lambda b: [prompt_input(b"a"),
                                             aux_input(b.other_context(), ctypes.pointer(b.attr))],
    "aux attr null": lambda b: [prompt_input(b"a"), aux_input(b.new(), None)],
}


@pytest.mark.parametrize("case", sorted(BAD_RECORDS))
def test_malformed_records_are_refused_before_anything_runs(drv, blocks, sim, case):
    h = drv.open()
    assert drv.run(h, [prompt_input(b"first")]) == 0
    before = drv.state(h)
    drv.rec.events.clear()
    drv.rec.requests.clear()
    records = BAD_RECORDS[case](blocks)
    assert drv.run(h, records) == ERR["QUOR3_ERR_INPUT_INVALID"]
    assert drv.rec.events == [] and drv.rec.requests == []
    assert drv.state(h) == before
    assert sim.calls("quor3_session_run")[-1]["ret"] == str(ERR["QUOR3_ERR_INPUT_INVALID"])


@pytest.mark.parametrize("records, n_inputs, inf, error", [
    ("one prompt", 0, infer(), "QUOR3_ERR_INPUT_INVALID"),
    ("one prompt", -1, infer(), "QUOR3_ERR_INPUT_INVALID"),
    (None, 1, infer(), "QUOR3_ERR_INPUT_INVALID"),
    ("one prompt", 1, None, "QUOR3_ERR_PARAM_INVALID"),
    ("one prompt", 1, infer(max_new_tokens=-1), "QUOR3_ERR_PARAM_INVALID"),
])
def test_run_refuses_bad_counts_and_parameters(drv, lib, records, n_inputs, inf, error):
    h = drv.open()
    arr = inputs(prompt_input(b"x")) if records else None
    assert lib.quor3_session_run(h, arr, n_inputs, ctypes.byref(inf) if inf else None) == ERR[error]
    assert drv.rec.events == []


# ---------------------------------------------------------------- generation
def test_prompt_run_reports_the_predicted_tokens(drv, sim):
    h = drv.open()
    text = "Hi, Wélt"
    zero = t.QUOR3LLMInput()
    assert drv.run(h, [prompt_input(text.encode()), zero, zero], infer(max_new_tokens=6)) == 0
    want = predict_prompt(drv, text, max_new_tokens=6)
    ids = simgen.tokenize(text, VOCAB)
    assert len(ids) == 9  # é is two bytes
    assert drv.rec.requests == [(ids, len(ids) * 16 * 2)]
    assert drv.rec.tokens == want.ids and len(want.ids) == 6
    assert drv.rec.events[:-1] == [(S.QUORGEN_RUN_NORMAL, [i]) for i in want.ids]
    assert drv.rec.events[-1] == (S.QUORGEN_RUN_MAX_NEW_TOKEN_REACHED, [])
    assert drv.state(h) == (9, 6)
    run = sim.calls("quor3_session_run")[-1]
    assert run["prompt"] == run["text"] == "Hi,\\x20W\\xc3\\xa9lt"
    assert (run["prefill"], run["decode"], run["ret"]) == ("9", "6", "0")


@pytest.mark.parametrize("max_new, eos_at, n_reported, final", [
    (5, None, 5, S.QUORGEN_RUN_MAX_NEW_TOKEN_REACHED),
    (0, None, 0, S.QUORGEN_RUN_MAX_NEW_TOKEN_REACHED),
    (20, 2, 2, S.QUORGEN_RUN_FINISH),
    (20, 0, 0, S.QUORGEN_RUN_FINISH),
    (3, 5, 3, S.QUORGEN_RUN_MAX_NEW_TOKEN_REACHED),
])
def test_run_ends_at_eos_or_after_max_new_tokens(drv, max_new, eos_at, n_reported, final):
    free = predict_prompt(drv, "end", max_new_tokens=20)
    eos = free.ids[eos_at] if eos_at is not None else -1
    h = drv.open(param(eos=eos))
    assert drv.run(h, [prompt_input(b"end")], infer(max_new_tokens=max_new)) == 0
    assert drv.rec.tokens == free.ids[:n_reported]
    assert drv.rec.states == [S.QUORGEN_RUN_NORMAL] * n_reported + [final]
    assert drv.state(h) == (3, n_reported)


def refuse(ids):
    return None


def nan_row(table):
    def serve(ids):
        rows = table[ids].copy()
        rows[-1, 3] = np.nan
        return rows
    return serve


def unequal_rows(table):
    def serve(ids):
        rows = table[ids].copy()
        rows[1, 0] += 1
        return rows
    return serve


PREFILL_FAILURES = {
    "callback refuses": (lambda tb: refuse, param()),
    "row not finite": (nan_row, param()),
    "equal ids, unequal rows": (unequal_rows, param()),
    "buffer left unfilled": (lambda tb: (lambda ids: np.zeros((0,), np.float16)), param()),
    "no embedding callback": (None, param()),
    "vocab_size 0": (lambda tb: (lambda ids: tb[ids]), param(vocab=0)),
}


@pytest.mark.parametrize("case", sorted(PREFILL_FAILURES))
def test_prefill_failure_reports_the_error_state(drv, table, sim, case):
    make_serve, p = PREFILL_FAILURES[case]
    rec = Recorder(table)
    if make_serve is None:
        rec.record.embed_callback = t.LLMGetEmbedCallback()
    else:
        rec.serve = make_serve(table)
    h = drv.open(p, rec)
    assert drv.run(h, [prompt_input(b"aab")]) == ERR["QUOR3_ERR_FAIL"]
    assert rec.events == [(S.QUORGEN_RUN_ERROR, [])]
    assert drv.state(h) == (0, 0)
    assert sim.calls("quor3_session_run")[-1]["state"] == "error"


def test_embedding_width_follows_the_setting(drv, embed_dim):
    embed_dim(4)
    drv.table = gen_llm.embed_table(VOCAB, 4)
    h = drv.open()
    assert drv.run(h, [prompt_input(b"wide")]) == 0
    ids = simgen.tokenize("wide", VOCAB)
    assert drv.rec.requests == [(ids, len(ids) * 4 * 2)]
    assert drv.rec.tokens == predict_prompt(drv, "wide", max_new_tokens=8).ids


@pytest.mark.parametrize("n_tokens", [5, 0])
def test_embedding_input_needs_no_embedding_callback(drv, table, sim, n_tokens):
    rec = Recorder(table)
    rec.record.embed_callback = t.LLMGetEmbedCallback()
    h = drv.open(rec=rec)
    embed = (np.arange(n_tokens * 16, dtype=np.float32).reshape(1, n_tokens, 16) / 7 - 3).astype(np.float16)
    assert drv.run(h, [embed_input(embed)], infer(max_new_tokens=7)) == 0
    want = simgen.generate(VOCAB, 7, embed_values=embed.ravel(), extra_prefill=n_tokens)
    assert rec.tokens == want.ids
    assert drv.state(h) == (n_tokens, 7)
    run = sim.calls("quor3_session_run")[-1]
    assert run["n_tokens"] == str(n_tokens)
    assert run.get("embed", "") == embed.tobytes()[:32].hex()


def test_auxiliary_block_bytes_steer_generation(drv, blocks, sim):
    h = drv.open()
    mem = blocks.new(b"\x01\x02\xff", size=16)
    attr = ctypes.pointer(blocks.attr)
    outcomes = []
    for data in (b"\x01\x02\xff", b"\x01\x03\xff"):
        ctypes.memmove(mem.contents.virt_addr, data, len(data))
        drv.rec.events.clear()
        assert drv.run(h, [prompt_input(b"q"), aux_input(mem, attr)]) == 0
        want = predict_prompt(drv, "q", max_new_tokens=8, aux_blocks=[data.ljust(16, b"\0")])
        assert drv.rec.tokens == want.ids
        outcomes.append(want.ids)
    assert outcomes[0] != outcomes[1]
    assert int(sim.calls("quor3_session_run")[-1]["in1.mem"], 16) == ctypes.addressof(mem.contents)


def test_multimodal_values_steer_generation(drv):
    h = drv.open()
    image = [[0.5, -1.25], [3.0, 2.03125]]
    audio = [[7.0, 0.0, -0.03125]]
    got = []
    for img in (image, [[0.5, -1.25], [3.0, 2.5]]):
        drv.rec.events.clear()
        assert drv.run(h, [multimodal_input(b"see", image=img, audio=audio)]) == 0
        values = np.asarray(img, np.float32).ravel().tolist() + np.asarray(audio, np.float32).ravel().tolist()
        want = predict_prompt(drv, "see", max_new_tokens=8, multimodal=values, extra_prefill=3)
        assert drv.rec.tokens == want.ids
        assert drv.state(h) == (3 + 3, 8)
        got.append(want.ids)
    assert got[0] != got[1]


def test_multimodal_kind_without_data_is_absent(drv):
    h = drv.open()
    rec = multimodal_input(b"see")
    rec.input_union.multimodal_input.video.n_video_tokens = 4  # counts without a pointer
    rec.input_union.multimodal_input.video.embed_size = 2
    assert drv.run(h, [rec]) == 0
    assert drv.rec.tokens == predict_prompt(drv, "see", max_new_tokens=8).ids
    assert drv.state(h) == (3, 8)


def test_keep_history_carries_the_previous_run(drv):
    h = drv.open()
    first = predict_prompt(drv, "one", max_new_tokens=4)
    kept = predict_prompt(drv, "two", max_new_tokens=4, history=first.history)
    fresh = predict_prompt(drv, "two", max_new_tokens=4)
    assert kept.ids != fresh.ids
    runs = [("one", 0, first), ("two", 1, kept), ("two", 0, fresh)]
    for text, keep, want in runs:
        drv.rec.events.clear()
        assert drv.run(h, [prompt_input(text.encode())], infer(max_new_tokens=4, keep_history=keep)) == 0
        assert drv.rec.tokens == want.ids, text
    # a refused run leaves the history alone
    assert drv.run(h, [prompt_input(None)]) == ERR["QUOR3_ERR_INPUT_INVALID"]
    drv.rec.events.clear()
    assert drv.run(h, [prompt_input(b"two")], infer(max_new_tokens=4, keep_history=1)) == 0
    assert drv.rec.tokens == predict_prompt(drv, "two", max_new_tokens=4, history=fresh.history).ids


@pytest.mark.parametrize("template, journaled", [
    ((b"Sys:", None, b"!"), ("Sys:", "null", "!")),
    ((b"", b"", b""), ("", "", "")),
    ((None, None, None), ("null", "null", "null")),
    ((b"<s>", "é".encode(), b" >"), ("<s>", "\\xc3\\xa9", "\\x20>")),
])
def test_chat_template_wraps_the_prompt(drv, lib, sim, template, journaled):
    h = drv.open()
    assert lib.quor3_session_set_chat_template(h, b"old", b"old", b"old") == 0
    assert lib.quor3_session_set_chat_template(h, *template) == 0
    call = sim.calls("quor3_session_set_chat_template")[-1]
    assert (call["system"], call["prefix"], call["postfix"]) == journaled
    assert drv.run(h, [prompt_input(b"hi")]) == 0
    texts = [p.decode() if p is not None else None for p in template]
    want = predict_prompt(drv, "hi", max_new_tokens=8, template=(texts[0], texts[1], texts[2]))
    assert drv.rec.tokens == want.ids
    assert drv.state(h)[0] == len(simgen.tokenize("hi", VOCAB, *texts))


# ---------------------------------------------------------------- journal
def test_journal_holds_every_record_byte_for_byte(drv, lib, ctx, blocks, sim):
    sim.clear()
    p = param(eos=-1)
    h = drv.open(p)
    mem = blocks.new(b"\x05", size=8)
    records = inputs(prompt_input(b"rec"), aux_input(mem, ctypes.pointer(blocks.attr)), t.QUOR3LLMInput())
    inf = infer(max_new_tokens=2, keep_history=1)
    assert lib.quor3_session_run(h, records, 3, ctypes.byref(inf)) == 0
    state = t.QUORGENRunState()
    assert lib.quor3_session_query_state(h, ctypes.byref(state)) == 0

    init = sim.calls("quor3_session_init")[-1]
    assert record_bytes(init["param"]) == bytes(p)
    assert (init["ctx"], init["n_params"], init["logits_name"]) == (hex(ctx), "1", "logits")
    assert int(init["session"], 16) == h
    cb = sim.calls("quor3_session_set_callback")[-1]
    assert record_bytes(cb["callback"]) == bytes(drv.rec.record)
    run = sim.calls("quor3_session_run")[-1]
    assert record_bytes(run["infer"]) == bytes(inf)
    assert [record_bytes(run["in%d" % i]) for i in range(3)] == [bytes(r) for r in records]
    assert "in3" not in run and run["n_inputs"] == "3"
    query = sim.calls("quor3_session_query_state")[-1]
    assert record_bytes(query["state"]) == bytes(t.QUORGENRunState())  # as received
    assert (query["n_prefill_tokens"], query["n_decode_tokens"]) == ("3", "2")
    assert sim.names() == ["quor3_session_init", "quor3_session_set_callback", "quor3_create_mem",
                           "quor3_session_run", "quor3_session_query_state"]


@pytest.mark.parametrize("func, args", [
    ("quor3_session_init", lambda lib, ctx: (ctx, None, 1)),
    ("quor3_session_set_callback", lambda lib, ctx: (None, None)),
    ("quor3_session_run", lambda lib, ctx: (None, None, 2, None)),
    ("quor3_session_query_state", lambda lib, ctx: (None, None)),
])
def test_null_records_are_journaled_as_null(lib, ctx, sim, func, args):
    sim.clear()
    getattr(lib, func)(*args(lib, ctx))
    fields = sim.calls(func)[-1]
    key = {"quor3_session_init": "param", "quor3_session_set_callback": "callback",
           "quor3_session_run": "infer", "quor3_session_query_state": "state"}[func]
    assert fields[key] == "null"


# ---------------------------------------------------------------- long runs and re-entrance
def test_thousands_of_tokens(drv):
    h = drv.open()
    assert drv.run(h, [prompt_input(b"long")], infer(max_new_tokens=5000)) == 0
    want = predict_prompt(drv, "long", max_new_tokens=5000)
    assert len(want.ids) == 5000 and drv.rec.tokens == want.ids
    assert len(drv.rec.events) == 5001
    assert drv.state(h) == (4, 5000)


def test_callbacks_may_call_into_the_library_from_any_thread(drv, lib):
    h = drv.open()
    seen = []

    def other_thread():
        st = t.QUORGENRunState()
        seen.append((lib.quor3_session_query_state(h, ctypes.byref(st)), lib.quor3sim_live_sessions() >= 1))

    def during(state):
        seen.append((lib.quor3_session_query_state(h, ctypes.byref(t.QUORGENRunState())), True))
        worker = threading.Thread(target=other_thread)
        worker.start()
        worker.join(60)
        assert not worker.is_alive()

    drv.rec.during_result = during
    assert drv.run(h, [prompt_input(b"re")], infer(max_new_tokens=3)) == 0
    assert seen == [(0, True)] * 8
    assert drv.rec.tokens == predict_prompt(drv, "re", max_new_tokens=3).ids


def test_session_destroyed_by_a_callback_ends_the_run(drv, lib):
    h = drv.open()

    def during(state):
        if len(drv.rec.events) == 2:
            assert lib.quor3_session_destroy(h) == 0

    drv.rec.during_result = during
    assert drv.run(h, [prompt_input(b"bye")], infer(max_new_tokens=10)) == ERR["QUOR3_ERR_SESSION_INVALID"]
    assert drv.rec.states == [S.QUORGEN_RUN_NORMAL] * 2
    assert CALLS["query_state"](lib, h) == ERR["QUOR3_ERR_SESSION_INVALID"]


def test_callback_record_is_copied(drv, lib, table):
    h = drv.open()
    first = drv.rec
    replaced = Recorder(table)
    first.record.result_callback = replaced.result  # changing the caller's record afterwards
    assert drv.run(h, [prompt_input(b"c")], infer(max_new_tokens=2)) == 0
    assert len(first.events) == 3 and replaced.events == []


# ---------------------------------------------------------------- sample embedding table
def test_embedding_table_file(llm_data, tmp_path):
    assert (llm_data.vocab_size, llm_data.embed_dim) == (256, 16)
    raw = pathlib.Path(llm_data.embed_path).read_bytes()
    values = struct.unpack("<%de" % (256 * 16), raw)
    assert all(values[r * 16 + j] == ((r * 7 + j * 3) % 17 - 8) / 8 for r in range(256) for j in range(16))
    out = subprocess.run([sys.executable, str(HERE.parent / "tools" / "gen_llm.py"), "--out", str(tmp_path)],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert (tmp_path / "embed.bin").read_bytes() == raw
