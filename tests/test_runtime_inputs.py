"""set_input_tensor: dimension order, channel-grouped packing, element types, the
copy into the block and the sync to the device."""
import warnings

import numpy as np
import pytest

from conftest import HostTensor
from quor3lite.api import quor3_runtime
from quor3lite.api.quor3_types import QUOR3MemSyncMode

TO_DEVICE = int(QUOR3MemSyncMode.QUOR3_MEMORY_SYNC_TO_DEVICE)
AMBIGUOUS = ("Input tensor 0 has ambiguous layout, please specify data_format parameter "
             "to avoid potential errors.")


def numbered(shape, dtype=np.float32):
    return np.arange(np.prod(shape)).reshape(shape).astype(dtype)


def grouped(plane=16, shape=(1, 1, 4, 4, 16), **kw):
    """A float32 NC1HWC2 input whose strides give `plane` slots per plane."""
    c2, size = shape[4], np.dtype(kw.get("dtype", "float32")).itemsize
    strides = [shape[1] * plane * c2 * size, plane * c2 * size, shape[3] * c2 * size, c2 * size, size]
    kw.setdefault("aligned_size", shape[0] * shape[1] * plane * c2 * size)
    return HostTensor(shape, layout="NC1HWC2", strides=strides, **kw)


def run_both(host_runtime, formulation, make, inputs, data_format, log):
    """Runs the binding and the formulation on twin runtime objects; returns both
    runtimes and, for each, what it raised, the warnings and the log lines."""
    results = []
    for call in (lambda rt: rt.set_input_tensor(inputs, data_format),
                 lambda rt: formulation.set_input_tensor(rt, inputs, data_format)):
        rt = host_runtime(inputs=make())
        log.clear()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                call(rt)
                raised = None
            except Exception as exc:  # noqa: BLE001 - the comparison is the point
                raised = (type(exc), str(exc))
        results.append((rt, raised, [(w.category, str(w.message)) for w in caught], log.all()))
    return results


def assert_same_as_formulation(host_runtime, formulation, make, inputs, data_format, log):
    (ours, *seen_ours), (theirs, *seen_theirs) = run_both(host_runtime, formulation, make, inputs,
                                                          data_format, log)
    assert seen_ours == seen_theirs
    assert [t.contents() for t in ours.tensors_in] == [t.contents() for t in theirs.tensors_in]
    assert ours.syncs == theirs.syncs
    return ours


# ------------------------------------------------------------------ dimension order
@pytest.mark.parametrize("array_shape, target, data_format, axes, warned", [
    ((1, 3, 4, 5), [1, 4, 5, 3], None, (0, 2, 3, 1), False),      # NCHW array, NHWC input
    ((1, 4, 5, 3), [1, 4, 5, 3], None, None, False),              # already in order
    ((1, 3, 3, 3), [1, 3, 3, 3], None, (0, 2, 3, 1), True),       # ambiguous: reordered, warned
    ((1, 3, 3, 3), [1, 3, 3, 3], [None], (0, 2, 3, 1), False),    # a None element: no warning
    ((1, 4, 5, 3), [1, 4, 5, 3], ["NHWC"], None, False),
    ((1, 4, 5, 3), [1, 3, 4, 5], ["nhwc"], (0, 3, 1, 2), False),  # any letter case
    ((1, 3, 4, 5), [1, 4, 5, 3], ["NCHW"], (0, 2, 3, 1), False),
    ((1, 3, 4, 5), [1, 3, 4, 5], ["nChW"], None, False),
    ((1, 3, 4, 5), [1, 4, 5, 3], ["NC1HWC2"], None, False),       # other texts change nothing
    ((1, 3, 4, 5), [1, 4, 5, 3], [""], None, False),
])
def test_four_dimensional_inputs_take_the_tensors_order(host_runtime, log, array_shape, target,
                                                        data_format, axes, warned):
    x = numbered(array_shape)
    rt = host_runtime(inputs=[HostTensor(target)])
    assert rt.set_input_tensor([x], data_format) is None
    expected = x if axes is None else x.transpose(axes)
    assert rt.tensors_in[0].contents() == expected.tobytes()
    assert log.warnings() == ([AMBIGUOUS] if warned else [])
    assert log.errors() == []
    assert rt.syncs == [(0, TO_DEVICE)]


