"""QUOR3Runtime: descriptors whose blocks were released, copies bounded by the
block the library allocated, byte counts that do not fit any machine size,
short inputs, and releases on one thread while another copies."""
import ctypes
import numpy as np
import pytest

from quor3lite.api import quor3_types as T
from racing import race

RELAYOUT_16 = """\
input x dtype=float32 shape=1,16
output y dtype=float32 shape=1,16
op relayout y x
"""


@pytest.fixture
def made(runtime):
    """`made(body)`: the runtime object with the model of these tensor and op lines
    loaded from memory, initialised and given its tensors."""
    def make(body):
        text = "quor3sim-model 1\n" + body + "end\n"
        assert runtime.load_model_from_data(text.encode(), b"") == 0
        assert runtime.model_init(T.QUOR3Config()) == 0
        runtime.creat_tensor()
        return runtime
    return make


def block_bytes(descriptor, n):
    return ctypes.string_at(descriptor.mem.contents.virt_addr, n)


def fill_input(rt, index, n, byte=0x5A):
    ctypes.memset(rt.inputs[index].mem.contents.virt_addr, byte, n)


def destroy(rt):
    rt.destroy()


def destroy_then_init(rt):
    rt.destroy()
    assert rt.quor_init() == 0


def destroy_input_block(rt):
    assert rt.destroy_mem(rt.inputs[0].mem) == 0


def destroy_output_block(rt):
    assert rt.destroy_mem(rt.outputs[0].mem) == 0


X = [np.ones((1, 16), np.float32)]
INPUT_GONE = "^Input tensor 0 has been released: its memory block was given back to the library"
OUTPUT_GONE = "^Output tensor 0 has been released: its memory block was given back to the library"


# ------------------------------------------------------------------ released descriptors
@pytest.mark.parametrize("release, input_dead, output_dead", [
    (destroy, True, True),
    (destroy_then_init, True, True),
    (destroy_input_block, True, False),
    (destroy_output_block, False, True),
], ids=lambda v: getattr(v, "__name__", None))
def test_a_descriptor_whose_block_was_released_is_dead(made, sim, release, input_dead, output_dead):
    rt = made(RELAYOUT_16)
    blocks = [(ctypes.addressof(d.mem.contents), dead)
              for d, dead in ((rt.inputs[0], input_dead), (rt.outputs[0], output_dead))]
    release(rt)
    sim.clear()
    if input_dead:
        with pytest.raises(ValueError, match=INPUT_GONE + "; nothing was copied"):
            rt.set_input_tensor(X, None)
    else:
        rt.set_input_tensor(X, None)
    if output_dead:
        with pytest.raises(ValueError, match=OUTPUT_GONE + "; nothing was read"):
            rt.get_outputs()
    else:
        assert rt.get_outputs()[0].shape == (1, 16)
    with pytest.raises(ValueError, match="^(Input|Output) tensor 0 has been released.*the run was not started"):
        rt.run()
    assert "quor3_run" not in sim.names()
    # No released block reaches the library again, and every descriptor is emptied.
    sim.clear()
    assert rt.destroy_tensor() == 0
    assert [int(c["mem"], 16) for c in sim.calls("quor3_destroy_mem")] == [a for a, dead in blocks if not dead]
    assert not rt.inputs[0].mem and not rt.outputs[0].mem
    assert rt.release() == 0


def test_release_after_destroy_hands_nothing_to_the_library(made, sim, log):
    rt = made(RELAYOUT_16)
    rt.destroy()
    sim.clear()
    assert rt.release() == 0
    assert sim.lines() == [] and log.errors() == []


def test_a_new_block_at_a_released_address_is_not_the_old_descriptors(made, sim):
    """The library may hand out a released block's record address again: the
    descriptor made with the old block stays dead, and the new block is not
    released through it."""
    rt = made(RELAYOUT_16)
    old = ctypes.addressof(rt.outputs[0].mem.contents)
    assert rt.destroy_mem(rt.outputs[0].mem) == 0
    others = []
    for _ in range(64):
        others.append(rt.create_mem(64, 0, 1))
        if ctypes.addressof(others[-1].contents) == old:
            break
    else:
        pytest.skip("the allocator handed out no released record address again")
    with pytest.raises(ValueError, match=OUTPUT_GONE):
        rt.get_outputs()
    with pytest.raises(ValueError, match="^Output tensor 0 has been released"):
        rt.run()
    sim.clear()
    assert rt.destroy_tensor() == 0
    assert old not in [int(c["mem"], 16) for c in sim.calls("quor3_destroy_mem")]
    assert rt.mem_sync(others[-1], T.QUOR3MemSyncMode.QUOR3_MEMORY_SYNC_TO_DEVICE) == 0
    for mem in others:
        assert rt.destroy_mem(mem) == 0


