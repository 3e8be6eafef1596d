"""QUOR3Runtime: memory blocks and tensor descriptors."""
import ctypes

import pytest

from quor3lite.api import quor3_types
from quor3lite.api.quor3_runtime import QUOR3Runtime

T = quor3_types
CACHEABLE = str(int(T.QUOR3MemAllocFlags.QUOR3_FLAG_MEMORY_CACHEABLE))


def block_address(mem):
    return hex(ctypes.cast(mem, ctypes.c_void_p).value)


# ------------------------------------------------------------------------ memory primitives
def test_create_sync_destroy_mem(runtime, sim, log):
    mem = runtime.create_mem(4096, 0, T.QUOR3MemAllocFlags.QUOR3_FLAG_MEMORY_CACHEABLE)
    assert mem and isinstance(mem, ctypes.POINTER(T.QUOR3TensorMemory))
    assert mem.contents.virt_addr
    (call,) = sim.calls("quor3_create_mem")
    assert (call["size"], call["core"], call["flags"]) == ("4096", "0", CACHEABLE)
    assert runtime.mem_sync(mem, T.QUOR3MemSyncMode.QUOR3_MEMORY_SYNC_TO_DEVICE) == 0
    assert runtime.destroy_mem(mem) == 0
    assert [c["mem"] for c in sim.calls("quor3_destroy_mem")] == [block_address(mem)]
    assert log.errors() == []


def test_null_allocation_is_returned_unlogged(runtime, sim, log):
    sim.program("quor3_create_mem", 0)
    mem = runtime.create_mem(64, 0, 1)
    assert not mem
    with pytest.raises(ValueError):
        mem.contents
    assert log.errors() == []


@pytest.mark.parametrize("result", [-1, 0, 5])
def test_mem_sync_result_is_handed_back_unjudged(runtime, sim, log, result):
    mem = runtime.create_mem(64, 0, 1)
    sim.program("quor3_mem_sync", result)
    assert runtime.mem_sync(mem, 2) == result
    assert log.errors() == []
    runtime.destroy_mem(mem)


@pytest.mark.parametrize("result, returned, logged", [
    (-2, "QUOR3_ERR_TIMEOUT", ["QUOR3 destroy memory failed. error code: QUOR3_ERR_TIMEOUT"]),
    (-40, -40, ["QUOR3 destroy memory failed. error code: -40"]),
    (3, 3, []),
])
def test_destroy_mem_result(runtime, sim, log, result, returned, logged):
    mem = runtime.create_mem(64, 0, 1)
    sim.program("quor3_destroy_mem", result, perform=True)
    assert runtime.destroy_mem(mem) == returned
    assert log.errors() == logged


def test_a_released_block_is_not_handed_to_the_library_again(runtime, sim, log):
    mem = runtime.create_mem(64, 0, 1)
    assert runtime.destroy_mem(mem) == 0
    sim.clear()
    for call in (lambda: runtime.destroy_mem(mem), lambda: runtime.mem_sync(mem, 1)):
        with pytest.raises(ValueError, match="^The memory block at 0x[0-9a-f]+ has been released"):
            call()
    assert sim.lines() == [] and log.errors() == []


def test_a_block_the_library_kept_stays_usable(runtime, sim):
    mem = runtime.create_mem(64, 0, 1)
    sim.program("quor3_destroy_mem", -11)
    assert runtime.destroy_mem(mem) == "QUOR3_ERR_MEM_INVALID"
    assert runtime.mem_sync(mem, 1) == 0
    assert runtime.destroy_mem(mem) == 0


def test_core_id_refused_by_the_declaration(runtime, sim):
    with pytest.raises(ctypes.ArgumentError):
        runtime.create_mem(64, "core0", 1)
    assert sim.calls("quor3_create_mem") == []


# ------------------------------------------------------------------------ descriptors
class Recording(QUOR3Runtime):
    def __init__(self, target):
        self.seen = []
        super().__init__(target)

    def create_mem(self, size, core_id, flags):
        self.seen.append(("create_mem", size, core_id, flags))
        return super().create_mem(size, core_id, flags)

    def destroy_mem(self, quor3_tensor_mem):
        self.seen.append(("destroy_mem",))
        return super().destroy_mem(quor3_tensor_mem)


@pytest.fixture
def model(loaded_as):
    return loaded_as(Recording)


def test_creat_tensor_builds_in_order(model, sim):
    rt = model("two_in_one_out")
    assert rt.creat_tensor() is None
    calls = sim.calls()
    assert [(f, c.get("cmd"), c.get("index")) for f, c in calls] == [
        ("quor3_query", str(int(T.QUOR3QueryCmd.QUOR3_QUERY_IN_OUT_NUM)), None),
        ("quor3_query", str(int(T.QUOR3QueryCmd.QUOR3_QUERY_INPUT_ATTR)), "0"),
        ("quor3_create_mem", None, None),
        ("quor3_query", str(int(T.QUOR3QueryCmd.QUOR3_QUERY_INPUT_ATTR)), "1"),
        ("quor3_create_mem", None, None),
        ("quor3_query", str(int(T.QUOR3QueryCmd.QUOR3_QUERY_OUTPUT_ATTR)), "0"),
        ("quor3_create_mem", None, None),
    ]
    assert (rt.n_inputs, rt.n_outputs, len(rt.inputs), len(rt.outputs)) == (2, 1, 2, 1)
    for desc, call in zip(rt.inputs + rt.outputs, sim.calls("quor3_create_mem")):
        attr = desc.attr.contents
        assert (call["size"], call["core"], call["flags"]) == (str(attr.aligned_size), str(attr.core_id),
                                                               CACHEABLE)
        assert block_address(desc.mem) == call["mem"]
    # The sample model's inputs differ in core and block size.
    assert rt.inputs[0].attr.contents.core_id != rt.inputs[1].attr.contents.core_id
    rt.release()


