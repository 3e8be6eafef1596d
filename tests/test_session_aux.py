"""QUOR3Session: auxiliary tensors (creat_Aux, update_aux_tensor, destroy_tensor)."""
import ctypes

import numpy as np
import pytest

from quor3lite.api import quor3_types as T

CACHEABLE = str(int(T.QUOR3MemAllocFlags.QUOR3_FLAG_MEMORY_CACHEABLE))
INPUT_ATTR = str(int(T.QUOR3QueryCmd.QUOR3_QUERY_INPUT_ATTR))


def block(desc, n):
    return ctypes.string_at(desc.mem.contents.virt_addr, n)


def fill(desc, n, byte=0xAB):
    ctypes.memset(desc.mem.contents.virt_addr, byte, n)


@pytest.fixture
def aux(loaded, session, sim):
    """`aux(index, align_size)`: a descriptor made by creat_Aux on the two-input
    model (input 0 float32 on core 0, input 1 uint8 on core 1)."""
    loaded("two_in_one_out")

    def make(index=0, align_size=64):
        desc = session.creat_Aux(T.QUOR3AuxTensorWrapper(index=index, align_size=align_size))
        session.aux_inputs.append(desc)  # given back by the session fixture
        return desc
    return make


def test_creat_aux_queries_the_input_and_allocates_on_its_core(aux, session, sim, log):
    desc = aux(index=1, align_size=300)
    assert isinstance(desc, T.QUOR3AuxTensor) and desc.mem and desc.mem.contents.virt_addr
    assert (desc.attr.contents.index, desc.attr.contents.core_id) == (1, 1)
    (query, create) = sim.calls()
    assert (query[1]["cmd"], query[1]["index"]) == (INPUT_ATTR, "1")
    assert (create[0], create[1]["size"], create[1]["core"], create[1]["flags"]) == (
        "quor3_create_mem", "300", "1", CACHEABLE)
    assert log.errors() == []


def test_creat_aux_goes_on_after_a_failed_query(aux, sim, log):
    sim.program("quor3_query", -1)
    desc = aux(index=0)
    assert desc.mem and desc.attr.contents.index == 0
    assert log.errors() == ["QUOR3 query failed. error code: QUOR3_ERR_FAIL"]


@pytest.mark.parametrize("index, data, expected", [
    (1, np.arange(6, dtype=np.uint8), bytes(range(6))),                                        # same type
    (1, np.array([1, 2, 300], dtype=np.int64), np.array([1, 2, 300]).astype(np.uint8).tobytes()),
    (0, np.array([[1, 2], [3, 4]], dtype=np.int64), np.float32([1, 2, 3, 4]).tobytes()),       # converted
    (0, np.arange(6, dtype=np.float32).reshape(2, 3).T, np.float32([0, 3, 1, 4, 2, 5]).tobytes()),
    (0, np.arange(12, dtype=np.float32)[::-3], np.float32([11, 8, 5, 2]).tobytes()),
    (1, np.zeros((2, 0), np.uint8), b""),
])
def test_update_copies_the_data_in_row_major_order(aux, session, index, data, expected):
    desc = aux(index=index, align_size=64)
    fill(desc, 64)
    assert session.update_aux_tensor(desc, data) is None
    assert block(desc, 64) == expected + b"\xab" * (64 - len(expected))


def test_update_of_a_half_precision_input(loaded, session):
    loaded("quantised_inputs")
    desc = session.creat_Aux(T.QUOR3AuxTensorWrapper(index=1, align_size=64))
    session.aux_inputs.append(desc)
    session.update_aux_tensor(desc, np.array([1, -2, 65504], dtype=np.int64))
    assert block(desc, 6) == np.float16([1, -2, 65504]).tobytes()


@pytest.mark.parametrize("data", [[1, 2, 3], b"\x01\x02", np.float32(1.0)])
def test_update_refuses_what_is_not_an_array(aux, session, data):
    desc = aux()
    fill(desc, 64)
    with pytest.raises(TypeError, match="^aux_data must be a numpy array$"):
        session.update_aux_tensor(desc, data)
    assert block(desc, 64) == b"\xab" * 64