def test_a_caller_s_own_block_stays_the_caller_s_affair(made):
    """A block the binding never allocated is neither listed nor refused."""
    rt = made(RELAYOUT_16)
    own = ctypes.create_string_buffer(64)
    record = T.QUOR3TensorMemory(virt_addr=ctypes.addressof(own), size=64)
    rt.inputs[0].mem, block = ctypes.pointer(record), rt.inputs[0].mem
    rt.mem_sync = lambda mem, mode: 0
    rt.set_input_tensor([np.arange(16, dtype=np.float32).reshape(1, 16)], None)
    assert own.raw == np.arange(16, dtype=np.float32).tobytes()
    rt.inputs[0].mem = block


OWN_RECORD_AT_RELEASED_ADDRESS = """
import ctypes, sys
import numpy as np
from quor3lite.api import quor3_types as T
from quor3lite.api.quor3_runtime import QUOR3Runtime
rt = QUOR3Runtime("sim"); assert rt.quor_init() == 0
text = b"quor3sim-model 1\\ninput x dtype=float32 shape=1,16\\noutput y dtype=float32 shape=1,16\\nop relayout y x\\nend\\n"
assert rt.load_model_from_data(text, b"") == 0 and rt.model_init(T.QUOR3Config()) == 0
rt.creat_tensor()
attr = rt.inputs[0].attr
make, size = ctypes.create_string_buffer, ctypes.sizeof(T.QUOR3TensorMemory)
for _ in range(50):  # a block of its own (smaller than the data), freed, until a new object takes its record's place
    block = rt.create_mem(16, 0, 1)
    old = ctypes.addressof(block.contents)
    assert {release} == 0
    holder = make(size)  # nothing allocated in between
    if ctypes.addressof(holder) == old:
        break
else:
    print("no reuse"); sys.exit(0)
own = ctypes.create_string_buffer(64)
record = T.QUOR3TensorMemory.from_buffer(holder)
record.virt_addr, record.size = ctypes.addressof(own), 64
rt.inputs[0] = T.QUOR3Tensor(mem=ctypes.pointer(record), attr=attr)
rt.mem_sync = lambda mem, mode: 0
rt.set_input_tensor([np.arange(16, dtype=np.float32).reshape(1, 16)], None)
assert own.raw == np.arange(16, dtype=np.float32).tobytes()
print("written")
"""


