"""nchw_to_nc1hwc2: packing NCHW arrays into the channel-grouped layout."""
import itertools
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from quor3lite.api.quor3_runtime import nchw_to_nc1hwc2


def outcome(fn, *args):
    """What a call gives: the result's type, shape and bytes, or the error's type and text."""
    try:
        out = fn(*args)
    except Exception as exc:  # noqa: BLE001 - the comparison is the point
        return ("raises", type(exc), str(exc))
    return ("returns", type(out), out.dtype, out.shape, out.flags.c_contiguous, out.tobytes())


def numbered(shape, dtype=np.float32):
    return np.arange(1, np.prod(shape) + 1).reshape(shape).astype(dtype)


# ------------------------------------------------------------------ worked examples
def test_three_channels_fill_one_group_and_leave_lanes_zero():
    src = numbered((1, 3, 4, 4))
    out = nchw_to_nc1hwc2(src, 16, 4, 16)
    assert out.shape == (1, 1, 16, 16) and out.dtype == np.float32
    for c, h, w in itertools.product(range(3), range(4), range(4)):
        assert out[0, 0, h * 4 + w, c] == src[0, c, h, w]
    assert not out[..., 3:].any()


def test_channels_continue_in_the_next_plane():
    src = numbered((1, 32, 2, 2))
    out = nchw_to_nc1hwc2(src, 16, 2, 4)
    assert out.shape == (1, 2, 4, 16)
    np.testing.assert_array_equal(out[0, 1, :, 1], src[0, 17].ravel())


@pytest.mark.parametrize("align_stride, align_hw, expected_slots", [
    # whole-plane path: rows back to back, the slots after them zero
    (3, 8, [1, 2, 3, 4, 5, 6, 0, 0]),
    # per-row path: each row at h * align_stride, the gaps zero
    (4, 8, [1, 2, 3, 0, 4, 5, 6, 0]),
    # overlapping rows: the later row holds the shared slots
    (2, 6, [1, 2, 4, 5, 6, 0]),
    # every row at slot 0: only the last row remains
    (0, 4, [4, 5, 6, 0]),
])
def test_rows_land_at_their_slots(align_stride, align_hw, expected_slots):
    src = numbered((1, 1, 2, 3))
    out = nchw_to_nc1hwc2(src, 1, align_stride, align_hw)
    assert out.shape == (1, 1, align_hw, 1)
    assert out.ravel().tolist() == expected_slots


def test_batches_are_independent():
    src = numbered((2, 5, 3, 3))
    out = nchw_to_nc1hwc2(src, 4, 3, 10)
    np.testing.assert_array_equal(out[1], nchw_to_nc1hwc2(src[1:], 4, 3, 10)[0])


@pytest.mark.parametrize("dtype", [np.int8, np.float16, np.bool_, np.uint64, np.complex128])
def test_values_are_moved_never_converted(dtype):
    src = (np.arange(-40, 8).reshape(1, 3, 4, 4) * 7).astype(dtype)
    out = nchw_to_nc1hwc2(src, 8, 4, 16)
    assert out.dtype == src.dtype
    np.testing.assert_array_equal(out[0, 0, :, :3], src[0].reshape(3, 16).T)


def test_source_is_left_as_it_was():
    src = numbered((1, 5, 3, 3))
    before = src.copy()
    nchw_to_nc1hwc2(src, 4, 3, 9)
    np.testing.assert_array_equal(src, before)


# ------------------------------------------------------------------ errors
@pytest.mark.parametrize("shape", [(3, 4, 4), (1, 3, 4, 4, 1), ()])
def test_other_than_four_dimensions_is_refused(shape):
    with pytest.raises(ValueError) as err:
        nchw_to_nc1hwc2(np.zeros(shape, np.float32), 16, 4, 16)
    assert str(err.value) == "Input data must be NCHW (4 dimensions)"


