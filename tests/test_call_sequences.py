"""Call sequences in any order and with any values: a runtime object and a
session on its context, driven by Hypothesis's stateful testing.  Whatever the
order, every call returns or raises an ordinary Python exception; the process
never crashes, and under the sanitizers nothing is read or written out of
bounds or after release."""
import atexit
import ctypes
import pathlib
import shutil
import tempfile

import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, precondition, rule

import gen_llm
import gen_models
from quor3lite.api import quor3_types as T
from quor3lite.api.quor3_runtime import QUOR3Runtime
from quor3lite.api.quor3_session import QUOR3Session

# Small sample models: together they cover several inputs, channel-grouped
# inputs, quantised inputs, several outputs and none at all.
MODEL_NAMES = ["two_in_one_out", "nc1hwc2_in", "three_outputs", "no_inputs", "quantised_inputs"]
MODEL_TEXTS = {name: gen_models.model_text(gen_models.MODELS[name]).encode() for name in MODEL_NAMES}
FILES = pathlib.Path(tempfile.mkdtemp(prefix="quor3-sequences-"))
atexit.register(shutil.rmtree, FILES, True)
MODEL_PATHS = {}
for _name, _text in MODEL_TEXTS.items():
    MODEL_PATHS[_name] = FILES / (_name + ".q3m")
    MODEL_PATHS[_name].write_bytes(_text)
EMBED_PATH = gen_llm.write_llm_data(FILES).embed_path

SHAPES = [(1, 3, 4, 4), (1, 4, 4, 3), (1, 1, 4, 4, 16), (1, 2, 2, 2), (1, 2, 3, 3), (1, 1, 2, 4), (16,), (2, 3),
          (1, 3, 4, 5), ()]
DTYPES = [np.float32, np.float16, np.uint8, np.int8, np.int64, np.float64, np.bool_]


def arrays():
    plain = st.builds(lambda shape, dtype, value: np.full(shape, value).astype(dtype),
                      st.sampled_from(SHAPES), st.sampled_from(DTYPES), st.integers(-3, 300))
    # Views that NumPy does not hold in one run of memory, and zero-stride views
    # whose byte counts overflow any size.
    views = st.sampled_from([
        np.arange(96, dtype=np.float32).reshape(1, 4, 4, 6)[..., ::2].transpose(0, 3, 1, 2),
        np.broadcast_to(np.float32(1), (1, 3, 4, 4)),
        np.broadcast_to(np.uint8(7), (2 ** 62,)),
        np.broadcast_to(np.float32(1), (2 ** 58, 1, 1, 1)),
    ])
    return st.one_of(plain, views, st.just(None), st.just("text"))


FORMATS = st.one_of(st.none(), st.lists(st.sampled_from([None, "nchw", "nhwc", "NCHW", "bad", 3]), max_size=3))
# Mostly auxiliary inputs that fit their blocks, some that do not, a few that are wrong.
AUX = st.one_of(
    st.builds(T.QUOR3AuxTensorWrapper, st.integers(0, 1), st.sampled_from([64, 300, 4096]),
              st.builds(lambda n, dtype: np.ones(n, dtype), st.integers(0, 80), st.sampled_from([np.uint8, np.float32]))),
    st.builds(T.QUOR3AuxTensorWrapper, st.integers(-1, 2), st.sampled_from([0, 1, 16, 64, 300, 4096]),
              st.one_of(st.builds(lambda n, dtype: np.ones(n, dtype), st.integers(0, 2000),
                                  st.sampled_from([np.uint8, np.float32, np.int64])),
                        st.just(None))))


