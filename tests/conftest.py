"""Shared fixtures: the simulated runtime library's test-control interface,
sample models, captured log lines and runtime objects."""
import ctypes
import logging
import os
import pathlib
import sys

import pytest

from quor3lite.api import quor3_types

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))


# ---------------------------------------------------------------- runtime library control
class Sim:
    """Journal and programmed results of the simulated runtime library.

    The library is loaded from the same path as the bindings load it, so the
    process shares one library state with them."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        lib = self.lib
        lib.quor3sim_journal_enable.argtypes = [ctypes.c_int]
        lib.quor3sim_journal_enable.restype = None
        lib.quor3sim_journal_enable(1)  # off unless switched on; the tests read it
        lib.quor3sim_reset.restype = None
        lib.quor3sim_journal.restype = ctypes.c_char_p
        lib.quor3sim_journal_clear.restype = None
        lib.quor3sim_program.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                         ctypes.c_longlong, ctypes.c_int]
        lib.quor3sim_set_devices.argtypes = [ctypes.c_int]
        lib.quor3sim_set_devices.restype = None
        lib.quor3sim_set_versions.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.quor3sim_set_versions.restype = None
        lib.quor3sim_layout.restype = ctypes.c_char_p

    def reset(self):
        self.lib.quor3sim_reset()

    def clear(self):
        self.lib.quor3sim_journal_clear()

    def lines(self):
        return self.lib.quor3sim_journal().decode().splitlines()

    def calls(self, name=None):
        """Journal entries as (function, {key: value}) pairs, optionally of one function."""
        out = []
        for line in self.lines():
            func, *fields = line.split(" ")
            if name is None or func == name:
                out.append((func, dict(f.split("=", 1) for f in fields)))
        return out if name is None else [fields for _, fields in out]

    def names(self):
        return [func for func, _ in self.calls()]

    def program(self, func, value, count=1, skip=0, perform=False):
        """After `skip` calls of `func`, its next `count` calls return `value`."""
        assert self.lib.quor3sim_program(func.encode(), skip, count, value, int(perform)) == 0

    def set_devices(self, n):
        self.lib.quor3sim_set_devices(n)

    def set_versions(self, api, drv):
        self.lib.quor3sim_set_versions(api, drv)

    def live_blocks(self):
        return self.lib.quor3sim_live_blocks()


@pytest.fixture(scope="session")
def sim_control():
    return Sim(quor3_types.LIBQUOR3RT_PATH)


@pytest.fixture
def sim(sim_control):
    sim_control.reset()
    yield sim_control
    sim_control.reset()


# ---------------------------------------------------------------- alternative library build
def alt_library():
    """Path of the simulated library built with the alternative record layouts.

    A build installs it beside the package only with QUOR3_TEST_LIBS=ON, so
    that no wheel carries it.  Without it the calling test is skipped, or fails
    when QUOR3_TEST_LIBS=ON is set for the test run as well (as the test
    scripts set it for the build and the run)."""
    path = pathlib.Path(quor3_types.__file__).resolve().parent / "_sim_alt" / "libquor3rt_alt.so"
    if not path.exists():
        reason = "{} is missing: build the package with QUOR3_TEST_LIBS=ON".format(path)
        if os.environ.get("QUOR3_TEST_LIBS", "").upper() in ("1", "ON", "TRUE", "YES"):
            pytest.fail(reason)
        pytest.skip(reason)
    return path


# ---------------------------------------------------------------- sample models
@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """Folder of the sample models written by the repository's generator."""
    import gen_models
    out = tmp_path_factory.mktemp("models")
    gen_models.write_models(out)
    return out


# ---------------------------------------------------------------- log lines
@pytest.fixture
def log(caplog):
    """Messages logged through the package logger, as (level, text) pairs."""
    caplog.set_level(logging.DEBUG, logger="quor3lite")

    class Lines:
        def all(self):
            return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "quor3lite"]

        def errors(self):
            return [text for level, text in self.all() if level == "ERROR"]

        def warnings(self):
            return [text for level, text in self.all() if level == "WARNING"]

        def clear(self):
            caplog.clear()

    return Lines()


