"""QUOR3Session: auxiliary blocks released with their context or on their own,
copies bounded by the size the block was allocated with, and releases on one
thread while another copies."""
import ctypes
import numpy as np
import pytest

from quor3lite.api import quor3_types as T
from racing import race

MIB = 1 << 20
GONE = "^Auxiliary tensor of input 1 has been released: its memory block was given back to the library"


def wrapper(data, align_size=MIB):
    return T.QUOR3AuxTensorWrapper(index=1, align_size=align_size, aux_data=data)


@pytest.fixture
def with_aux(loaded, opened, sim):
    """An opened session on the two-input model whose inputs carry one
    auxiliary block of 1 MiB for input 1."""
    loaded("two_in_one_out")
    s = opened()
    s.set_llm_inputs("hi", None, [wrapper(np.ones(MIB, np.uint8))])
    assert len(s.aux_inputs) == 1 and s.aux_inputs[0].mem
    sim.clear()
    return s


def release_context(rt, s):
    assert rt.release() == 0


def destroy_context(rt, s):
    assert rt.destroy() == 0


def destroy_block(rt, s):
    assert rt.destroy_mem(s.aux_inputs[0].mem) == 0


@pytest.mark.parametrize("release", [release_context, destroy_context, destroy_block], ids=lambda f: f.__name__)
def test_an_auxiliary_block_released_elsewhere_is_dead(runtime, with_aux, sim, release):
    s = with_aux
    release(runtime, s)
    sim.clear()
    with pytest.raises(ValueError, match=GONE + "; nothing was copied"):
        s.set_llm_inputs("hi", None, [wrapper(np.ones(MIB, np.uint8))])
    with pytest.raises(ValueError, match=GONE):
        s.update_aux_tensor(s.llm_inputs[1].input_union.aux_input, np.ones(4, np.uint8))
    # The records set before the release are refused before the library is called.
    with pytest.raises(ValueError, match="auxiliary inputs refer to released memory"):
        s.run()
    assert s.destroy_tensor() == 0
    assert "quor3_session_run" not in sim.names() and sim.calls("quor3_destroy_mem") == []
    assert not s.aux_inputs[0].mem


class Flipping:
    """A size whose first reading is 64 and every later one 4 MiB."""

    def __init__(self):
        self.reads = 0

    def __index__(self):
        self.reads += 1
        return 64 if self.reads == 1 else 4 * MIB


def test_the_bound_is_the_size_the_library_allocated(loaded, session, sim):
    loaded("two_in_one_out")
    with pytest.raises(ValueError, match="^aux_data of 4194304 bytes does not fit the auxiliary block of 64 bytes$"):
        session.set_llm_inputs("hi", None, [wrapper(np.ones(4 * MIB, np.uint8), align_size=Flipping())])
    assert [c["size"] for c in sim.calls("quor3_create_mem")] == ["64"]


# ------------------------------------------------------------------ copies vs releases on threads
def renew_blocks(rt, s):
    assert s.destroy_tensor() == 0
    s.aux_inputs[:] = [s.creat_Aux(wrapper(None, align_size=4 * MIB))]


def destroy_block_then_renew(rt, s):
    assert rt.destroy_mem(s.aux_inputs[0].mem) == 0
    renew_blocks(rt, s)


@pytest.mark.parametrize("releaser", [renew_blocks, destroy_block_then_renew], ids=lambda f: f.__name__)
def test_releases_wait_for_the_auxiliary_copies(loaded, runtime, session, releaser):
    loaded("two_in_one_out")
    session.aux_inputs.append(session.creat_Aux(wrapper(None, align_size=4 * MIB)))
    data = np.arange(4 * MIB, dtype=np.uint8)
    failures = race(lambda: session.update_aux_tensor(session.aux_inputs[0], data),
                    lambda: releaser(runtime, session), ("has been released", "NULL pointer access"))
    assert failures == []
    desc = session.aux_inputs[0]
    session.update_aux_tensor(desc, data)
    assert ctypes.string_at(desc.mem.contents.virt_addr, 4 * MIB) == data.tobytes()
