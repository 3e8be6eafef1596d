"""run and get_outputs: the inference call, dequantisation, widening, the NC1HWC2
unpacking, and whole inferences through the simulated library."""
import ctypes
import warnings

import numpy as np
import pytest

from conftest import HostTensor
from quor3lite.api import quor3_types
from quor3lite.api.quor3_types import QUOR3MemSyncMode

FROM_DEVICE = int(QUOR3MemSyncMode.QUOR3_MEMORY_SYNC_FROM_DEVICE)


def grouped_output(shape, plane, dtype="int8", **kw):
    c2 = shape[4] if len(shape) > 4 else 1
    strides = [0, plane * c2, 0, c2, 1]
    count = shape[0] * shape[1] * plane * c2
    return HostTensor(shape, dtype=dtype, layout="NC1HWC2", strides=strides, n_elems=count, **kw)


def filled(tensor, values):
    tensor.write(np.asarray(values).tobytes())
    return tensor


def outcome(fn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            out = fn()
        except Exception as exc:  # noqa: BLE001 - the comparison is the point
            return ("raises", type(exc), str(exc))
    return ("returns", [(a.dtype, a.shape, a.strides, a.flags.writeable, a.tobytes()) for a in out],
            [(w.category, str(w.message)) for w in caught])


# ------------------------------------------------------------------ worked examples
def test_int8_is_dequantised_in_single_precision(host_runtime):
    rt = host_runtime(outputs=[filled(HostTensor([2], dtype="int8", zero_point=3, scale=0.5),
                                      np.array([5, -1], np.int8))])
    (out,) = rt.get_outputs()
    assert out.dtype == np.float32 and out.tolist() == [1.0, -2.0]
    assert rt.syncs == [(0, FROM_DEVICE)]


@pytest.mark.parametrize("dtype, values, expected_dtype", [
    ("float16", np.array([1.5, -0.0, 65504, 6e-8], np.float16), np.float32),
    ("float32", np.array([1.5, -2.25], np.float32), np.float32),
    ("uint8", np.array([200, 7], np.uint8), np.uint8),      # zero_point and scale not applied
])
def test_other_types_keep_their_values(host_runtime, dtype, values, expected_dtype):
    rt = host_runtime(outputs=[filled(HostTensor([1, values.size], dtype=dtype, zero_point=9, scale=3.0),
                                      values)])
    (out,) = rt.get_outputs()
    assert out.dtype == expected_dtype and out.shape == (1, values.size)
    assert out.tolist() == [values.astype(expected_dtype).tolist()]


def test_an_unconverted_output_is_read_only_and_not_the_block(host_runtime):
    tensor = filled(HostTensor([2, 2]), np.arange(4, dtype=np.float32))
    (out,) = host_runtime(outputs=[tensor]).get_outputs()
    assert not out.flags.writeable
    tensor.write(np.zeros(4, np.float32).tobytes())
    assert out.ravel().tolist() == [0.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize("plane, element, address", [
    (4, (0, 5, 1, 0), 25),    # no padding slots
    (6, (0, 5, 1, 0), 33),    # slots 4 and 5 of each plane dropped
])
def test_grouped_elements_come_from_their_memory_index(host_runtime, plane, element, address):
    tensor = filled(grouped_output([1, 2, 2, 2, 4], plane, dtype="float32"),
                    np.arange(2 * plane * 4, dtype=np.float32))
    (out,) = host_runtime(outputs=[tensor]).get_outputs()
    assert out.shape == (1, 8, 2, 2) and out.flags.writeable
    assert out[element] == address


@pytest.mark.parametrize("strides", [[16, 8, 4], [64, 16, 8, 0, 1]])
def test_grouped_plane_is_the_pixel_count_without_usable_strides(host_runtime, strides):
    tensor = HostTensor([1, 2, 2, 2, 2], dtype="float32", layout="NC1HWC2", strides=strides)
    filled(tensor, np.arange(16, dtype=np.float32))
    (out,) = host_runtime(outputs=[tensor]).get_outputs()
    assert out[0, 3].ravel().tolist() == [9.0, 11.0, 13.0, 15.0]


def test_grouped_three_entry_shape(host_runtime):
    tensor = filled(HostTensor([1, 4, 8], dtype="uint8", layout="NC1HWC2"), np.arange(32, dtype=np.uint8))
    (out,) = host_runtime(outputs=[tensor]).get_outputs()
    assert out.shape == (1, 4, 8, 1)


def test_int8_grouped_output_is_dequantised_padding_channels_included(host_runtime):
    q = np.arange(-8, 8, dtype=np.int8)
    tensor = filled(grouped_output([1, 1, 2, 2, 4], 4, zero_point=-1, scale=0.25), q)
    (out,) = host_runtime(outputs=[tensor]).get_outputs()
    np.testing.assert_array_equal(out[0], ((q.astype(np.float32) + 1) * 0.25).reshape(4, 4).T.reshape(4, 2, 2))


def test_calls_read_the_blocks_afresh_and_ignore_trailing_bytes(host_runtime):
    tensor = filled(HostTensor([2], aligned_size=64), np.array([1, 2], np.float32))
    rt = host_runtime(outputs=[tensor])
    first, second = rt.get_outputs()[0], rt.get_outputs()[0]
    assert first is not second and first.tolist() == second.tolist() == [1.0, 2.0]


def test_no_outputs(host_runtime):
    rt = host_runtime()
    assert rt.get_outputs() == [] and rt.syncs == []


# ------------------------------------------------------------------ failures
def test_a_null_block_address_is_refused_after_the_sync(host_runtime):
    rt = host_runtime(outputs=[HostTensor([2]), HostTensor([2], null_address=True)])
    with pytest.raises(ValueError) as err:
        rt.get_outputs()
    assert str(err.value) == ("Output tensor 1 cannot be read: the host address (virt_addr) of its "
                              "memory block is null.")
    assert rt.syncs == [(0, FROM_DEVICE), (1, FROM_DEVICE)]


@pytest.mark.parametrize("make", [
    lambda: HostTensor([4], aligned_size=8),                                   # frombuffer too short
    lambda: HostTensor([3], n_elems=4),                                        # reshape mismatch
    lambda: HostTensor([6], layout="NC1HWC2"),                                 # shape of one entry
    lambda: HostTensor([1, 2, 3, 3, 4], layout="NC1HWC2", strides=[0, 16, 0, 4], n_elems=72),  # plane < h*w
    lambda: HostTensor([1, 2, 2, 2, 4], layout="NC1HWC2", strides=[0, 24, 0, 4], n_elems=40),  # count
])
def test_bad_records_fail_as_in_the_formulation(host_runtime, formulation, make):
    ours, theirs = host_runtime(outputs=[make()]), host_runtime(outputs=[make()])
    assert outcome(ours.get_outputs) == outcome(lambda: formulation.get_outputs(theirs))


def test_a_descriptor_without_memory_fails_in_the_facility(host_runtime):
    tensor = HostTensor([2])
    tensor.descriptor.mem = None
    with pytest.raises(ValueError, match="NULL pointer access"):
        host_runtime(outputs=[tensor]).get_outputs()


# ------------------------------------------------------------------ against the formulation
RECORDS = [
    # (shape, dtype, layout, plane or None, zero_point, scale)
    ([1, 4, 7, 5, 16], "int8", "NC1HWC2", 40, 3, 0.05),
    ([2, 3, 3, 3, 8], "int8", "NC1HWC2", 9, -128, 1e-3),
    ([1, 2, 5, 5, 4], "float16", "NC1HWC2", 32, 0, 0.0),
    ([1, 3, 4, 6, 2], "uint8", "NC1HWC2", 24, 0, 0.0),
    ([1, 2, 3, 3, 8], "int32", "NC1HWC2", 11, 0, 0.0),
    ([1, 1, 4, 4, 16], "float32", "NC1HWC2", 20, 0, 0.0),   # one group: NumPy gives a view
    ([1, 5, 2, 2, 1], "int8", "NC1HWC2", 4, 1, 0.5),          # one lane: a view as well
    ([3, 17, 5], "int8", "NCHW", None, -7, 0.1),
    ([1000], "float16", "UNDEFINED", None, 0, 0.0),
    ([4, 9], "bool", "NHWC", None, 0, 0.0),
    ([2, 3, 4], "int64", "NCHW", None, 0, 0.0),
    ([64], "int8", "NCHW", None, 0, 1e38),                    # results overflow: NumPy's warning
    ([64], "int8", "NCHW", None, 0, 1e-44),                   # subnormal results
    ([64], "int8", "NCHW", None, 2 ** 30 + 1, 0.5),           # a zero point beyond single precision
]


@pytest.mark.parametrize("record", RECORDS, ids=lambda r: "-".join(map(str, r[:3])))
def test_same_arrays_as_the_formulation(host_runtime, formulation, record):
    shape, dtype, layout, plane, zero_point, scale = record
    rng = np.random.default_rng(len(shape) * 31 + len(dtype))

    def make():
        if plane is None:
            tensor = HostTensor(shape, dtype=dtype, layout=layout, zero_point=zero_point, scale=scale,
                                aligned_size=None)
        else:
            tensor = grouped_output(shape, plane, dtype=dtype, zero_point=zero_point, scale=scale)
        raw = rng.integers(0, 256, tensor.attr.aligned_size, dtype=np.uint8)
        if dtype == "float16" and np.prod(shape) > 20:
            raw[:20] = np.array([0x7c00, 0xfc00, 0x0001, 0x8001, 0x03ff, 0x7bff, 0x8000, 0x3c00, 0, 1],
                                np.uint16).view(np.uint8)
        tensor.write(raw.tobytes())
        return tensor
    ours = host_runtime(outputs=[make()])
    theirs = host_runtime(outputs=[make()])
    theirs.tensors_out[0].write(ours.tensors_out[0].contents())
    assert outcome(ours.get_outputs) == outcome(lambda: formulation.get_outputs(theirs))


@pytest.mark.parametrize("nan", [0x7e00, 0x7c01, 0xfe00])
def test_half_nans_are_converted_as_numpy_converts_them(host_runtime, formulation, nan):
    values = np.array([1.0, 2.0, 3.0], np.float16).view(np.uint16).tolist() + [nan]
    ours = host_runtime(outputs=[filled(HostTensor([4], dtype="float16"), np.array(values, np.uint16))])
    theirs = host_runtime(outputs=[filled(HostTensor([4], dtype="float16"), np.array(values, np.uint16))])
    assert outcome(ours.get_outputs) == outcome(lambda: formulation.get_outputs(theirs))


@pytest.mark.parametrize("position", [0, 7, 8, 15, 16, 991, 999])
def test_half_nans_anywhere_in_a_long_output(host_runtime, formulation, position):
    values = np.linspace(-3, 3, 1000).astype(np.float16).view(np.uint16).copy()
    values[position] = 0x7e01
    ours = host_runtime(outputs=[filled(HostTensor([1000], dtype="float16"), values)])
    theirs = host_runtime(outputs=[filled(HostTensor([1000], dtype="float16"), values)])
    assert outcome(ours.get_outputs) == outcome(lambda: formulation.get_outputs(theirs))


def test_every_half_widens_as_numpy_widens_it(host_runtime):
    halves = np.arange(65536, dtype=np.uint32).astype(np.uint16)
    finite = halves[(halves & 0x7fff) <= 0x7c00]
    (out,) = host_runtime(outputs=[filled(HostTensor([finite.size], dtype="float16"), finite)]).get_outputs()
    assert out.tobytes() == finite.view(np.float16).astype(np.float32).tobytes()


# ------------------------------------------------------------------ run
def test_run_passes_copies_of_the_descriptors(model_runtime, sim):
    rt = model_runtime("input x dtype=float32 layout=NCHW shape=1,2,2,2\n"
                       "output y dtype=float32 layout=NCHW shape=1,2,2,2\nop relayout y x\n")
    sim.clear()
    assert rt.run() == 0
    (call,) = sim.calls("quor3_run")
    assert call["n_in"] == "1" and call["n_out"] == "1"
    assert int(call["in0.mem"], 16) == ctypes.addressof(rt.inputs[0].mem.contents)
    assert int(call["out0.mem"], 16) == ctypes.addressof(rt.outputs[0].mem.contents)


@pytest.mark.parametrize("value, expected", [(-1, "QUOR3_ERR_FAIL"), (-77, -77)])
def test_a_failed_run_is_looked_up_and_logged(model_runtime, sim, log, value, expected):
    rt = model_runtime("output y dtype=float32 layout=NCHW shape=2\nop fill y 1\n")
    sim.program("quor3_run", value)
    assert rt.run() == expected
    assert log.errors() == ["QUOR3 run failed. error code: {}".format(expected)]


def test_a_model_without_inputs_runs_with_an_empty_array(model_runtime, sim):
    rt = model_runtime("output c dtype=float32 layout=UNDEFINED shape=2,3\nop fill c 1.5\n")
    assert rt.run() == 0
    (out,) = rt.get_outputs()
    assert out.tolist() == [[1.5] * 3] * 2


MODEL_1_1 = ("input x dtype=float32 layout=NCHW shape=1,2,2,2\n"
             "output y dtype=float32 layout=NCHW shape=1,2,2,2\nop relayout y x\n")


@pytest.mark.parametrize("side", ["inputs", "outputs"])
@pytest.mark.parametrize("records", [
    None,                                               # not iterable
    3,
    lambda rt, side: getattr(rt, side) * 2,             # more descriptors than the count
    lambda rt, side: [ctypes.c_int(1)],                 # not a descriptor
])
def test_run_builds_the_arrays_as_the_star_call_does(model_runtime, sim, side, records):
    """`(QUOR3Tensor * self.n_inputs)(*self.inputs)`, the same for the outputs:
    what that raises, in the interpreter's words, and the library not called."""
    rt = model_runtime(MODEL_1_1)
    kept = getattr(rt, side)
    value = records(rt, side) if callable(records) else records
    sim.clear()
    setattr(rt, side, value)
    try:
        with pytest.raises(Exception) as want:
            (lambda t, s: t(*s))(quor3_types.QUOR3Tensor * 1, value)
        with pytest.raises(type(want.value)) as got:
            rt.run()
        assert str(got.value) == str(want.value)
        assert sim.calls("quor3_run") == []
    finally:
        setattr(rt, side, kept)


@pytest.mark.parametrize("side, key", [("inputs", "in"), ("outputs", "out")])
def test_run_zero_fills_the_records_after_the_descriptors(model_runtime, sim, side, key):
    rt = model_runtime(MODEL_1_1)
    kept = getattr(rt, side)
    sim.clear()
    setattr(rt, side, [])
    try:
        rt.run()
    finally:
        setattr(rt, side, kept)
    (call,) = sim.calls("quor3_run")
    assert call["n_" + key] == "1" and call[key + "0.mem"] == "null"


def _swap_mem_in_place(rt):
    rt.inputs[0].mem = rt.outputs[0].mem


def _replace_item_in_the_same_list(rt):
    rt.inputs[0] = rt.outputs[0]


def _new_list(rt):
    rt.inputs = list(rt.outputs)


def _emptied_in_place(rt):
    rt.inputs.clear()


def _a_tuple(rt):
    rt.outputs = tuple(rt.outputs)


def _nothing(rt):
    pass


@pytest.mark.parametrize("change", [_nothing, _swap_mem_in_place, _replace_item_in_the_same_list, _new_list,
                                    _emptied_in_place, _a_tuple], ids=lambda f: f.__name__.strip("_"))
def test_every_run_hands_over_the_descriptors_as_they_are_then(model_runtime, sim, change):
    """A run after another gives the library what a new
    `(QUOR3Tensor * n)(*descriptors)` holds at that moment, whatever changed
    in between: a record's fields, the list's items, the list, the count."""
    rt = model_runtime(MODEL_1_1)
    descriptors = rt.inputs + rt.outputs
    kept = rt.inputs, rt.outputs, list(rt.inputs), list(rt.outputs), [d.mem for d in descriptors]
    assert rt.run() == 0
    change(rt)
    sim.clear()
    try:
        rt.run()
        (call,) = sim.calls("quor3_run")
        for key, count, records in (("in", rt.n_inputs, rt.inputs), ("out", rt.n_outputs, rt.outputs)):
            fresh = (quor3_types.QUOR3Tensor * count)(*records)
            assert call["n_" + key] == str(count)
            for j in range(count):
                address = ctypes.cast(fresh[j].mem, ctypes.c_void_p).value
                seen = call["{}{}.mem".format(key, j)]
                assert (seen == "null") if address is None else (int(seen, 16) == address)
    finally:  # the descriptors as they were, for the release
        rt.inputs, rt.outputs = kept[0], kept[1]
        rt.inputs[:], rt.outputs[:] = kept[2], kept[3]
        for d, mem in zip(descriptors, kept[4]):
            d.mem = mem


@pytest.mark.parametrize("runs", [1, 3], ids=["after one run", "after runs over the same array"])
@pytest.mark.parametrize("side", ["inputs", "outputs"])
def test_a_block_released_after_a_run_stops_the_next_run(model_runtime, sim, side, runs):
    rt = model_runtime(MODEL_1_1)
    for _ in range(runs):
        assert rt.run() == 0
    assert rt.destroy_mem(getattr(rt, side)[0].mem) == 0
    sim.clear()
    with pytest.raises(ValueError, match="^{} tensor 0 has been released.*the run was not started".format(
            side[:-1].capitalize())):
        rt.run()
    assert sim.calls("quor3_run") == []


# ------------------------------------------------------------------ whole inferences
ROUND_TRIPS = [
    # model lines, caller array, data_format, expected outputs from the array x
    ("input x dtype=float32 layout=NHWC shape=1,4,5,3\noutput y dtype=float32 layout=NCHW shape=1,3,4,5\n"
     "op relayout y x\n", (1, 3, 4, 5), None, lambda x: [x]),
    ("input x dtype=float32 layout=NCHW shape=1,3,4,5\noutput y dtype=float16 layout=NHWC shape=1,4,5,3\n"
     "op relayout y x\n", (1, 4, 5, 3), ["NHWC"], lambda x: [x]),
    ("input x dtype=float32 layout=NC1HWC2 shape=1,1,4,4,16 plane=20 channels=3\n"
     "output y dtype=float32 layout=NCHW shape=1,3,4,4\nop relayout y x\n", (1, 3, 4, 4), None, lambda x: [x]),
    ("input x dtype=uint8 layout=NCHW shape=1,3,6,6\n"
     "output g dtype=int8 layout=NC1HWC2 shape=1,1,6,6,16 plane=40 channels=3 zp=-5 scale=0.5\n"
     "op relayout g x\n", (1, 3, 6, 6), None,
     # the library leaves zero bytes in the padding channels: (0 - zp) * scale
     lambda x: [np.concatenate([x, np.full((1, 13, 6, 6), 2.5)], axis=1)]),
    ("input q dtype=int8 layout=NCHW shape=1,2,3,3 zp=3 scale=0.5\ninput h dtype=float16 layout=NCHW "
     "shape=1,2,3,3\noutput s dtype=float32 layout=NCHW shape=1,2,3,3\nop add s q h\n", (1, 2, 3, 3), None,
     lambda x: [(np.trunc(x) - 3) * 0.5 + x]),
]


@pytest.mark.parametrize("case", range(len(ROUND_TRIPS)))
def test_caller_array_to_outputs(model_runtime, case):
    body, shape, data_format, expected = ROUND_TRIPS[case]
    rt = model_runtime(body)
    x = (np.arange(np.prod(shape)).reshape(shape) % 23 + 1).astype(np.float32)
    rt.set_input_tensor([x] * rt.n_inputs, data_format)
    assert rt.run() == 0
    outputs = rt.get_outputs()
    assert len(outputs) == len(expected(x))
    for out, want in zip(outputs, expected(x)):
        assert out.dtype == np.float32 or out.dtype == np.uint8
        np.testing.assert_array_equal(out, want.astype(out.dtype))
