"""QUOR3Session: installation of the callbacks, the default result callback and
the default embedding callback."""
import ctypes
import enum
import gc
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

import gen_llm
from conftest import record_bytes
from quor3lite.api import quor3_types as T
from quor3lite.api.quor3_session import QUOR3Session

S = T.LLMCallState
ERR = {v: int(k) for k, v in T.quor3_runtime_api_ret_code.items()}


def userdata(obj):
    """A user-data value for `obj` as the session makes it, with the box that holds it."""
    box = ctypes.py_object(obj)
    return ctypes.cast(ctypes.pointer(box), ctypes.c_void_p).value, box


def unbox(address):
    return ctypes.cast(address, ctypes.POINTER(ctypes.py_object)).contents.value


def result(ids):
    array = (ctypes.c_int32 * max(len(ids), 1))(*ids)
    res = T.QUORGENResult(num_tokens=len(ids))
    res.token_ids = ctypes.cast(array, ctypes.POINTER(ctypes.c_int32))
    return ctypes.pointer(res), array


# ------------------------------------------------------------------------ installation
def test_default_callbacks_are_installed(opened, session, llm_data, sim):
    s = opened()
    s.set_callback(None, llm_data.embed_path)
    rec = s.default_callback
    assert isinstance(rec, T.QUORGENCallback) and s.generate_ids == []
    assert unbox(rec.result_userdata) is s.generate_ids
    table = unbox(rec.embed_userdata)
    assert table.dtype == np.float16 and table.tolist() == gen_llm.embed_table().ravel().tolist()
    assert rec.result_callback and rec.embed_callback and not rec.sampling_callback
    (call,) = sim.calls("quor3_session_set_callback")
    assert record_bytes(call["callback"]) == bytes(rec) and call["session"] == hex(s.session)


class EqualsNone:
    def __eq__(self, other):
        return other is None


class RaisingEquality:
    def __eq__(self, other):
        raise RuntimeError("no comparison")


def test_equality_test_against_none(opened, llm_data, sim):
    s = opened()
    s.set_callback(EqualsNone(), llm_data.embed_path)
    assert s.generate_ids == [] and len(sim.calls("quor3_session_set_callback")) == 1
    with pytest.raises(RuntimeError, match="no comparison"):
        s.set_callback(RaisingEquality(), llm_data.embed_path)


def test_second_installation_starts_a_new_list(opened, llm_data):
    s = opened(max_new_tokens=3)
    s.set_llm_inputs("a", None)
    s.run()
    first = s.generate_ids
    s.set_callback(None, llm_data.embed_path)
    assert s.generate_ids == [] and s.generate_ids is not first and len(first) == 3
    s.run()
    assert len(first) == 3 and len(s.generate_ids) == 3


def test_caller_record_is_handed_over_unread(opened, sim, tmp_path, log):
    s = opened()
    before = (s.generate_ids, s.default_callback)
    seen = []
    rec = T.QUORGENCallback()
    rec.result_callback = T.LLMResultCallback(lambda u, r, st: seen.append(st) or 0)
    s.set_callback(rec, tmp_path / "missing.bin")
    assert (s.generate_ids, s.default_callback) == before
    (call,) = sim.calls("quor3_session_set_callback")
    assert record_bytes(call["callback"]) == bytes(rec) and log.errors() == []


@pytest.mark.parametrize("value, logged", [(1, 1), (-12, "QUOR3_ERR_SESSION_INVALID")])
def test_refused_installation_is_logged(opened, llm_data, sim, log, value, logged):
    s = opened()
    sim.program("quor3_session_set_callback", value)
    assert s.set_callback(None, llm_data.embed_path) is None
    assert log.errors() == ["QUOR3 session set callback failed. error code: {}".format(logged)]


def test_unreadable_table(opened, sim, tmp_path):
    s = opened()
    with pytest.raises(FileNotFoundError):
        s.set_callback(None, str(tmp_path / "missing.bin"))
    assert s.generate_ids == [] and s.default_callback.result_callback and not s.default_callback.embed_callback
    assert sim.lines() == []


@pytest.mark.parametrize("refusal", ["library", "table"])
def test_record_in_use_stays_alive_until_a_new_one_is_accepted(opened, llm_data, sim, tmp_path, refusal):
    s = opened(max_new_tokens=4)
    installed, ids = weakref.ref(s.default_callback), s.generate_ids
    if refusal == "library":
        sim.program("quor3_session_set_callback", ERR["QUOR3_ERR_FAIL"])
        s.set_callback(None, llm_data.embed_path)
    else:
        with pytest.raises(FileNotFoundError):
            s.set_callback(None, str(tmp_path / "missing.bin"))
    gc.collect()
    assert installed() is not None and installed() is not s.default_callback
    s.set_llm_inputs("kept", None)
    assert s.run()[0] == 0 and len(ids) == 4  # through the earlier record
    s.set_callback(None, llm_data.embed_path)
    gc.collect()
    assert installed() is None