def test_update_refuses_data_longer_than_the_block(aux, session):
    desc = aux(index=1, align_size=16)
    fill(desc, 16)
    session.update_aux_tensor(desc, np.arange(16, dtype=np.uint8))  # exactly the block
    assert block(desc, 16) == bytes(range(16))
    with pytest.raises(ValueError, match="17 bytes does not fit the auxiliary block of 16 bytes"):
        session.update_aux_tensor(desc, np.zeros(17, np.uint8))
    assert block(desc, 16) == bytes(range(16))
    wide = aux(index=0, align_size=16)
    fill(wide, 16)
    with pytest.raises(ValueError, match="20 bytes does not fit"):
        session.update_aux_tensor(wide, np.zeros(5, np.uint8))  # 5 float32 after conversion
    assert block(wide, 16) == b"\xab" * 16


def test_conversion_error_writes_nothing(aux, session):
    desc = aux(index=0)
    fill(desc, 64)
    with pytest.raises(ValueError):
        session.update_aux_tensor(desc, np.array([1, "x"], dtype=object))
    assert block(desc, 64) == b"\xab" * 64


def test_descriptor_without_memory(aux, session, sim, log):
    sim.program("quor3_create_mem", 0)
    desc = aux()
    assert not desc.mem
    with pytest.raises(ValueError, match="NULL pointer access"):
        session.update_aux_tensor(desc, np.zeros(4, np.float32))
    sim.clear()
    assert session.destroy_tensor() == 0
    assert sim.calls("quor3_destroy_mem") == [] and log.errors() == []


def test_destroy_tensor_releases_each_block_once(aux, session, sim):
    assert session.destroy_tensor() == 0 and sim.lines() == []
    descs = [aux(), aux(index=1)]
    addresses = [ctypes.addressof(d.mem.contents) for d in descs]
    sim.clear()
    assert session.destroy_tensor() == 0
    assert [int(c["mem"], 16) for c in sim.calls("quor3_destroy_mem")] == addresses
    assert [bool(d.mem) for d in descs] == [False, False] and all(d.attr for d in descs)
    sim.clear()
    assert session.destroy_tensor() == 0 and sim.lines() == []
    assert session.aux_inputs == descs


@pytest.mark.parametrize("result, returned, logged", [
    (-2, "QUOR3_ERR_TIMEOUT", ["QUOR3 destroy memory failed. error code: QUOR3_ERR_TIMEOUT"]),
    (3, 3, []),
])
def test_destroy_tensor_stops_at_the_first_failure(aux, session, sim, log, result, returned, logged):
    descs = [aux(), aux(), aux()]
    sim.program("quor3_destroy_mem", result, skip=1)
    assert session.destroy_tensor() == returned
    assert [bool(d.mem) for d in descs] == [False, True, True]
    assert log.errors() == logged
    sim.clear()
    assert session.destroy_tensor() == 0  # a later call releases what is left
    assert len(sim.calls("quor3_destroy_mem")) == 2 and not any(d.mem for d in descs)


def test_methods_reach_the_object_own_methods(loaded, runtime, sim):
    from quor3lite.api.quor3_session import QUOR3Session
    seen = []

    class Sub(QUOR3Session):
        def get_input_tensor_attr(self, index):
            seen.append(("attr", index))
            return super().get_input_tensor_attr(index)

        def destroy_mem(self, quor3_tensor_mem):
            seen.append(("destroy_mem",))
            return super().destroy_mem(quor3_tensor_mem)

    loaded("two_in_one_out")
    s = Sub(runtime.lib, runtime.context)
    desc = s.creat_Aux(T.QUOR3AuxTensorWrapper(index=1, align_size=8))
    s.aux_inputs.append(desc)
    assert s.destroy_tensor() == 0
    assert seen == [("attr", 1), ("destroy_mem",)]