@pytest.mark.parametrize("array_shape, plane, data_format, layout", [
    ((1, 3, 4, 4), 16, None, "NCHW"),
    ((1, 4, 4, 3), 16, None, "NHWC"),
    ((1, 3, 4, 4), 20, None, "NCHW"),      # 4 padding slots per plane
    ((1, 3, 4, 4), 16, ["ncHW"], "NCHW"),
    ((1, 4, 4, 3), 20, ["NHWC"], "NHWC"),
])
def test_grouped_inputs_are_packed(host_runtime, log, array_shape, plane, data_format, layout):
    x = numbered(array_shape) + 1
    nchw = x if layout == "NCHW" else x.transpose(0, 3, 1, 2)
    rt = host_runtime(inputs=[grouped(plane)])
    rt.set_input_tensor([x], data_format)
    packed = np.frombuffer(rt.tensors_in[0].contents(), np.float32).reshape(1, 1, plane, 16)
    np.testing.assert_array_equal(packed[0, 0, :16, :3], nchw[0].reshape(3, 16).T)
    assert not packed[0, 0, :, 3:].any() and not packed[0, 0, 16:].any()
    assert log.all() == []


def test_grouped_input_whose_rows_match_neither_order_is_copied_unpacked(host_runtime):
    x = numbered((1, 3, 2, 2))
    rt = host_runtime(inputs=[grouped()])
    rt.set_input_tensor([x], None)
    assert rt.tensors_in[0].contents()[:x.nbytes] == x.tobytes()


def test_packing_goes_through_the_modules_function(host_runtime, monkeypatch):
    calls = []

    def spy(*args):
        calls.append(args[1:])
        return np.full((1, 1, 16, 16), 7, np.float32)
    monkeypatch.setattr(quor3_runtime, "nchw_to_nc1hwc2", spy)
    rt = host_runtime(inputs=[grouped(plane=16)])
    rt.set_input_tensor([numbered((1, 3, 4, 4))], None)
    assert calls == [(16, 4, 16)]
    assert rt.tensors_in[0].contents() == np.full(256, 7, np.float32).tobytes()


def test_format_is_not_read_for_other_tensors(host_runtime):
    x = np.array([[1.5, -2.5], [3.0, 4.0]], np.float32)
    rt = host_runtime(inputs=[HostTensor([2, 2], dtype="int16")])
    rt.set_input_tensor([x], [42])
    assert rt.tensors_in[0].contents() == x.astype(np.int16).tobytes()


# ------------------------------------------------------------------ element types and the copy
def test_values_are_cast_without_quantisation(host_runtime):
    x = np.array([[1.7, -2.9, 127.0, -0.5]], np.float32)
    rt = host_runtime(inputs=[HostTensor([1, 4], dtype="int8", zero_point=3, scale=0.5)])
    rt.set_input_tensor([x], None)
    assert np.frombuffer(rt.tensors_in[0].contents(), np.int8).tolist() == [1, -2, 127, 0]


def test_short_data_leaves_the_rest_of_the_block(host_runtime):
    rt = host_runtime(inputs=[HostTensor([1, 4], dtype="uint8", aligned_size=64)])
    rt.set_input_tensor([np.array([[1, 2, 3, 4]], np.uint8)], None)
    assert rt.tensors_in[0].contents() == bytes([1, 2, 3, 4]) + b"\xa5" * 60


def test_each_input_is_written_then_synchronised(host_runtime):
    rt = host_runtime(inputs=[HostTensor([2]), HostTensor([3], dtype="uint8")])
    rt.set_input_tensor([np.ones(2, np.float32), np.arange(3), np.zeros(9)], None)  # the extra is ignored
    assert rt.syncs == [(0, TO_DEVICE), (1, TO_DEVICE)]
    assert rt.tensors_in[1].contents() == bytes([0, 1, 2])


def test_no_inputs_reads_nothing(host_runtime):
    rt = host_runtime()
    assert rt.set_input_tensor(None, None) is None and rt.syncs == []


# ------------------------------------------------------------------ refused blocks
@pytest.mark.parametrize("tensor, message", [
    (HostTensor([2, 4], aligned_size=31),
     "Input tensor 1 has 32 bytes of data, more than the 31 bytes (aligned_size) of its memory block; "
     "nothing was copied."),
    (HostTensor([2, 4], null_address=True),
     "Input tensor 1 cannot be written: the host address (virt_addr) of its memory block is null."),
])
@pytest.mark.parametrize("data", [np.ones((2, 4), np.float32), np.ones((4, 2), np.float64).T,
                                  np.ones((2, 4), np.float16)], ids=["same", "transposed", "converted"])