@pytest.mark.parametrize("args", [
    (16, 4, 15),           # whole plane: the plane holds 15 of 16 pixels
    (16, 5, 18),           # per row: the last row ends at slot 19
    (16, 4, -1),           # negative plane
    (0, 4, 16),            # no channels per group
    (16, 4.0, 16),         # a float row stride equal to the width
    (16, 5.0, 24),         # a float row stride used for slicing
    (np.int64(16), np.int32(4), np.int64(16)),
])
def test_what_numpy_refuses_or_accepts_is_refused_or_accepted_alike(formulation, args):
    src = numbered((1, 3, 4, 4))
    assert outcome(nchw_to_nc1hwc2, src, *args) == outcome(formulation.nchw_to_nc1hwc2, src, *args)


def test_a_too_small_plane_raises_numpys_error_and_returns_nothing():
    with pytest.raises(ValueError, match="could not broadcast"):
        nchw_to_nc1hwc2(numbered((1, 3, 4, 4)), 16, 4, 12)


# ------------------------------------------------------------------ against the formulation
def views(src):
    """The same values as several arrays: contiguous, Fortran order, reversed axes, a slice."""
    yield src
    yield np.asfortranarray(src)
    yield src[:, ::-1, :, ::-1]
    big = np.zeros(src.shape[:3] + (src.shape[3] * 2 + 1,), src.dtype)
    big[..., 1::2] = src
    yield big[..., 1::2]


DTYPES = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
          np.float16, np.float32, np.float64, np.complex64]

GEOMETRIES = [
    # (N, C, H, W), sub_c, align_stride, align_hw
    ((1, 3, 5, 7), 16, 7, 35),
    ((2, 17, 3, 5), 16, 8, 24),
    ((1, 16, 4, 4), 8, 4, 20),
    ((1, 6, 6, 33), 4, 40, 240),
    ((1, 5, 4, 9), 2, 5, 26),       # overlapping rows
    ((1, 2, 3, 0), 4, 1, 3),        # empty rows
    ((0, 3, 2, 2), 4, 2, 4),        # no batch
    ((1, 20, 2, 2), 32, 2, 4),      # one partial group
    ((1, 32, 3, 45), 16, 48, 150),  # full groups of 16 over rows of 32 pixels and more
    ((2, 16, 2, 32), 16, 32, 64),   # rows of exactly 32 pixels
]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_same_bytes_as_the_formulation(formulation, dtype):
    rng = np.random.default_rng(1234)
    for shape, sub_c, align_stride, align_hw in GEOMETRIES:
        raw = rng.integers(0, 256, size=np.prod(shape) * np.dtype(dtype).itemsize, dtype=np.uint8)
        src = raw.view(dtype).reshape(shape) if raw.size else np.zeros(shape, dtype)
        for view in views(src):
            args = (view, sub_c, align_stride, align_hw)
            assert outcome(nchw_to_nc1hwc2, *args) == outcome(formulation.nchw_to_nc1hwc2, *args), \
                (shape, sub_c, align_stride, align_hw)


# ------------------------------------------------------------------ large results
def test_large_results_are_ordinary_arrays_written_whole_each_time(formulation):
    """Results of a megabyte and more reuse the memory of earlier results of the
    same size: each must still be a plain array that owns its data, every byte
    written again (the zero lanes too), and one result's memory never shared
    with a result still alive."""
    rng = np.random.default_rng(7)
    first = rng.standard_normal((1, 3, 64, 64)).astype(np.float32)
    second = rng.standard_normal((1, 3, 64, 64)).astype(np.float32) + 10
    expected = [formulation.nchw_to_nc1hwc2(x, 64, 64, 64 * 64) for x in (first, second)]
    for _ in range(3):
        kept = nchw_to_nc1hwc2(first, 64, 64, 64 * 64)  # 1 MiB
        assert kept.nbytes >= 1 << 20
        dropped = nchw_to_nc1hwc2(second, 64, 64, 64 * 64)
        dropped.fill(np.nan)  # what the next result of this size must write over
        assert dropped.base is None and dropped.flags.owndata and dropped.flags.writeable
        del dropped
        again = nchw_to_nc1hwc2(second, 64, 64, 64 * 64)
        assert again.tobytes() == expected[1].tobytes()
        assert kept.tobytes() == expected[0].tobytes()
        again.resize((again.size,), refcheck=False)  # NumPy may reallocate it through the same handler
        assert again.tobytes() == expected[1].tobytes()