def test_descriptors_keep_their_records_alive(model):
    rt = model("two_in_one_out")
    rt.creat_tensor()
    expected = bytes(rt.get_input_tensor_attr(1))
    import gc
    gc.collect()
    assert bytes(rt.inputs[1].attr.contents) == expected
    rt.inputs[0].attr.contents.core_id = 99
    assert rt.inputs[1].attr.contents.core_id != 99
    rt.release()


def test_destroy_tensor_releases_inputs_then_outputs_once(model, sim):
    rt = model("two_in_one_out")
    rt.creat_tensor()
    created = [c["mem"] for c in sim.calls("quor3_create_mem")]
    sim.clear()
    assert rt.destroy_tensor() == 0
    assert [c["mem"] for c in sim.calls("quor3_destroy_mem")] == created
    assert all(not d.mem and not d.attr for d in rt.inputs + rt.outputs)
    sim.clear()
    assert rt.destroy_tensor() == 0  # released state: nothing more
    assert sim.calls() == []
    assert rt.release() == 0 and sim.names() == ["quor3_destroy"]


def test_failed_first_release_still_offers_every_block(model, sim, log):
    rt = model("two_in_one_out")
    rt.creat_tensor()
    sim.clear()
    sim.program("quor3_destroy_mem", -1, perform=True)
    assert rt.destroy_tensor() == 0
    assert len(sim.calls("quor3_destroy_mem")) == 3
    assert log.errors() == ["QUOR3 destroy memory failed. error code: QUOR3_ERR_FAIL"]
    assert sim.live_blocks() == 0


def test_last_release_failure_is_the_result(model, sim, tmp_path):
    path = tmp_path / "inputs_only.q3m"
    path.write_text("quor3sim-model 1\ninput a dtype=float32 layout=NCHW shape=1,1,2,2\n"
                    "input b dtype=uint8 layout=NCHW shape=1,1,2,2\nend\n")
    rt = model("two_in_one_out")
    assert rt.load_model_from_path(str(path), None) == 0
    rt.creat_tensor()
    assert (rt.n_inputs, rt.n_outputs) == (2, 0)
    sim.program("quor3_destroy_mem", -2, skip=rt.n_inputs - 1, perform=True)
    assert rt.destroy_tensor() == "QUOR3_ERR_TIMEOUT"


def test_failed_release_in_the_middle_of_the_walk(model, sim, log):
    rt = model("three_outputs")
    rt.creat_tensor()
    sim.program("quor3_destroy_mem", -11, skip=rt.n_inputs + 1, perform=True)
    assert rt.destroy_tensor() == 0
    assert log.errors() == ["QUOR3 destroy memory failed. error code: QUOR3_ERR_MEM_INVALID"]
    assert len(sim.calls("quor3_destroy_mem")) == rt.n_inputs + 3


def test_null_allocation_is_stored_and_never_released(model, sim):
    rt = model("two_in_one_out")
    sim.program("quor3_create_mem", 0, skip=1)
    rt.creat_tensor()
    assert rt.inputs[0].mem and not rt.inputs[1].mem and rt.inputs[1].attr
    sim.clear()
    rt.destroy_tensor()
    assert len(sim.calls("quor3_destroy_mem")) == 2
    assert not rt.inputs[1].attr


def test_all_allocations_failed_release_nothing(model, sim):
    rt = model("two_in_one_out")
    sim.program("quor3_create_mem", 0, count=3)
    rt.creat_tensor()
    sim.clear()
    assert rt.destroy_tensor() == 0 and sim.calls() == []


def test_creat_inputs_alone_changes_nothing(model, sim):
    rt = model("two_in_one_out")
    assert rt.creat_inputs(0) == [] and sim.calls() == []
    descs = rt.creat_inputs(2)
    assert len(descs) == 2 and not hasattr(rt, "n_inputs")
    assert [s[0] for s in rt.seen] == ["create_mem", "create_mem"]
    for d in descs:
        rt.destroy_mem(d.mem)


def test_creat_inputs_rejects_non_integers(model):
    with pytest.raises(TypeError):
        model("two_in_one_out").creat_inputs(1.5)


def test_model_without_inputs(model, sim):
    rt = model("no_inputs")
    rt.creat_tensor()
    assert rt.n_inputs == 0 and rt.inputs == [] and rt.n_outputs >= 1
    sim.clear()
    assert rt.destroy_tensor() == 0  # called directly, it frees the output blocks
    assert len(sim.calls("quor3_destroy_mem")) == rt.n_outputs


def test_release_skips_tensors_of_a_model_without_inputs(model, sim):
    rt = model("no_inputs")
    rt.creat_tensor()
    sim.clear()
    assert rt.release() == 0
    assert sim.names() == ["quor3_destroy"]
    assert all(d.mem for d in rt.outputs)  # the blocks went back with the context


def test_destroy_tensor_before_creat_tensor(model):
    with pytest.raises(AttributeError, match="n_inputs"):
        model("two_in_one_out").destroy_tensor()


@pytest.mark.parametrize("counts, error, text", [
    (1, TypeError, "cannot unpack non-iterable int object"),
    ((1,), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ((1, 0, 0), ValueError, r"too many values to unpack \(expected 2\)"),
])
def test_creat_tensor_unpacks_the_counts(model, counts, error, text):
    rt = model("two_in_one_out")
    rt.get_io_num = lambda: counts
    with pytest.raises(error, match=text):
        rt.creat_tensor()
    assert not hasattr(rt, "n_inputs")