def test_a_block_that_cannot_take_the_data_is_left_untouched(host_runtime, tensor, message, data):
    first = HostTensor([1], dtype="uint8")
    rt = host_runtime(inputs=[first, tensor])
    before = tensor.contents()
    with pytest.raises(ValueError) as err:
        rt.set_input_tensor([np.array([9], np.uint8), data], None)
    assert str(err.value) == message
    assert tensor.contents() == before
    assert first.contents() == b"\x09" and rt.syncs == [(0, TO_DEVICE)]


def test_a_descriptor_without_memory_fails_in_the_facility(host_runtime):
    tensor = HostTensor([2])
    tensor.descriptor.mem = None
    with pytest.raises(ValueError, match="NULL pointer access"):
        host_runtime(inputs=[tensor]).set_input_tensor([np.ones(2, np.float32)], None)


# ------------------------------------------------------------------ bad inputs: as the formulation
@pytest.mark.parametrize("make, inputs, data_format", [
    # rank error line, then the index error of the shape test
    (lambda: [HostTensor([1, 4, 5, 3])], [np.zeros((3, 4, 5), np.float32)], None),
    # a grouped input given 3 dimensions: its error line, then the index error
    (lambda: [grouped()], [np.zeros((3, 4, 4), np.float32)], None),
    # with a format: the packing's own error
    (lambda: [grouped()], [np.zeros((3, 4, 4), np.float32)], ["NCHW"]),
    # a 4-D array for a grouped input logs nothing
    (lambda: [grouped()], [np.zeros((1, 3, 4, 4), np.float32)], None),
    # a transposition of a 5-D array
    (lambda: [HostTensor([1, 4, 5, 3])], [np.zeros((1, 3, 4, 5, 1), np.float32)], ["NCHW"]),
    # format list too short, a format that is not a text, a missing array
    (lambda: [HostTensor([2]), HostTensor([1, 2, 2, 2])], [np.zeros(2), np.zeros((1, 2, 2, 2))], [None]),
    (lambda: [HostTensor([1, 2, 2, 2])], [np.zeros((1, 2, 2, 2))], [5]),
    (lambda: [HostTensor([2]), HostTensor([2])], [np.ones(2, np.float32)], None),
    (lambda: [HostTensor([2])], [[1.0, 2.0]], None),
    # grouped strides: fewer than 4, or a zero pixel stride
    (lambda: [HostTensor([1, 1, 4, 4, 16], layout="NC1HWC2", strides=[1, 2, 3], aligned_size=1024)],
     [np.zeros((1, 3, 4, 4), np.float32)], None),
    (lambda: [HostTensor([1, 1, 4, 4, 16], layout="NC1HWC2", strides=[1024, 1024, 256, 0, 4],
                         aligned_size=1024)], [np.zeros((1, 3, 4, 4), np.float32)], None),
    # a plane too small for the rows
    (lambda: [grouped(plane=12, aligned_size=4096)], [np.zeros((1, 3, 4, 4), np.float32)], None),
    # an element type NumPy will not cast
    (lambda: [HostTensor([2])], [np.array(["a", "b"])], None),
])
def test_bad_inputs_fail_as_in_the_formulation(host_runtime, formulation, log, make, inputs, data_format):
    assert_same_as_formulation(host_runtime, formulation, make, inputs, data_format, log)


# ------------------------------------------------------------------ against the formulation
SOURCES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
           "float16", "float32", "float64"]
TARGETS = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
           "float16", "float32", "float64"]