def test_callbacks_outlive_every_reference_of_the_caller(runtime, tmp_path):
    import simgen
    s = QUOR3Session(runtime.lib, runtime.context)
    s.set_llm_param({"vocab_size": 256, "max_new_tokens": 50})
    s.init()
    path = str(tmp_path / "table.bin")
    gen_llm.embed_table().tofile(path)
    s.set_callback(None, path)
    s.set_llm_inputs("alive", None)
    del path
    gc.collect()
    [np.zeros(256 * 16, np.float16) for _ in range(20)]  # memory that anything released would give back
    assert s.run()[0] == 0
    ids = simgen.tokenize("alive", 256)
    want = simgen.generate(256, 50, ids, [float(v) for v in gen_llm.embed_table()[ids].ravel()])
    assert s.generate_ids == want.ids
    s.destroy()


def test_subclass_callbacks_are_installed(opened, runtime, llm_data):
    seen = []

    class Sub(QUOR3Session):
        def result_callback(self, userdata, result_ptr, state):
            seen.append(state)
            return super().result_callback(userdata, result_ptr, state)

    s = Sub(runtime.lib, runtime.context)
    s.set_llm_param({"vocab_size": 256, "max_new_tokens": 2})
    s.init()
    s.set_callback(None, llm_data.embed_path)
    s.set_llm_inputs("x", None)
    s.run()
    assert seen == [S.QUORGEN_RUN_NORMAL] * 2 + [S.QUORGEN_RUN_MAX_NEW_TOKEN_REACHED]
    assert len(s.generate_ids) == 2
    s.destroy()


# ------------------------------------------------------------------------ the caller's records
CALLERS_RECORD_RUN = """
import ctypes, gc, sys
sys.path.insert(0, {tests!r})
from conftest import Sim
from quor3lite.api import quor3_types as T
from quor3lite.api.quor3_runtime import QUOR3Runtime
from quor3lite.api.quor3_session import QUOR3Session
S = T.LLMCallState
rt = QUOR3Runtime(None)
assert rt.quor_init() == 0
s = QUOR3Session(rt.lib, rt.context)
s.set_llm_param({{"vocab_size": 256, "max_new_tokens": 3}})
s.init()
seen = []

def record(tag):
    def result(userdata, result_ptr, state):
        seen.append((tag, S(state).name, result_ptr.contents.num_tokens if state == S.QUORGEN_RUN_NORMAL else 0))
        return 0

    def embed(userdata, tokens, num_tokens, buffer, length):
        seen.append((tag, "embed", num_tokens))
        ctypes.memset(buffer, 0, length)  # rows of zeros
        return 0
    return T.QUORGENCallback(result_callback=T.LLMResultCallback(result), embed_callback=T.LLMGetEmbedCallback(embed))

{install}
gc.collect()
# Callback objects of the same kinds, to take the place of any that were released.
decoys = [(T.LLMResultCallback(lambda *a: 0), T.LLMGetEmbedCallback(lambda *a: 0)) for _ in range(64)]
s.set_llm_inputs("x", None)
print(s.run()[0], seen)
s.destroy()
rt.destroy()
"""

REFUSE_NEXT = "Sim(T.LIBQUOR3RT_PATH).program('quor3_session_set_callback', {})\n".format(ERR["QUOR3_ERR_FAIL"])


@pytest.mark.parametrize("install", [
    "s.set_callback(record('kept'), None)",
    "s.set_callback(ctypes.byref(record('kept')), None)",
    "s.set_callback(ctypes.pointer(record('kept')), None)",
    "s.set_callback((T.QUORGENCallback * 1)(record('kept')), None)",
    # the pointer turned to another record after the library took the first one
    "p = ctypes.pointer(record('kept'))\ns.set_callback(p, None)\np.contents = record('later')",
    # a refused record leaves the one the library holds in place
    "s.set_callback(record('kept'), None)\n" + REFUSE_NEXT + "s.set_callback(record('refused'), None)",
    "s.set_callback(record('kept'), None)\n" + REFUSE_NEXT + "s.set_callback(None, {embed!r})",
], ids=["record", "byref", "pointer", "array", "repointed", "refused-caller's", "refused-default"])
def test_the_record_the_library_holds_outlives_the_caller_s_references(llm_data, install):
    import os
    import subprocess
    script = CALLERS_RECORD_RUN.format(tests=os.path.dirname(__file__),
                                       install=install.format(embed=llm_data.embed_path))
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, PYTHONMALLOC="malloc"),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    normal = ("kept", "QUORGEN_RUN_NORMAL", 1)
    assert done.stdout.split(" ", 1) == ["0", "{}\n".format(
        [("kept", "embed", 1), normal, normal, normal, ("kept", "QUORGEN_RUN_MAX_NEW_TOKEN_REACHED", 0)])]


