"""Values that cross into the library as pointers and counts, given as a hostile
caller would: a byte count is the buffer's own, a count goes with the very array
it was built for, a C string holds no NUL, and a C-string field or argument takes
bytes or None only.  Cases that made the library read where it must not run in
a child interpreter, so that a regression fails instead of ending the run."""
import ctypes
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

TESTS = pathlib.Path(__file__).resolve().parent


class Shifty:
    """A count whose __index__ gives the answers in turn, then the last one again."""

    def __init__(self, *answers):
        self.answers = list(answers)

    def __index__(self):
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


class Claims(bytes):
    """Bytes that claim to be far longer than they are."""

    def __len__(self):
        return 1 << 40


class EncodesTo(str):
    """A text whose encoding is whatever it was told to give."""

    def __new__(cls, text, encoded):
        self = super().__new__(cls, text)
        self.encoded = encoded
        return self

    def encode(self, *args):
        return self.encoded


CHILD = """
import ctypes, sys
sys.path.insert(0, {tests!r})
from conftest import Sim
from test_misuse_values import Claims, EncodesTo, Shifty
from quor3lite.api import quor3_types as T
from quor3lite.api.quor3_runtime import QUOR3Runtime
from quor3lite.api.quor3_session import QUOR3Session
sim = Sim(T.LIBQUOR3RT_PATH)
rt = QUOR3Runtime(None)
assert rt.quor_init() == 0
def main(argv):
{body}
try:
    print(main(sys.argv[1:]))
except Exception as e:
    print("{{}}: {{}}".format(type(e).__name__, e))
"""


def in_child(body, *args):
    """The line that `body` (a function body of `argv` that returns it) prints in a
    new interpreter, which must not die on the way."""
    script = CHILD.format(tests=str(TESTS), body=textwrap.indent(textwrap.dedent(body), "    "))
    proc = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          cwd=str(TESTS))
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.strip().splitlines()[-1]


# ------------------------------------------------------------------------ byte counts
LOAD_FROM_DATA = """
model = open(argv[0], "rb").read()
class LongArray(ctypes.c_char * len(model)):
    def __len__(self):
        return 1 << 40
class LongText(str):
    def __len__(self):
        return 1 << 40
class Address(int):
    def __len__(self):
        return 64
data, weights = {args}
try:
    ret = rt.load_model_from_data(data, weights)
except Exception as e:
    return "{{}}: {{}} | {{}}".format(type(e).__name__, e, sim.calls("quor3_load_model_from_data"))
(call,) = sim.calls("quor3_load_model_from_data")
return "{{}} {{}} {{}}".format(ret, call["len"], call["weight_len"])
"""


@pytest.mark.parametrize("args, expected", [
    ("Claims(model), b''", "0 {n} 0"),
    ("model, Claims(b'wts')", "0 {n} 3"),
    ("LongArray.from_buffer_copy(model), b''", "0 {n} 0"),
    ("ctypes.create_string_buffer(model, len(model)), b''", "0 {n} 0"),
    ("LongText('model'), b''", "QUOR3_ERR_MODEL_INVALID 5 0"),
    ("Address(16), b''", "TypeError: quor3_data must be bytes, not Address | []"),
    ("model, Address(16)", "TypeError: weight_data must be bytes, not Address | []"),
], ids=["bytes-claiming-more", "weights-claiming-more", "array-claiming-more", "array", "text-claiming-more",
        "integer-with-a-length", "integer-weights-with-a-length"])
def test_load_model_from_data_hands_over_the_buffers_own_byte_count(models, args, expected):
    path = models / "two_in_one_out.q3m"
    got = in_child(LOAD_FROM_DATA.format(args=args), path)
    assert got == expected.format(n=len(path.read_bytes()))


# ------------------------------------------------------------------------ counts read once
@pytest.mark.parametrize("side, key", [("n_inputs", "n_in"), ("n_outputs", "n_out")])
def test_runtime_run_hands_over_the_count_of_its_array(model_runtime, sim, log, side, key):
    rt = model_runtime("input x dtype=float32 layout=NCHW shape=1,2\n"
                       "output y dtype=float32 layout=NCHW shape=1,2\nop relayout y x\n")
    sim.clear()
    setattr(rt, side, Shifty(1, 2))  # the array is built for 1; a second read would say 2
    try:
        ret = rt.run()
    finally:
        setattr(rt, side, 1)
    (call,) = sim.calls("quor3_run")
    assert (ret, call[key]) == (0, "1")
    assert log.errors() == []


def test_session_run_hands_over_the_count_of_its_array(llm_data):
    # The records and the array are built from the first two reads; a third
    # read would have the library walk one record past the array.
    got = in_child("""
        s = QUOR3Session(rt.lib, rt.context)
        s.set_llm_param({"vocab_size": int(argv[1]), "max_new_tokens": 3})
        s.init()
        s.set_callback(None, argv[0])
        s.set_llm_inputs("Hello", None, n_inputs=Shifty(1, 1, 2))
        sim.clear()
        ret, counts = s.run()
        (call,) = sim.calls("quor3_session_run")
        s.destroy()
        return "{} {} {}".format(ret, call["n_inputs"], len(s.generate_ids))
    """, llm_data.embed_path, llm_data.vocab_size)
    assert got == "0 1 3"