def values_for(rng, source, target, count):
    """Values of `source` type: some within what `target` holds (converted natively),
    some beyond it or special (NaN, infinities, subnormal results: NumPy's own cast)."""
    src, dst = np.dtype(source), np.dtype(target)
    if src.kind in "biu":
        raw = rng.integers(0, 256, size=count * src.itemsize, dtype=np.uint8).view(src)
        return [raw, (raw.astype(np.int64) % 100).astype(src)] if src.kind != "b" else [raw % 2, raw]
    if dst.kind in "iu":
        info = np.iinfo(dst)
        inside = rng.uniform(max(float(info.min), -6e4), min(float(info.max), 6e4), count).astype(src)
    elif dst.kind == "f" and dst.itemsize < src.itemsize:
        inside = (rng.uniform(0.5, 2.0, count) * 2.0 ** rng.integers(-10, 14, count)
                  * rng.choice([-1, 1], count)).astype(src)
        inside[::7] = 0
    else:
        inside = (rng.standard_normal(count) * 100).astype(src)
    specials = inside.copy()
    with np.errstate(over="ignore"):
        extra = np.array([np.nan, np.inf, -np.inf, -0.0, 1e-30, 65520, 70000, -129.5, 300, 2.0 ** 40],
                         np.float64).astype(src)
    specials[:extra.size] = extra[:count]
    return [inside, specials]


@pytest.mark.usefixtures("wide_dtypes")
@pytest.mark.parametrize("source", SOURCES)
def test_same_bytes_as_the_formulation_for_every_element_type(host_runtime, formulation, log, source):
    rng = np.random.default_rng(sum(map(ord, source)))
    for target in TARGETS:
        for values in values_for(rng, source, target, 60):
            x = values.reshape(1, 3, 4, 5)
            for array in (x, x[:, ::-1, :, ::-1], np.asfortranarray(x)):
                assert_same_as_formulation(
                    host_runtime, formulation, lambda: [HostTensor([1, 4, 5, 3], dtype=target)],
                    [array], None, log)


LAYOUT_CASES = [
    # tensor, array shape, data_format
    (lambda d: HostTensor([1, 6, 7, 3], dtype=d), (1, 3, 6, 7), None),
    (lambda d: HostTensor([1, 3, 6, 7], dtype=d), (1, 6, 7, 3), ["NHWC"]),
    (lambda d: HostTensor([2, 5, 9], dtype=d), (2, 5, 9), None),
    (lambda d: HostTensor([1, 40, 33, 2], dtype=d), (1, 2, 40, 33), None),
    (lambda d: grouped(plane=30, shape=(1, 2, 5, 5, 4), dtype=d), (1, 6, 5, 5), None),
    (lambda d: grouped(plane=25, shape=(2, 1, 5, 5, 8), dtype=d), (2, 5, 5, 3), None),
    (lambda d: HostTensor([1, 2, 5, 6, 16], layout="NC1HWC2", strides=[0, 1536, 0, 16, 1],
                          aligned_size=4096, dtype=d), (1, 20, 5, 5), None),  # rows 6 slots apart
]


@pytest.mark.parametrize("case", range(len(LAYOUT_CASES)))
@pytest.mark.parametrize("source, target", [("float32", "uint8"), ("float32", "float16"),
                                            ("uint8", "float32"), ("int16", "int16"), ("float64", "int32")])
def test_same_bytes_as_the_formulation_for_layouts_and_strides(host_runtime, formulation, log, case,
                                                               source, target):
    make_tensor, shape, data_format = LAYOUT_CASES[case]
    rng = np.random.default_rng(case)
    x = (rng.uniform(0, 200, np.prod(shape))).astype(source).reshape(shape)
    wide = np.zeros(shape[:-1] + (shape[-1] * 2,), source)
    wide[..., ::2] = x
    for array in (x, x[::-1, ::-1], wide[..., ::2], np.moveaxis(np.ascontiguousarray(np.moveaxis(x, 1, 0)), 0, 1)):
        assert_same_as_formulation(host_runtime, formulation, lambda: [make_tensor(target)], [array],
                                   data_format, log)