def inline_record():
    return T.QUORGENCallback(result_callback=T.LLMResultCallback(lambda u, r, st: 0))


REFUSED = ("quor3_session_set_callback", ERR["QUOR3_ERR_FAIL"])


@pytest.mark.parametrize("then, released", [
    (lambda s, sim, path: s.set_callback(inline_record(), path), True),
    (lambda s, sim, path: s.set_callback(None, path), True),
    (lambda s, sim, path: s.destroy(), True),
    (lambda s, sim, path: s.set_callback(None, path + ".missing"), False),  # fails before the library is asked
    (lambda s, sim, path: sim.program(*REFUSED) or s.set_callback(inline_record(), path), False),
    (lambda s, sim, path: sim.program(*REFUSED) or s.set_callback(None, path), False),
], ids=["caller's", "default", "destroy", "unreadable-table", "refused-caller's", "refused-default"])
@pytest.mark.parametrize("given", [lambda rec: rec, ctypes.byref, ctypes.pointer], ids=["record", "byref", "pointer"])
def test_a_caller_s_record_is_kept_until_another_is_accepted_or_the_session_goes(opened, sim, llm_data, given, then,
                                                                                 released):
    s = opened()
    before = (s.generate_ids, s.default_callback)
    rec = inline_record()
    kept = weakref.ref(rec)
    s.set_callback(given(rec), None)
    del rec
    gc.collect()
    assert kept() is not None and (s.generate_ids, s.default_callback) == before
    try:
        then(s, sim, llm_data.embed_path)
    except FileNotFoundError:
        pass
    gc.collect()
    assert (kept() is None) == released


def test_a_caller_s_record_goes_with_the_session_object(runtime):
    s = QUOR3Session(runtime.lib, runtime.context)
    s.set_llm_param({"vocab_size": 256})
    s.init()
    rec = inline_record()
    kept, gone = weakref.ref(rec), weakref.ref(s)
    s.set_callback(rec, None)
    del rec
    s.lib.quor3_session_destroy(s.session)  # behind the object's back
    del s
    gc.collect()
    assert gone() is None and kept() is None


# ------------------------------------------------------------------------ result callback
@pytest.fixture
def bare():
    return QUOR3Session.__new__(QUOR3Session)


@pytest.mark.parametrize("state, text", [
    (S.QUORGEN_RUN_ERROR, "Error occurred during inference"),
    (S.QUORGEN_RUN_FINISH, "--------------------Finished--------------------"),
    (S.QUORGEN_RUN_WAITING, "Waiting for UTF-8 encoded character"),
    (S.QUORGEN_RUN_MAX_NEW_TOKEN_REACHED, "--------------Max new token reached-------------"),
    (S.QUORGEN_RUN_STOP, "-----------------------Stop---------------------"),
])
def test_banners(bare, capsys, state, text):
    ids = []
    ud, box = userdata(ids)
    assert bare.result_callback(ud, None, int(state)) == 0
    assert capsys.readouterr().out == "\n\n" + text + "\n"
    assert ids == []


def test_normal_results_are_appended(bare, capsys):
    ids = [1]
    ud, box = userdata(ids)
    ptr, arr = result([3, 4, 5])
    assert bare.result_callback(userdata=ud, result_ptr=ptr, state=S.QUORGEN_RUN_NORMAL) == 0
    ptr0, arr0 = result([])
    bare.result_callback(ud, ptr0, 0)
    assert ids == [1, 3, 4, 5] and capsys.readouterr().out == ""
    assert bare.result_callback(ud, ptr, 99) == 0 and ids == [1, 3, 4, 5]


class OtherStates(enum.IntEnum):
    QUORGEN_RUN_NORMAL = 10
    QUORGEN_RUN_WAITING = 11
    QUORGEN_RUN_FINISH = 12
    QUORGEN_RUN_ERROR = 13
    QUORGEN_RUN_MAX_NEW_TOKEN_REACHED = 14
    QUORGEN_RUN_STOP = 15