@pytest.mark.parametrize("shape, error", [((1, 3, 64, 64), None), ((1, 64, 1 << 20, 1 << 20), MemoryError)],
                         ids=["made", "too-large"])
def test_a_large_result_leaves_the_callers_memory_handler_in_force(shape, error):
    """The results' own memory handler is in force only while the result is made,
    also when making it fails."""
    core = getattr(np, "_core", None) or np.core
    before = core.multiarray.get_handler_name()
    src = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape, (0, 0, 0, 0))
    if error is None:
        assert nchw_to_nc1hwc2(src, 64, 64, 64 * 64).nbytes >= 1 << 20
    else:
        with pytest.raises(error):
            nchw_to_nc1hwc2(src, 64, 1 << 20, 1 << 40)
    assert core.multiarray.get_handler_name() == before


# ------------------------------------------------------------------ empty results
PACK_IN_CHILD = """
import sys, numpy as np
from quor3lite.api.quor3_runtime import nchw_to_nc1hwc2
shape, sub_c, align_stride, align_hw = eval(sys.argv[1])
try:
    out = nchw_to_nc1hwc2(np.zeros(shape, np.float32), sub_c, align_stride, align_hw)
except MemoryError:
    print("MemoryError")
else:
    print((out.shape, out.dtype.str, out.nbytes))
"""


@pytest.mark.parametrize("args", [((1, 3, 0, 4), 2**40, 4, 0), ((0, 3, 2, 2), 2**40, 2, 4),
                                  ((1, 3, 2, 0), 2**36, 0, 0)])
def test_empty_input_with_huge_groups_gives_the_formulations_empty_array(formulation, args):
    """Nothing to pack, however many lanes a group has: NumPy's empty result, not an
    attempt at scratch space sized for the lanes.  In a child process, so that a crash
    shows as a failure."""
    shape, sub_c, align_stride, align_hw = args
    proc = subprocess.run([sys.executable, "-c", PACK_IN_CHILD, repr(args)], capture_output=True, text=True)
    try:
        expected = formulation.nchw_to_nc1hwc2(np.zeros(shape, np.float32), sub_c, align_stride, align_hw)
    except MemoryError:  # an older NumPy refuses an empty array whose other dimensions overflow
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert proc.stdout.strip() == "MemoryError" or proc.stdout.strip().endswith("'<f4', 0)"), proc.stdout
        return
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == str((expected.shape, expected.dtype.str, 0))


# ------------------------------------------------------------------ portable loops
@pytest.mark.skipif(os.environ.get("QUOR3_KERNELS") == "baseline", reason="already on the portable loops")
def test_portable_loops_give_the_formulations_bytes_too():
    """The data paths' comparisons with the formulation, again in a process kept to
    the portable loops (QUOR3_KERNELS=baseline): where this machine has faster
    loops, both kinds are held to the same bytes."""
    here = pathlib.Path(__file__).resolve().parent
    tests = ["test_runtime_pack.py::test_same_bytes_as_the_formulation",
             "test_runtime_inputs.py::test_same_bytes_as_the_formulation_for_every_element_type",
             "test_runtime_inputs.py::test_same_bytes_as_the_formulation_for_layouts_and_strides",
             "test_runtime_inputs.py::test_refused_values_anywhere_in_a_converted_image",
             "test_runtime_outputs.py::test_same_arrays_as_the_formulation",
             "test_runtime_outputs.py::test_half_nans_anywhere_in_a_long_output",
             "test_runtime_outputs.py::test_every_half_widens_as_numpy_widens_it"]
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           *[str(here / t) for t in tests]],
                          env=dict(os.environ, QUOR3_KERNELS="baseline"), cwd=str(here),
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert " passed" in proc.stdout and "deselected" not in proc.stdout