@pytest.mark.parametrize("pixel, channel, value", [
    (0, 0, np.nan),
    (15, 2, 256.0),         # last pixel of the first group of 16
    (16, 1, -1.0),          # first pixel of the second group
    (1364, 0, np.inf),      # last pixel of the first block
    (1365, 2, -np.inf),
    (2999, 1, 1e10),        # the last pixel, in the tail after the groups of 16
    (2000, 0, None),        # nothing refused: the edges of the range are admitted
])
def test_refused_values_anywhere_in_a_converted_image(host_runtime, formulation, log, pixel, channel, value):
    rng = np.random.default_rng(pixel)
    x = rng.uniform(0, 255, (1, 3, 50, 60)).astype(np.float32)
    x[0, :, 0, :4] = [[-0.99, 255.99, -0.0, 0.5]] * 3
    if value is not None:
        x[0, channel, pixel // 60, pixel % 60] = value
    assert_same_as_formulation(host_runtime, formulation,
                               lambda: [HostTensor([1, 50, 60, 3], dtype="uint8")], [x], None, log)


def image_views(x):
    """x, and views of the same values whose channels run backwards or whose rows lie apart."""
    backwards = np.ascontiguousarray(x[:, ::-1])[:, ::-1]
    apart = np.zeros(x.shape[:3] + (x.shape[3] + 5,), x.dtype)
    apart[..., :x.shape[3]] = x
    return [x, backwards, apart[..., :x.shape[3]]]


@pytest.mark.parametrize("refused", [
    None,
    (0, 0, 0, np.nan),      # the first pixel
    (1, 1, 25, -129.0),     # inside the last group of 8 of a row, which overlaps its neighbour
    (2, 2, 28, 128.0),      # the last pixel
])
def test_an_image_into_a_quantised_grouped_input(host_runtime, formulation, log, refused):
    """An RGB image (float32 NCHW) into an int8 NC1HWC2 input of 16 lanes whose plane
    has slots after the last row: each value cast as astype casts it (the tensor's
    quantisation is not applied), lanes 3 to 15 and the slots after the last row
    zero over a block that held other bytes; a refused value anywhere gives
    NumPy's bytes."""
    h, w, plane = 3, 29, 3 * 29 + 13
    x = np.random.default_rng(3).uniform(-128.99, 127.99, (1, 3, h, w)).astype(np.float32)
    x[0, :, 0, :4] = [[-128.99, 127.99, -0.0, -0.5]] * 3
    if refused is not None:
        x[(0,) + refused[:3]] = refused[3]
    for array in image_views(x):
        rt = assert_same_as_formulation(
            host_runtime, formulation,
            lambda: [grouped(plane, shape=(1, 1, h, w, 16), dtype="int8", zero_point=-1, scale=0.0078125)],
            [array], None, log)
        if refused is None:
            expected = np.zeros((plane, 16), np.int8)
            expected[:h * w, :3] = np.trunc(x[0]).reshape(3, h * w).T
            assert rt.tensors_in[0].contents() == expected.tobytes()


def test_an_array_over_the_block_itself_is_copied_first(host_runtime):
    tensor = HostTensor([1, 4, 5, 3])
    x = numbered((1, 3, 4, 5))
    tensor.write(x.tobytes())
    view = np.frombuffer(tensor.buffer, np.float32, count=60).reshape(1, 3, 4, 5)
    host_runtime(inputs=[tensor]).set_input_tensor([view], None)
    assert tensor.contents() == x.transpose(0, 2, 3, 1).tobytes()


# A cast that NumPy's settings turn into an exception: the formulation raises in
# astype, before the copy, so the failing input's block keeps its bytes.  NumPy
# reports floating-point errors in casts only from 1.24 on; with an older one the
# same casts pass silently, and so must the binding's.
def cast_reports(kind):
    """Whether the running NumPy reports an error of `kind` ("invalid", "over") in a cast."""
    value, dtype = {"invalid": (np.nan, np.uint8), "over": (1e6, np.float16)}[kind]
    with np.errstate(**{kind: "raise"}):
        try:
            np.array([value], np.float32).astype(dtype)
        except FloatingPointError:
            return True
    return False


def warnings_as_errors():
    import contextlib

    @contextlib.contextmanager
    def scope():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            yield
    return scope()


TRIGGERS = {
    "warnings filter": lambda kind: warnings_as_errors(),
    "errstate": lambda kind: np.errstate(**{kind: "raise"}),
    "errstate all": lambda kind: np.errstate(all="raise"),
}


def late_value(shape, dtype, value, position=-1):
    x = np.random.default_rng(3).uniform(0, 200, shape).astype(dtype)
    x.reshape(-1)[position] = value
    return x


@pytest.mark.parametrize("trigger", TRIGGERS)
@pytest.mark.parametrize("kind, make, inputs", [
    # NCHW float32 into an NHWC uint8 input: NaN in the very last pixel
    ("invalid", lambda: [HostTensor([1, 50, 60, 3], dtype="uint8")],
     [late_value((1, 3, 50, 60), np.float32, np.nan)]),
    # out of range for every integer type, half-way through a plain copy: invalid on every
    # platform (a value within 64 bits may wrap silently, as NumPy's bulk cast does on aarch64)
    ("invalid", lambda: [HostTensor([4096], dtype="int8")], [late_value((4096,), np.float64, 1e20, 3000)]),
    # float16 overflow in a packed channel-grouped input
    ("over", lambda: [grouped(plane=20, shape=(1, 1, 4, 4, 16), dtype="float16")],
     [late_value((1, 3, 4, 4), np.float32, 1e6)]),
    ("over", lambda: [HostTensor([3000], dtype="float16")], [late_value((3000,), np.int64, 70000)]),
    # the second input fails: the first is written and synchronised as usual
    ("invalid", lambda: [HostTensor([8], dtype="uint8"), HostTensor([1, 50, 60, 3], dtype="uint8")],
     [np.arange(8, dtype=np.float32), late_value((1, 3, 50, 60), np.float32, -np.inf)]),
])
def test_a_cast_that_raises_leaves_the_block_untouched(host_runtime, formulation, log, trigger, kind, make,
                                                       inputs):
    reports = cast_reports(kind)
    outcomes = []
    for call in (lambda rt: rt.set_input_tensor(inputs, None),
                 lambda rt: formulation.set_input_tensor(rt, inputs, None)):
        rt = host_runtime(inputs=make())
        before = [t.contents() for t in rt.tensors_in]
        with TRIGGERS[trigger](kind):
            if reports:
                with pytest.raises((FloatingPointError, RuntimeWarning)) as raised:
                    call(rt)
                error = (type(raised.value), str(raised.value))
            else:
                call(rt)
                error = None
        outcomes.append((error, [t.contents() for t in rt.tensors_in], rt.syncs))
    assert outcomes[0] == outcomes[1]
    if reports:
        assert outcomes[0][1][-1] == before[-1]  # the failing input's block as it was
    else:
        assert outcomes[0][1][-1] != before[-1]  # written like any other


def test_with_warnings_shown_a_refused_value_still_takes_numpys_bytes(host_runtime, formulation, log):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tensor = HostTensor([1, 50, 60, 3], dtype="uint8")
        host_runtime(inputs=[tensor]).set_input_tensor([late_value((1, 3, 50, 60), np.float32, np.nan)], None)
    assert [str(w.message) for w in caught] == ["invalid value encountered in cast"] * cast_reports("invalid")
    expected = late_value((1, 3, 50, 60), np.float32, np.nan).transpose(0, 2, 3, 1)
    with np.errstate(invalid="ignore"):
        assert tensor.contents()[:expected.size] == expected.astype(np.uint8).tobytes()


# The judgement of the warnings machinery is kept between calls: a change made
# after a call, also in place in the same filter list, must be seen by the next.
def raising_display(*args, **kwargs):
    raise ValueError("display refused")


WARNINGS_CHANGES = {
    "filter replaced in place": lambda: warnings.filters.__setitem__(0, ("error", None, RuntimeWarning, None, 0)),
    "filter added": lambda: warnings.simplefilter("error", RuntimeWarning),
    "display function replaced": lambda: setattr(warnings, "showwarning", raising_display),
}


@pytest.mark.parametrize("change", WARNINGS_CHANGES)
def test_a_warnings_change_after_a_call_is_seen_by_the_next(host_runtime, change):
    tensor = HostTensor([1, 50, 60, 3], dtype="uint8")
    rt = host_runtime(inputs=[tensor])
    with warnings.catch_warnings(), np.errstate(invalid="warn"):
        warnings.simplefilter("always")
        rt.set_input_tensor([np.ones((1, 3, 50, 60), np.float32)], None)
        before = tensor.contents()
        WARNINGS_CHANGES[change]()
        getattr(warnings, "_filters_mutated", lambda: None)()
        refused = late_value((1, 3, 50, 60), np.float32, np.nan)
        if cast_reports("invalid"):
            with pytest.raises((RuntimeWarning, ValueError)):
                rt.set_input_tensor([refused], None)
            assert tensor.contents() == before
        else:  # nothing is reported, so nothing can raise
            rt.set_input_tensor([refused], None)
            with np.errstate(invalid="ignore"):
                expected = refused.transpose(0, 2, 3, 1).astype(np.uint8).tobytes()
            assert tensor.contents()[:len(expected)] == expected