class PlainStates:
    QUORGEN_RUN_NORMAL, QUORGEN_RUN_WAITING, QUORGEN_RUN_FINISH = 20, 21, 22
    QUORGEN_RUN_ERROR, QUORGEN_RUN_MAX_NEW_TOKEN_REACHED, QUORGEN_RUN_STOP = 23, 24, 25


def test_states_are_read_from_the_module_at_each_call(bare, monkeypatch, capsys):
    from quor3lite.api import quor3_session
    ud, box = userdata([])
    finished = "\n\n--------------------Finished--------------------\n"
    for states in (OtherStates, PlainStates):
        monkeypatch.setattr(quor3_session, "LLMCallState", states)
        bare.result_callback(ud, None, int(S.QUORGEN_RUN_FINISH))
        assert capsys.readouterr().out == ""
        bare.result_callback(ud, None, states.QUORGEN_RUN_FINISH)
        assert capsys.readouterr().out == finished
    monkeypatch.setattr(PlainStates, "QUORGEN_RUN_FINISH", 99)  # a plain namespace may change between calls
    bare.result_callback(ud, None, 99)
    assert capsys.readouterr().out == finished
    monkeypatch.undo()
    bare.result_callback(ud, None, int(S.QUORGEN_RUN_FINISH))
    assert capsys.readouterr().out == finished


FINISH = "QUORGEN_RUN_FINISH"
FINISHED = "\n\n--------------------Finished--------------------\n"


def plain_class(bases=(), meta=type):
    """A fresh plain class of states (its own members only when it has no bases)."""
    members = {} if bases else {name: value for name, value in vars(PlainStates).items() if name.isupper()}
    return meta("States", bases or (object,), members)


def reassign(cls, module, monkeypatch):
    setattr(cls, FINISH, 99)


def reassign_on_base(cls, module, monkeypatch):
    setattr(cls.__mro__[1], FINISH, 99)


def property_on_metaclass(cls, module, monkeypatch):
    setattr(type(cls), FINISH, property(lambda c: 99))


def new_global(cls, module, monkeypatch):
    monkeypatch.setattr(module, "LLMCallState", type("Other", (PlainStates,), {FINISH: 99}))


def removed(cls, module, monkeypatch):
    delattr(cls, FINISH)


@pytest.mark.parametrize("make, change, answer", [
    pytest.param(plain_class, reassign, 99, id="member-reassigned"),
    pytest.param(lambda: plain_class((plain_class(),)), reassign_on_base, 99, id="member-reassigned-on-a-base"),
    pytest.param(lambda: plain_class((plain_class(),)), reassign, 99, id="member-shadowed-over-its-base"),
    pytest.param(lambda: plain_class(meta=type("Meta", (type,), {})), property_on_metaclass, 99,
                 id="metaclass-gains-a-property"),
    pytest.param(plain_class, new_global, 99, id="new-module-global"),
    pytest.param(lambda: enum.IntEnum("Enumerated", {n: v for n, v in vars(PlainStates).items() if n.isupper()}),
                 new_global, 99, id="new-module-global-over-an-enum"),
    pytest.param(plain_class, removed, AttributeError, id="member-removed"),
])
def test_a_change_of_the_states_counts_from_the_next_token(bare, monkeypatch, capsys, make, change, answer):
    from quor3lite.api import quor3_session
    ud, box = userdata([])
    cls = make()
    monkeypatch.setattr(quor3_session, "LLMCallState", cls)
    for _ in range(2):  # the second call meets the states kept from the first
        bare.result_callback(ud, None, 22)
        assert capsys.readouterr().out == FINISHED
    change(cls, quor3_session, monkeypatch)
    if answer is AttributeError:
        with pytest.raises(AttributeError, match=FINISH):
            bare.result_callback(ud, None, 22)
        return
    bare.result_callback(ud, None, 22)
    assert capsys.readouterr().out == ""
    bare.result_callback(ud, None, answer)
    assert capsys.readouterr().out == FINISHED


class Counting:
    """A member that the class computes at each read: 31, 32, ..."""

    def __init__(self):
        self.reads = 0

    def __get__(self, obj, owner):
        self.reads += 1
        return 30 + self.reads