@pytest.mark.parametrize("release", [
    "rt.destroy_mem(block)",
    # behind the binding's back: its list still holds the block as live
    "rt.lib.quor3_destroy_mem(rt.context, block)",
], ids=["released", "freed-by-the-library-directly"])
def test_a_caller_s_own_record_at_a_freed_block_s_address_is_the_caller_s(release):
    """The allocator may put a record that an object of the caller's owns where
    a freed block's record was (here: Python's objects from the C allocator,
    which hands a freed size straight back): that record is the caller's, not
    the block, whether the binding released the block or the library was
    asked directly."""
    import os
    import subprocess
    import sys
    env = dict(os.environ, PYTHONMALLOC="malloc")
    done = subprocess.run([sys.executable, "-c", OWN_RECORD_AT_RELEASED_ADDRESS.replace("{release}", release)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    if done.stdout.strip() == "no reuse":
        pytest.skip("the allocator put no record of the caller's at the released address")
    assert done.stdout.strip() == "written"


# ------------------------------------------------------------------ bounded by the block
def test_copies_are_bounded_by_the_size_the_block_was_allocated_with(made, sim):
    """The attribute records are the caller's to change; the blocks are not."""
    rt = made(RELAYOUT_16)
    fill_input(rt, 0, 64)
    rt.inputs[0].attr.contents.aligned_size = 1 << 20
    rt.inputs[0].attr.contents.size = 1 << 18
    with pytest.raises(ValueError, match="^Input tensor 0 has 262144 bytes of data, more than the 64 bytes that its "
                                         "memory block was allocated with; nothing was copied.$"):
        rt.set_input_tensor([np.ones((256, 256), np.float32)], None)
    assert block_bytes(rt.inputs[0], 64) == b"\x5a" * 64
    rt.outputs[0].attr.contents.aligned_size = 1 << 20
    with pytest.raises(ValueError, match="^Output tensor 0 cannot be read: its 1048576 bytes .aligned_size. are more "
                                         "than the 64 bytes that its memory block was allocated with.$"):
        rt.get_outputs()


# ------------------------------------------------------------------ byte counts and short data
@pytest.mark.parametrize("body, data, count, aligned", [
    ("input x dtype=int64 shape=1,16\noutput y dtype=int64 shape=1,16\nop relayout y x\n",
     np.broadcast_to(np.uint8(7), (2 ** 62,)), 2 ** 65, 128),
    ("input x dtype=float32 layout=NC1HWC2 shape=1,1,1,1,16\noutput y dtype=float32 shape=1,16\n",
     np.broadcast_to(np.float32(1), (2 ** 58, 1, 1, 1)), 2 ** 64, 64),
], ids=["cast", "packing"])
def test_byte_counts_beyond_any_machine_size_are_refused(made, body, data, count, aligned):
    rt = made(body)
    fill_input(rt, 0, 64)
    with pytest.raises(ValueError, match="^Input tensor 0 has {} bytes of data, more than the {} bytes .aligned_size. "
                                         "of its memory block; nothing was copied.$".format(count, aligned)):
        rt.set_input_tensor([data], None)
    assert block_bytes(rt.inputs[0], 64) == b"\x5a" * 64


class Sub(np.ndarray):
    """An array type of the caller's own: its data take the NumPy formulation."""


SHORT_BODY = """\
input a dtype=uint8 shape=1,4
input x dtype=float32 layout=NCHW shape=1,1,2,4
output y dtype=float32 layout=NCHW shape=1,1,2,4
op relayout y x
"""


@pytest.mark.parametrize("data, nbytes", [
    (np.ones((1, 1, 1, 4), np.float32), 16),
    (np.ones((1, 1, 1, 4), np.float64), 16),
    (np.ones((1, 1, 1, 4), np.float32).view(Sub), 16),
    (np.ones((1, 1, 2, 2), np.float32), 16),
    (np.ones((1, 1, 0, 4), np.float32), 0),
], ids=["same-type", "cast", "numpy", "narrow", "empty"])
def test_data_shorter_than_the_tensor_is_refused(made, sim, data, nbytes):
    rt = made(SHORT_BODY)
    fill_input(rt, 1, 64)
    sim.clear()
    with pytest.raises(ValueError) as err:
        rt.set_input_tensor([np.arange(4, dtype=np.uint8).reshape(1, 4), data], None)
    assert str(err.value) == ("Input tensor 1 has {} bytes of data, fewer than the 32 bytes (size) of the tensor; "
                              "nothing was copied.".format(nbytes))
    assert block_bytes(rt.inputs[1], 64) == b"\x5a" * 64
    assert block_bytes(rt.inputs[0], 4) == bytes(range(4))
    assert [c["mem"] for c in sim.calls("quor3_mem_sync")] == [hex(ctypes.addressof(rt.inputs[0].mem.contents))]


def test_grouped_data_shorter_than_the_tensor_is_refused(made):
    rt = made("input x dtype=float32 layout=NC1HWC2 shape=1,2,2,2,16\n"
              "output y dtype=float32 shape=1,16\n")
    with pytest.raises(ValueError, match="^Input tensor 0 has 256 bytes of data, fewer than the 512 bytes"):
        rt.set_input_tensor([np.ones((1, 16, 2, 2), np.float32)], None)


# ------------------------------------------------------------------ copies vs releases on threads
BIG = 1 << 20  # float32 values: copies of 4 MiB run without the interpreter lock
BIG_MODEL = ("input x dtype=float32 shape=1,{0}\noutput y dtype=float32 shape=1,{0}\n"
             "op relayout y x\n").format(BIG)


def renew_tensors(rt):
    rt.destroy_tensor()
    rt.creat_tensor()


def renew_context(rt):
    rt.destroy()
    assert rt.quor_init() == 0
    text = "quor3sim-model 1\n" + BIG_MODEL + "end\n"
    assert rt.load_model_from_data(text.encode(), b"") == 0
    assert rt.model_init(T.QUOR3Config()) == 0
    rt.creat_tensor()


def release_blocks_one_by_one(rt):
    for d in rt.inputs + rt.outputs:
        assert rt.destroy_mem(d.mem) == 0
    renew_tensors(rt)


@pytest.mark.parametrize("releaser", [renew_tensors, renew_context, release_blocks_one_by_one],
                         ids=lambda f: f.__name__)
def test_releases_wait_for_the_copies_running_on_their_blocks(made, releaser):
    rt = made(BIG_MODEL)
    data = np.arange(BIG, dtype=np.float32).reshape(1, BIG)

    def copy():
        rt.set_input_tensor([data], None)
        rt.get_outputs()

    failures = race(copy, lambda: releaser(rt), ("has been released", "NULL pointer access"))
    assert failures == []
    # Nothing is left held: the last blocks copy, run and release as usual.
    rt.set_input_tensor([data], None)
    assert rt.run() == 0
    assert np.array_equal(rt.get_outputs()[0], data)
    assert rt.destroy_tensor() == 0
