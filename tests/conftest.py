"""Shared fixtures: the simulated runtime library's test-control interface,
sample models, captured log lines and runtime objects."""
import ctypes
import logging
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


@pytest.fixture
def loaded(runtime, models, sim):
    """`load(name)`: the runtime object with the named sample model loaded and initialised."""
    def load(name):
        assert runtime.load_model_from_path(str(models / (name + ".q3m")), None) == 0
        assert runtime.model_init(quor3_types.QUOR3Config()) == 0
        sim.clear()
        return runtime
    return load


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