# Every descriptor that names a block this session allocated is bounded by it.
@pytest.mark.parametrize("descriptor", [
    lambda s, made: made,                                                  # the one creat_Aux returned
    lambda s, made: s.llm_inputs[1].input_union.aux_input,                 # the copy in the input record
    lambda s, made: T.QUOR3AuxTensor(mem=made.mem, attr=made.attr),        # one the caller filled
    lambda s, made: T.QUOR3AuxTensor(mem=ctypes.pointer(made.mem.contents), attr=made.attr),
])
def test_every_descriptor_of_a_session_block_is_bounded(loaded, session, descriptor):
    loaded("two_in_one_out")
    session.set_llm_inputs("p", None, [T.QUOR3AuxTensorWrapper(1, 16, np.zeros(2, np.uint8))])
    made = session.aux_inputs[0]
    fill(made, 16)
    desc = descriptor(session, made)
    with pytest.raises(ValueError, match="20 bytes does not fit the auxiliary block of 16 bytes"):
        session.update_aux_tensor(desc, np.ones(20, np.float16))
    assert block(made, 16) == b"\xab" * 16
    session.update_aux_tensor(desc, np.arange(16, dtype=np.uint8))
    assert block(made, 16) == bytes(range(16))


def test_a_released_block_refuses_every_descriptor_naming_it(aux, session, sim):
    desc = aux(index=1, align_size=16)
    copy = T.QUOR3AuxTensor(mem=desc.mem, attr=desc.attr)
    assert session.destroy_tensor() == 0
    sim.clear()
    with pytest.raises(ValueError, match="^Auxiliary tensor of input 1 has been released"):
        session.update_aux_tensor(copy, np.zeros(4, np.uint8))
    assert session.destroy_tensor() == 0 and sim.lines() == []


def test_a_failed_release_keeps_the_bound(aux, session, sim):
    desc = aux(index=1, align_size=16)
    sim.program("quor3_destroy_mem", -1)
    assert session.destroy_tensor() != 0
    copy = T.QUOR3AuxTensor(mem=desc.mem, attr=desc.attr)
    with pytest.raises(ValueError, match="does not fit"):
        session.update_aux_tensor(copy, np.zeros(17, np.uint8))


def test_a_block_of_another_session_is_bounded_by_its_own_size(loaded, runtime, session):
    from quor3lite.api.quor3_session import QUOR3Session
    loaded("two_in_one_out")
    other = QUOR3Session(runtime.lib, runtime.context)
    made = other.creat_Aux(T.QUOR3AuxTensorWrapper(index=1, align_size=64))
    try:
        fill(made, 64)
        with pytest.raises(ValueError, match="4194304 bytes does not fit the auxiliary block of 64 bytes"):
            session.update_aux_tensor(made, np.ones(4 << 20, np.uint8))
        assert block(made, 64) == b"\xab" * 64
        session.update_aux_tensor(made, np.arange(8, dtype=np.uint8))
        assert block(made, 64) == bytes(range(8)) + b"\xab" * 56
    finally:
        other.aux_inputs.append(made)
        assert other.destroy_tensor() == 0


class AsParameter:
    """An argument that the declared unsigned 64-bit conversion accepts
    through `_as_parameter_`, and that the type's constructor refuses."""
    _as_parameter_ = 16


@pytest.mark.parametrize("align_size", [AsParameter(), np.uint64(16), True])
def test_creat_aux_bounds_any_size_the_call_accepts(aux, session, sim, align_size):
    desc = aux(index=1, align_size=align_size)
    expected = 16 if align_size is not True else 1
    assert sim.calls("quor3_create_mem")[0]["size"] == str(expected)
    fill(desc, expected)
    with pytest.raises(ValueError, match="does not fit the auxiliary block of {} bytes".format(expected)):
        session.update_aux_tensor(desc, np.zeros(expected + 1, np.uint8))
    session.update_aux_tensor(desc, np.arange(expected, dtype=np.uint8))
    assert block(desc, expected) == bytes(range(expected))


@pytest.mark.parametrize("data, expected", [
    (np.ma.array([1, 2, 3], mask=[0, 1, 0], fill_value=9, dtype=np.uint8), b"\x01\x09\x03"),
    (np.ma.array([[1, 2], [3, 4]], mask=[[1, 0], [0, 1]], fill_value=7, dtype=np.int64), b"\x07\x02\x03\x07"),
    (np.array([5, 6], np.uint8).view(type("Sub", (np.ndarray,), {"tobytes": lambda self, order="C": b"\x2a\x2b"})),
     b"\x2a\x2b"),
])
def test_array_subclasses_give_their_own_bytes(aux, session, data, expected):
    desc = aux(index=1, align_size=16)
    fill(desc, 16)
    session.update_aux_tensor(desc, data)
    assert block(desc, 16) == expected + b"\xab" * (16 - len(expected))