# ------------------------------------------------------------------------ C strings
@pytest.fixture
def both(opened, runtime, models, sim):
    """(runtime, session, model path): an opened session with stored inputs, the
    runtime object under it and a model file; the journal cleared."""
    s = opened()
    s.set_llm_inputs("before", None)
    sim.clear()
    return runtime, s, str(models / "two_in_one_out.q3m")


def stored(s):
    return s.llm_inputs, s.n_inputs, s.llm_param, s.infer_param


def refused(both, sim, call, error, message):
    rt, s, model = both
    before = stored(s)
    with pytest.raises(error) as e:
        call(rt, s, model)
    assert str(e.value) == message
    assert sim.lines() == [] and stored(s) == before


@pytest.mark.parametrize("call", [
    lambda rt, s, m: rt.load_model_from_path(m + "\0.evil", None),
    lambda rt, s, m: rt.load_model_from_path(m.encode() + b"\0.evil", None),
    lambda rt, s, m: rt.load_model_from_path(m, m.encode() + b"\0"),
    lambda rt, s, m: s.set_llm_inputs("Hello\0 world", None),
    lambda rt, s, m: s.set_llm_inputs("Hello", None, name="input\0embeds"),
    lambda rt, s, m: s.set_llm_inputs(None, np.zeros((1, 2, 16), np.float16), name="\0"),
    lambda rt, s, m: s.set_llm_inputs("Hello\0", None, inputs=[]),
    lambda rt, s, m: s.set_chat_template("system\0", "[", "]"),
    lambda rt, s, m: s.set_chat_template("system", "\0", "]"),
    lambda rt, s, m: s.set_chat_template(None, None, "]\0"),
    lambda rt, s, m: s.set_llm_param({"vocab_size": 256, "logits_name": b"logits\0"}),
], ids=["model-path-text", "model-path-bytes", "weight-path", "prompt", "name", "embedding-name",
        "multimodal-prompt", "system-prompt", "prefix", "postfix", "logits-name"])
def test_a_text_with_nul_is_refused_before_the_library(both, sim, call):
    refused(both, sim, call, ValueError, "embedded null byte")


@pytest.mark.parametrize("call, message", [
    (lambda rt, s, m: s.set_llm_param({"logits_name": 12345}), "logits_name must be bytes or None, not int"),
    (lambda rt, s, m: s.set_llm_param({"logits_name": ctypes.c_char_p(b"logits")}),
     "logits_name must be bytes or None, not c_char_p"),
    (lambda rt, s, m: s.set_llm_inputs(EncodesTo("Hello", 12345), None),
     "the encoded prompt must be bytes or None, not int"),
    (lambda rt, s, m: s.set_llm_inputs(EncodesTo("Hello", 12345), None, inputs=[]),
     "the encoded prompt must be bytes or None, not int"),
    (lambda rt, s, m: s.set_llm_inputs("Hello", None, name=EncodesTo("in", 12345)),
     "the encoded name must be bytes or None, not int"),
    (lambda rt, s, m: rt.load_model_from_path(ctypes.create_string_buffer(m.encode()), None),
     "model_path must be a text, bytes or None, not c_char_Array_{}"),
], ids=["logits-name-integer", "logits-name-pointer", "prompt", "multimodal-prompt", "name", "path-array"])
def test_a_c_string_field_takes_bytes_or_none_only(both, sim, call, message):
    refused(both, sim, call, TypeError, message.format(len(both[2]) + 1))


@pytest.mark.parametrize("body, expected", [
    ("return rt.load_model_from_path((ctypes.c_char * 4)(*b'm.q3'), None)",
     "TypeError: model_path must be a text, bytes or None, not c_char_Array_4"),
    ("""
     s = QUOR3Session(rt.lib, rt.context)
     s.set_llm_param({}); s.init()
     sim.clear()
     ret = s.set_chat_template(EncodesTo("system", ctypes.c_char_p(16)), None, None)
     return "{} {}".format(ret, sim.lines())
     """, "TypeError: the encoded system_prompt must be bytes or None, not c_char_p"),
], ids=["path-without-nul", "template-address"])
def test_a_c_string_argument_takes_no_pointer_the_library_would_misread(body, expected):
    assert in_child(body) == expected


def test_kinds_the_declaration_refuses_stay_its_own_errors(runtime, sim):
    with pytest.raises(ctypes.ArgumentError):
        runtime.load_model_from_path(12345, None)
    with pytest.raises(ctypes.ArgumentError):
        runtime.load_model_from_data(bytearray(b"model"), b"")
    assert sim.lines() == []
