"""Half-precision input conversions against NumPy on every value class that the
native path converts itself: the processor's conversion instructions (where a
build uses them) must round and widen exactly as NumPy does."""
import numpy as np
import pytest

from conftest import HostTensor


def singles_rounding_to_normal_halves():
    """Each normal half, the single halfway to the next half (a tie, rounded to even)
    and the singles just either side of that halfway point, with both signs; ties above
    the largest half round to infinity and are NumPy's own cast, so they are left out."""
    bits = np.arange(0x0400, 0x7c01, dtype=np.uint16)
    bounds = bits.view(np.float16).astype(np.float32)  # the normal halves, then infinity
    halves = bounds[:-1]
    ties = np.append((halves[:-1] + bounds[1:-1]) / 2, np.float32(65520))  # exact in single precision
    values = np.concatenate([halves, np.nextafter(ties, np.float32(0)), ties[:-1],
                             np.nextafter(ties, np.float32(np.inf))[:-1], [0.0, np.inf]]).astype(np.float32)
    return np.concatenate([values, -values])


def every_half_but_nan():
    bits = np.arange(65536, dtype=np.uint32).astype(np.uint16)
    return bits[(bits & 0x7fff) <= 0x7c00].view(np.float16)


@pytest.mark.parametrize("values, target", [
    (singles_rounding_to_normal_halves(), "float16"),
    (every_half_but_nan(), "float32"),
], ids=["single to half", "half to single"])
def test_half_precision_inputs_take_numpys_bytes(host_runtime, values, target):
    for offset in range(3):  # the groups of eight against the tail, at three alignments
        array = values[offset:]
        tensor = HostTensor([array.size], dtype=target)
        host_runtime(inputs=[tensor]).set_input_tensor([array], None)
        expected = array.astype(target).tobytes()
        assert tensor.contents()[:len(expected)] == expected