# ---------------------------------------------------------------- runtime objects
@pytest.fixture
def runtime(sim):
    """A runtime object with a context; released at the end of the test."""
    from quor3lite.api.quor3_runtime import QUOR3Runtime
    rt = QUOR3Runtime(None)
    assert rt.quor_init() == 0
    sim.clear()
    yield rt
    if rt.context:
        rt.destroy()


def model_loader(rt, models, sim):
    """`load(name)`: `rt` with the named sample model loaded and initialised, the journal
    (and the object's own record `seen`, when it keeps one) cleared."""
    def load(name):
        assert rt.load_model_from_path(str(models / (name + ".q3m")), None) == 0
        assert rt.model_init(quor3_types.QUOR3Config()) == 0
        sim.clear()
        getattr(rt, "seen", []).clear()
        return rt
    return load


@pytest.fixture
def loaded(runtime, models, sim):
    """`load(name)` on the `runtime` object."""
    return model_loader(runtime, models, sim)


@pytest.fixture
def loaded_as(sim, models):
    """`loaded_as(cls)`: `load(name)` on a new object of the runtime subclass `cls`, which
    has a context; the objects are released at the end of the test."""
    made = []

    def make(cls):
        rt = cls(None)
        assert rt.quor_init() == 0
        made.append(rt)
        return model_loader(rt, models, sim)

    yield make
    for rt in made:
        if rt.context:
            rt.destroy()


# ================================================================ language-model sessions
# (appended block: session entry points of the simulated library)
def record_bytes(field):
    """The bytes of a record journaled as `key=<hex>` (the field's value), or None for `null`."""
    return None if field == "null" else bytes.fromhex(field)


@pytest.fixture(scope="session")
def llm_data(tmp_path_factory):
    """The sample embedding table written by tools/gen_llm.py: an LLMData
    (embed_path, vocab_size, embed_dim)."""
    import gen_llm
    return gen_llm.write_llm_data(tmp_path_factory.mktemp("llm"))


@pytest.fixture
def embed_dim(sim):
    """`embed_dim(d)`: the width of the embedding rows that sessions ask for and
    accept (default 16); restored after the test."""
    lib = sim.lib
    lib.quor3sim_set_embed_dim.argtypes = [ctypes.c_int]
    lib.quor3sim_set_embed_dim.restype = None
    yield lib.quor3sim_set_embed_dim
    lib.quor3sim_session_reset()


# ================================================================ data paths
# (appended block: runtime objects over host buffers, models written by a test,
#  and the NumPy formulation of the data paths as the oracle)
import numpy as np  # noqa: E402


@pytest.fixture(scope="session")
def formulation():
    """tests/numpy_formulation.py: the data paths written with NumPy, statement by statement."""
    import numpy_formulation
    return numpy_formulation


# Element types that the types module has no tensor type for get codes from 100
# on; the `wide_dtypes` fixture teaches both the binding and the formulation them.
EXTRA_DTYPES = [np.dtype("float64"), np.dtype("uint64")]


def dtype_code(np_dtype):
    for member in quor3_types.QUOR3TensorType:
        if np.dtype(quor3_types.quor_dtype_to_numpy_dtype(member)) == np_dtype:
            return int(member)
    return 100 + EXTRA_DTYPES.index(np_dtype)


@pytest.fixture
def wide_dtypes(monkeypatch, formulation):
    from quor3lite.api import quor3_runtime

    def to_numpy(code):
        if code >= 100:
            return EXTRA_DTYPES[code - 100].type
        return quor3_types.quor_dtype_to_numpy_dtype(code)
    monkeypatch.setattr(quor3_runtime, "quor_dtype_to_numpy_dtype", to_numpy)
    monkeypatch.setattr(formulation, "quor_dtype_to_numpy_dtype", to_numpy)