class CallSequences(RuleBasedStateMachine):
    """One runtime object and at most one session on its context at a time."""

    def __init__(self):
        super().__init__()
        self.rt = QUOR3Runtime(None)
        self.session = None
        # Every context and session handle made, for the teardown: a second
        # quor_init or init replaces the handle without releasing the first.
        self.contexts, self.sessions = set(), set()

    def call(self, fn, *args, **kwargs):
        """Calls `fn`; an exception is an allowed outcome, as long as it is an
        ordinary one (an error of the binding's own machinery is not)."""
        try:
            fn(*args, **kwargs)
        except SystemError:
            raise
        except Exception:  # noqa: BLE001 - any ordinary exception is an allowed outcome
            pass

    @initialize(device=st.sampled_from([None, 0, 7]), name=st.sampled_from(MODEL_NAMES),
                depth=st.integers(0, 4))
    def start(self, device, name, depth):
        """Sequences start at several depths: a context, a model, its tensors, a session."""
        self.quor_init(device)
        steps = [lambda: self.load_model_from_path(name), self.model_init, self.creat_tensor,
                 lambda: self.new_session(4, True) or self.session_init()]
        for step in steps[:depth]:
            step()

    # -------------------------------------------------------------- runtime
    @rule(device=st.sampled_from([None, 0]))
    def quor_init(self, device):
        self.call(self.rt.quor_init, device)
        self.contexts.add(getattr(self.rt, "context", None))

    @rule(name=st.sampled_from(MODEL_NAMES))
    def load_model_from_path(self, name):
        self.call(self.rt.load_model_from_path, str(MODEL_PATHS[name]), None)

    @rule(name=st.sampled_from(MODEL_NAMES), cut=st.integers(0, 400), weight=st.sampled_from([b"", b"w", None]))
    def load_model_from_data(self, name, cut, weight):
        text = MODEL_TEXTS[name]
        self.call(self.rt.load_model_from_data, text if cut >= len(text) else text[:cut], weight)

    @rule()
    def model_init(self):
        self.call(self.rt.model_init, T.QUOR3Config())

    @rule()
    def creat_tensor(self):
        self.call(self.rt.creat_tensor)

    @rule(data=st.lists(arrays(), max_size=3), formats=FORMATS)
    def set_input_tensor(self, data, formats):
        self.call(self.rt.set_input_tensor, data, formats)

    @rule()
    def run(self):
        self.call(self.rt.run)

    @rule()
    def get_outputs(self):
        self.call(self.rt.get_outputs)

    @rule(which=st.sampled_from(["inputs", "outputs", "aux"]), index=st.integers(0, 2))
    def destroy_mem(self, which, index):
        owner = self.session if which == "aux" else self.rt
        descriptors = getattr(owner, "aux_inputs" if which == "aux" else which, None) or []
        if index < len(descriptors):
            self.call(self.rt.destroy_mem, descriptors[index].mem)

    @rule()
    def destroy_tensor(self):
        self.call(self.rt.destroy_tensor)

    @rule()
    def destroy(self):
        self.call(self.rt.destroy)

    @rule()
    def release(self):
        self.call(self.rt.release)

    # -------------------------------------------------------------- session
    @rule(max_new_tokens=st.integers(0, 6), callbacks=st.booleans())
    def new_session(self, max_new_tokens, callbacks):
        self.end_session()
        self.session = QUOR3Session(self.rt.lib, getattr(self.rt, "context", None))
        self.call(self.session.set_llm_param, {"vocab_size": 256, "max_new_tokens": max_new_tokens})
        if callbacks:
            self.call(self.session.set_callback, None, EMBED_PATH)

    @precondition(lambda self: self.session is not None)
    @rule()
    def session_init(self):
        self.call(self.session.init)
        self.sessions.add(self.session.session)

    @precondition(lambda self: self.session is not None)
    @rule(prompt=st.sampled_from(["hello", "", "é"]), aux=st.lists(AUX, max_size=3))
    def set_llm_inputs(self, prompt, aux):
        self.call(self.session.set_llm_inputs, prompt, None, inputs=aux)

    @precondition(lambda self: self.session is not None)
    @rule(max_new_tokens=st.sampled_from([None, 0, 3]))
    def session_run(self, max_new_tokens):
        self.call(self.session.run, max_new_tokens=max_new_tokens)

    @precondition(lambda self: self.session is not None)
    @rule()
    def session_destroy_tensor(self):
        self.call(self.session.destroy_tensor)

    @precondition(lambda self: self.session is not None)
    @rule()
    def session_destroy(self):
        self.call(self.session.destroy)

    def end_session(self):
        if self.session is not None:
            self.call(self.session.destroy)
            self.session = None

    def teardown(self):
        self.end_session()
        self.call(self.rt.release)
        lib = self.rt.lib
        for handle in self.sessions - {None}:
            lib.quor3_session_destroy(ctypes.c_void_p(handle))
        for handle in self.contexts - {None}:
            lib.quor3_destroy(handle)


CallSequences.TestCase.settings = settings(
    max_examples=200, stateful_step_count=40, deadline=None, database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
TestCallSequences = CallSequences.TestCase