def test_a_member_that_is_a_descriptor_is_read_at_every_call(bare, monkeypatch, capsys):
    from quor3lite.api import quor3_session
    member = Counting()
    monkeypatch.setattr(quor3_session, "LLMCallState", type("States", (PlainStates,), {FINISH: member}))
    ud, box = userdata([])
    for call, state in enumerate([31, 32, 32, 34], 1):
        bare.result_callback(ud, None, state)
        assert member.reads == call
        assert capsys.readouterr().out == ("" if call == 3 else FINISHED)


def test_ids_are_appended_in_one_step(bare):
    class Steps(list):
        def extend(self, values):
            self.steps = getattr(self, "steps", []) + [list(values)]
            super().extend(values)

    for ids in ([7], [8, 9, 10]):
        target = Steps()
        ud, box = userdata(target)
        ptr, arr = result(ids)
        bare.result_callback(ud, ptr, S.QUORGEN_RUN_NORMAL)
        assert target.steps == [ids] and target == ids


# Records and id arrays whose integers are not the machine's own kind are
# read as the facility reads them (ids of another byte order are the same
# ids).  Run in a process of its own: a count read in the wrong byte order
# sends the reader far past the array.
SWAPPED_IDS = """
import ctypes, sys
import numpy as np
from quor3lite.api import quor3_types as T
from quor3lite.api.quor3_session import QUOR3Session
SWAPPED = ctypes.c_int32.__ctype_be__ if sys.byteorder == "little" else ctypes.c_int32.__ctype_le__

class SwappedResult(ctypes.Structure):
    _fields_ = [("token_ids", ctypes.POINTER(SWAPPED)), ("num_tokens", SWAPPED)]

def userdata(obj):
    box = ctypes.py_object(obj)
    return ctypes.cast(ctypes.pointer(box), ctypes.c_void_p).value, box

s = QUOR3Session.__new__(QUOR3Session)
ids = []
ud, box = userdata(ids)
array = (SWAPPED * 3)(3, 256, -2)
s.result_callback(ud, ctypes.pointer(SwappedResult(ctypes.cast(array, ctypes.POINTER(SWAPPED)), 3)),
                  T.LLMCallState.QUORGEN_RUN_NORMAL)
s.vocab_size = 10
table = np.arange(40, dtype=np.float16)
ud, box = userdata(table)
out = (ctypes.c_uint8 * 16)()
ret = s.embed_callback(ud, ctypes.cast((SWAPPED * 2)(3, 1), ctypes.POINTER(SWAPPED)), 2, ctypes.addressof(out), 16)
print(ids, ret, bytes(out) == table.reshape(10, 4)[[3, 1]].tobytes())
"""