class HostTensor:
    """A tensor descriptor over a host buffer: what creat_tensor builds, without a library."""

    def __init__(self, shape, dtype="float32", layout="NCHW", strides=None, aligned_size=None,
                 n_elems=None, zero_point=0, scale=0.0, null_address=False, fill=0xA5):
        T = quor3_types
        np_dtype = np.dtype(dtype)
        self.attr = T.QUOR3TensorAttr()
        self.attr.n_dims = len(shape)
        for j, d in enumerate(shape):
            self.attr.shape[j] = d
        strides = list(strides or [])
        self.attr.n_stride = len(strides)
        for j, s in enumerate(strides):
            self.attr.stride[j] = s
        self.attr.dtype = dtype_code(np_dtype)
        self.attr.layout = getattr(T.QUOR3TensorLayout, "QUOR3_TENSOR_" + layout)
        count = 1
        for d in shape:
            count *= d
        self.attr.n_elems = count if n_elems is None else n_elems
        size = self.attr.n_elems * np_dtype.itemsize
        self.attr.aligned_size = size if aligned_size is None else aligned_size
        self.attr.qnt_info.zero_point = zero_point
        self.attr.qnt_info.scale = scale
        self.buffer = ctypes.create_string_buffer(bytes([fill]) * max(self.attr.aligned_size, 1))
        self.mem = T.QUOR3TensorMemory()
        self.mem.virt_addr = None if null_address else ctypes.addressof(self.buffer)
        self.descriptor = T.QUOR3Tensor()
        self.descriptor.mem = ctypes.pointer(self.mem)
        self.descriptor.attr = ctypes.pointer(self.attr)

    def contents(self):
        return self.buffer.raw[:self.attr.aligned_size]

    def write(self, data):
        ctypes.memmove(self.buffer, bytes(data), len(bytes(data)))


@pytest.fixture
def host_runtime():
    """`host_runtime(inputs=[...], outputs=[...])`: a QUOR3Runtime whose tensors are
    HostTensors; its mem_sync records (descriptor index, direction) in `syncs`."""
    from quor3lite.api.quor3_runtime import QUOR3Runtime

    def make(inputs=(), outputs=()):
        rt = QUOR3Runtime.__new__(QUOR3Runtime)
        rt.tensors_in, rt.tensors_out = list(inputs), list(outputs)
        rt.n_inputs, rt.n_outputs = len(rt.tensors_in), len(rt.tensors_out)
        rt.inputs = [t.descriptor for t in rt.tensors_in]
        rt.outputs = [t.descriptor for t in rt.tensors_out]
        rt.syncs = []
        addresses = [ctypes.addressof(t.mem) for t in rt.tensors_in + rt.tensors_out]
        rt.mem_sync = lambda mem, mode: rt.syncs.append(
            (addresses.index(ctypes.addressof(mem.contents)), int(mode))) or 0
        return rt
    return make


@pytest.fixture
def model_runtime(runtime, tmp_path):
    """`model_runtime(body)`: the runtime object with the model of these tensor and op
    lines loaded, initialised and given its tensors."""
    import gen_models

    def load(body):
        path = tmp_path / "model.q3m"
        path.write_text(gen_models.model_text(body))
        assert runtime.load_model_from_path(str(path), None) == 0
        assert runtime.model_init(quor3_types.QUOR3Config()) == 0
        runtime.creat_tensor()
        return runtime
    yield load
    if getattr(runtime, "n_inputs", 0) or getattr(runtime, "n_outputs", 0):
        runtime.destroy_tensor()


# ================================================================ session binding
# (appended block: QUOR3Session objects on the runtime fixtures)
@pytest.fixture
def session(runtime):
    """A QUOR3Session on the runtime object's library and context; destroyed
    (auxiliary memory and session) before the context is given back."""
    from quor3lite.api.quor3_session import QUOR3Session
    s = QUOR3Session(runtime.lib, runtime.context)
    yield s
    s.destroy()


@pytest.fixture
def opened(session, llm_data, sim):
    """`opened(**params)`: the session with its parameters set from `params`
    (vocab_size 256 unless given), opened, and the default callbacks installed
    over the sample embedding table; the journal is cleared."""
    def open_(**params):
        params.setdefault("vocab_size", llm_data.vocab_size)
        session.set_llm_param(params)
        session.init()
        assert session.session
        session.set_callback(None, llm_data.embed_path)
        sim.clear()
        return session
    return open_