def test_ids_of_another_byte_order_are_read_as_the_facility_reads_them():
    done = subprocess.run([sys.executable, "-c", SWAPPED_IDS], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n")[-2] == "[3, 256, -2] 0 True"


@pytest.mark.parametrize("has_userdata, state", [
    (False, S.QUORGEN_RUN_FINISH),
    (True, S.QUORGEN_RUN_NORMAL),  # with a null result
])
def test_null_values_raise_and_never_crash(bare, has_userdata, state):
    ud, box = userdata([]) if has_userdata else (None, None)
    with pytest.raises(ValueError, match="NULL pointer access"):
        bare.result_callback(ud, ctypes.POINTER(T.QUORGENResult)(), state)


def test_null_token_array_with_tokens(bare):
    ids = []
    ud, box = userdata(ids)
    res = T.QUORGENResult(num_tokens=2)
    with pytest.raises(ValueError, match="NULL pointer access"):
        bare.result_callback(ud, ctypes.pointer(res), S.QUORGEN_RUN_NORMAL)
    assert ids == []


def test_callback_arguments_bind_as_a_method(bare):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'state'"):
        bare.result_callback(None, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'status'"):
        bare.result_callback(None, None, status=0)
    with pytest.raises(TypeError, match="multiple values for argument 'userdata'"):
        bare.result_callback(None, None, 0, userdata=None)


# ------------------------------------------------------------------------ embedding callback
def formulation(table, vocab_size, ids, num_tokens, length):
    """The embedding answer written with NumPy, step by step: (result, buffer bytes)."""
    rows = table.reshape(vocab_size, -1)
    if length != num_tokens * rows.shape[1] * np.dtype(np.float16).itemsize:
        return -1, None
    return 0, rows[list(ids[:num_tokens])].ravel().tobytes()


@pytest.fixture
def embedder():
    """`embedder(table, vocab_size)`: calls the default embedding callback on a
    session object with that vocabulary, returning (result, buffer bytes)."""
    def make(table, vocab_size):
        s = QUOR3Session.__new__(QUOR3Session)
        s.vocab_size = vocab_size
        ud, box = userdata(table)

        def call(ids, num_tokens=None, length=None, size=None, buffer=True, tokens=True):
            num_tokens = len(ids) if num_tokens is None else num_tokens
            dim = table.size // vocab_size if vocab_size else 0
            length = num_tokens * dim * 2 if length is None else length
            size = length if size is None else size
            buf = (ctypes.c_uint8 * (size + 8))(*([0xEE] * (size + 8)))
            id_array = (ctypes.c_int32 * max(len(ids), 1))(*ids)
            ids_ptr = ctypes.cast(id_array, ctypes.POINTER(ctypes.c_int32)) if tokens else \
                ctypes.POINTER(ctypes.c_int32)()
            assert box.value is table  # the box lives as long as this function
            ret = s.embed_callback(ud, ids_ptr, num_tokens, ctypes.addressof(buf) if buffer else None, length)
            assert bytes(buf)[size:] == b"\xee" * 8
            return ret, bytes(buf)[:size]
        return call
    return make


@pytest.fixture
def table():
    return np.arange(10 * 4, dtype=np.float16) / 8


@pytest.mark.parametrize("ids", [[5, 5, 2], [0], [9, -1, -10], list(range(10)) * 3])
def test_rows_are_written_in_request_order(embedder, table, ids):
    assert embedder(table, 10)(ids) == formulation(table, 10, ids, len(ids), len(ids) * 8)


def test_wide_rows_match_the_formulation(embedder):
    rng = np.random.default_rng(5)
    big = rng.standard_normal(64 * 4096).astype(np.float16)
    ids = rng.integers(-64, 64, 512).tolist()
    assert embedder(big, 64)(ids) == formulation(big, 64, ids, 512, 512 * 4096 * 2)


@pytest.mark.parametrize("length", [3 * 8 - 1, 3 * 8 + 1, 0])
def test_wrong_length_is_refused(embedder, table, capsys, length):
    assert embedder(table, 10)([1, 2, 3], length=length, size=24) == (-1, b"\xee" * 24)
    assert capsys.readouterr().out == \
        "invalid embded path buffer, please confirm that embed.bin is of float16 type.\n"


def test_wrong_length_is_answered_before_null_pointers_are_followed(embedder, table, capsys):
    assert embedder(table, 10)([1], length=3, size=0, buffer=False, tokens=False)[0] == -1


def test_no_tokens(embedder, table):
    assert embedder(table, 10)([], num_tokens=0) == (0, b"")
    with pytest.raises(ValueError, match="NULL pointer access"):
        embedder(table, 10)([], num_tokens=0, buffer=False)


@pytest.mark.parametrize("vocab_size, ids, error, message", [
    (10, [1, 10], IndexError, "index 10 is out of bounds for axis 0 with size 10"),
    (10, [-11], IndexError, "index -11 is out of bounds for axis 0 with size 10"),
    (0, [1], ValueError, r"cannot reshape array of size 40 into shape \(0,newaxis\)"),
    (3, [1], ValueError, r"cannot reshape array of size 40 into shape \(3,newaxis\)"),
])
def test_bad_requests_raise_numpy_errors_before_writing(embedder, table, vocab_size, ids, error, message):
    with pytest.raises(error, match=message):
        embedder(table, vocab_size)(ids, length=len(ids) * 8)


@pytest.mark.parametrize("buffer, tokens", [(False, True), (True, False)])
def test_null_buffer_or_ids_raise(embedder, table, buffer, tokens):
    with pytest.raises(ValueError, match="NULL pointer access"):
        embedder(table, 10)([1, 2], buffer=buffer, tokens=tokens)


@pytest.mark.parametrize("stored", [
    np.arange(40, dtype=np.float16)[::-1],                       # not contiguous
    np.arange(40, dtype=np.float16).astype(">f2"),               # other byte order
    np.arange(40, dtype=np.float32),                             # other element type
])
def test_other_tables_follow_the_numpy_formulation(embedder, stored):
    call = embedder(stored, 10)
    if stored.dtype == np.float32:
        ret, data = call([3, 1], length=16, size=16)
        rows = stored.reshape(10, -1)[[3, 1]].ravel()
        assert data == np.frombuffer(data, np.float16).tobytes()
        assert np.frombuffer(data, np.float16).tolist() == rows.astype(np.float16).tolist()
    else:
        assert call([3, 1]) == formulation(stored.astype(np.float16), 10, [3, 1], 2, 16)


# ------------------------------------------------------------------------ exceptions in a run
class Failing(QUOR3Session):
    """Raises `error` from the callback `where` at its `at`-th call in a run (from 1)."""
    where, at, error = "result_callback", 1, None

    def result_callback(self, userdata, result_ptr, state):
        self._tick("result_callback")
        return super().result_callback(userdata, result_ptr, state)

    def embed_callback(self, *args):
        self._tick("embed_callback")
        return super().embed_callback(*args)

    def _tick(self, name):
        self.calls = getattr(self, "calls", 0) + (name == self.where)
        if name == self.where and self.calls >= self.at:
            raise self.error(self.calls)


@pytest.fixture
def failing(runtime, llm_data):
    """`failing(where, at, error)`: a Failing session with the default callbacks, a
    prompt and 6 new tokens; destroyed at the end."""
    made = []

    def make(where, at, error):
        s = Failing(runtime.lib, runtime.context)
        s.where, s.at, s.error = where, at, error
        s.set_llm_param({"vocab_size": 256, "max_new_tokens": 6})
        s.init()
        s.set_callback(None, llm_data.embed_path)
        s.set_llm_inputs("ab", None)
        made.append(s)
        return s
    yield make
    for s in made:
        s.destroy()


@pytest.fixture
def unraisable(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    return reported


@pytest.mark.parametrize("where, at, error, state", [
    ("embed_callback", 1, KeyboardInterrupt, "error"),
    ("embed_callback", 1, RuntimeError, "error"),
    ("result_callback", 3, KeyboardInterrupt, "max_new_tokens"),   # the library goes on to the end
    ("result_callback", 1, LookupError, "max_new_tokens"),
], ids=["embed-interrupt", "embed-error", "result-interrupt", "result-error"])
def test_the_first_exception_in_a_callback_is_raised_by_run(failing, sim, unraisable, capsys, where, at, error,
                                                            state):
    s = failing(where, at, error)
    sim.clear()
    with pytest.raises(error) as raised:
        s.run()
    assert raised.value.args == (at,)
    (call,) = sim.calls("quor3_session_run")
    assert call["state"] == state
    if where == "embed_callback":
        assert (call["embed_answer"], call["ret"]) == ("-1", str(ERR["QUOR3_ERR_FAIL"]))
        assert "Error occurred during inference" in capsys.readouterr().out
    # Later failures of the same run are reported, not raised; the ids before the first one are kept.
    assert [r.exc_value.args for r in unraisable] == [(n,) for n in range(at + 1, s.calls + 1)]
    assert len(s.generate_ids) == (at - 1 if where == "result_callback" else 0)
    s.at = 10**6
    unraisable.clear()
    assert s.run()[0] == 0 and unraisable == []  # the session goes on


def test_an_error_of_the_default_result_callback_is_raised_by_run(opened, sim, unraisable, monkeypatch):
    """The library calls the class's own result callback straight through the
    record's entry; what it raises still ends up raised by run()."""
    from quor3lite.api import quor3_session
    s = opened(max_new_tokens=2)
    s.set_llm_inputs("x", None)
    monkeypatch.setattr(quor3_session, "LLMCallState", type("NoStates", (), {}))
    with pytest.raises(AttributeError, match="QUORGEN_RUN_ERROR"):
        s.run()
    assert [r.exc_value.args for r in unraisable] and s.generate_ids == []  # the later calls are reported
    monkeypatch.undo()
    unraisable.clear()
    assert s.run()[0] == 0 and unraisable == [] and len(s.generate_ids) == 2


def small_table(s, path):
    """A table of 64 rows: the prompt's ids lie outside it."""
    np.zeros(64 * 16, np.float16).tofile(str(path))
    s.set_callback(None, str(path))
    s.vocab_size = 64


@pytest.mark.parametrize("break_it, error, message", [
    (lambda s, path: setattr(s, "vocab_size", 0), ValueError, "cannot reshape array"),
    (lambda s, path: delattr(s, "vocab_size"), AttributeError, "vocab_size"),
    (small_table, IndexError, "index 120 is out of bounds for axis 0 with size 64"),
], ids=["no-vocabulary", "no-attribute", "id-outside-the-table"])
def test_a_bad_table_or_id_fails_the_run_with_its_error(opened, sim, unraisable, tmp_path, break_it, error,
                                                        message):
    s = opened(max_new_tokens=2)
    break_it(s, tmp_path / "small.bin")
    sim.clear()
    s.set_llm_inputs("x", None)
    with pytest.raises(error, match=message):
        s.run()
    assert unraisable == [] and s.generate_ids == []
    (call,) = sim.calls("quor3_session_run")
    assert (call["embed_answer"], call["state"]) == ("-1", "error")


@pytest.mark.parametrize("answer", [None, "0", 0.0])
def test_an_answer_that_is_no_integer_fails_the_run(runtime, llm_data, sim, answer):
    class Answers(QUOR3Session):
        def embed_callback(self, *args):
            super().embed_callback(*args)
            return answer

    s = Answers(runtime.lib, runtime.context)
    s.set_llm_param({"vocab_size": 256, "max_new_tokens": 2})
    s.init()
    s.set_callback(None, llm_data.embed_path)
    s.set_llm_inputs("x", None)
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        s.run()
    assert sim.calls("quor3_session_run")[-1]["embed_answer"] == "-1"
    s.destroy()


def test_a_failure_outside_a_run_is_reported(opened, unraisable):
    s = opened()
    s.vocab_size = 0
    ids = (ctypes.c_int32 * 1)(3)
    buf = (ctypes.c_uint16 * 16)()
    entry = s.default_callback.embed_callback
    assert entry(s.default_callback.embed_userdata, ids, 1, ctypes.addressof(buf), 32) == -1
    assert [type(r.exc_value) for r in unraisable] == [ValueError]


def test_records_installed_on_another_session_report_to_the_run_that_called_them(opened, runtime, llm_data,
                                                                                  unraisable):
    donor = Failing(runtime.lib, runtime.context)
    donor.where, donor.at, donor.error = "result_callback", 2, RuntimeError
    donor.set_llm_param({"vocab_size": 256})
    donor.set_callback(None, llm_data.embed_path)  # no session of its own: the library refuses the handle
    s = opened(max_new_tokens=3)
    s.set_callback(donor.default_callback, llm_data.embed_path)
    s.set_llm_inputs("x", None)
    with pytest.raises(RuntimeError) as raised:
        s.run()
    assert raised.value.args == (2,) and len(donor.generate_ids) == 1
    assert [r.exc_value.args for r in unraisable] == [(3,), (4,)]  # the third token and the final call


# ------------------------------------------------------------------------ records replaced during a run
def replace_with(how, llm_data):
    """What a callback does to the session's callback record during a run."""
    def default(s):
        s.set_callback(None, llm_data.embed_path)

    def callers(s):
        rec = T.QUORGENCallback()
        rec.result_callback = T.LLMResultCallback(lambda u, r, st: 0)
        s.set_callback(rec, llm_data.embed_path)
        s.callers_record = rec  # the caller keeps its own record alive

    def from_thread(s):
        t = threading.Thread(target=default, args=(s,))
        t.start()
        t.join()
    return {"default": default, "caller's": callers, "thread": from_thread}[how]


@pytest.mark.parametrize("how", ["default", "caller's", "thread"])
@pytest.mark.parametrize("where", ["result_callback", "embed_callback"])
def test_a_record_replaced_during_a_run_lives_until_the_run_returns(runtime, llm_data, sim, unraisable, how,
                                                                    where):
    replace = replace_with(how, llm_data)

    class Replacing(QUOR3Session):
        def result_callback(self, userdata, result_ptr, state):
            if where == "result_callback":
                self.replace_now()
            return super().result_callback(userdata, result_ptr, state)

        def embed_callback(self, *args):
            if where == "embed_callback":
                self.replace_now()
            return super().embed_callback(*args)

        def replace_now(self):
            replace(self)
            gc.collect()
            [np.zeros(4096, np.float16) for _ in range(20)]  # memory that anything released would give back

    s = Replacing(runtime.lib, runtime.context)
    s.set_llm_param({"vocab_size": 256, "max_new_tokens": 5})
    s.init()
    s.set_callback(None, llm_data.embed_path)
    first, first_ids = weakref.ref(s.default_callback), s.generate_ids
    s.set_llm_inputs("swap", None)
    assert s.run()[0] == 0 and unraisable == []
    assert len(first_ids) == 5  # every token reached the record the run began with
    gc.collect()
    assert (first() is None) == (how != "caller's")  # and no longer than that
    s.destroy()


def test_records_replaced_from_another_thread_while_runs_go_on(opened, llm_data, unraisable):
    s = opened(max_new_tokens=20)
    s.set_llm_inputs("busy", None)
    stop = threading.Event()

    def replace():
        while not stop.is_set():
            s.set_callback(None, llm_data.embed_path)
            gc.collect(0)

    t = threading.Thread(target=replace)
    t.start()
    try:
        results = [s.run()[0] for _ in range(40)]
    finally:
        stop.set()
        t.join()
    assert results == [0] * 40 and unraisable == []
