"""Benchmark of the runtime binding's data paths.

Each case is measured three ways in one run, on the same data: the native path
of quor3_runtime, its NumPy formulation (bench/numpy_formulation.py, the
steps written with NumPy) and a plain np.copyto of
as many bytes as the path moves (the larger of what it reads and what it
writes: the memory-bandwidth limit).  Times are the best of several repeats.

    python bench/bench_dataplane.py        (or: make bench)
"""
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import numpy_formulation as F  # noqa: E402
from quor3lite.api import quor3_types  # noqa: E402
from quor3lite.api.quor3_runtime import QUOR3Runtime, nchw_to_nc1hwc2  # noqa: E402

MODEL = "quor3sim-model 1\n{}end\n"


def best(fn, seconds=0.4):
    """Best time of one call, in seconds, over repeats that fill about `seconds`."""
    fn()
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-7)
    loops = max(1, int(0.02 / once))
    times = []
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline or len(times) < 5:
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        times.append((time.perf_counter() - start) / loops)
    return min(times)


def page_aligned(nbytes):
    """A uint64 array of at least `nbytes` bytes starting on a 4096-byte boundary."""
    count = (nbytes + 7) // 8
    raw = np.empty(count + 512, np.uint64)
    skip = (-raw.ctypes.data % 4096) // 8
    return raw[skip:skip + count]


def copy_of(nbytes):
    # Both buffers start on a page boundary: the speed of a copy depends on how
    # far apart the two addresses are within a page, and a copy between
    # arbitrary allocations can be several times slower than the memory allows.
    src, dst = page_aligned(nbytes), page_aligned(nbytes)
    src[:] = 1
    return lambda: np.copyto(dst, src)


def runtime_with(body, folder):
    path = os.path.join(folder, "model{}.q3m".format(abs(hash(body))))
    with open(path, "w") as f:
        f.write(MODEL.format(body))
    rt = QUOR3Runtime(None)
    assert rt.quor_init() == 0
    assert rt.load_model_from_path(path, None) == 0
    assert rt.model_init(quor3_types.QUOR3Config()) == 0
    rt.creat_tensor()
    return rt


def cases(folder):
    rng = np.random.default_rng(0)

    x = rng.standard_normal((1, 3, 224, 224)).astype(np.float32)
    yield ("pack (1,3,224,224) f32, sub_c 16", lambda: nchw_to_nc1hwc2(x, 16, 224, 224 * 224),
           lambda: F.nchw_to_nc1hwc2(x, 16, 224, 224 * 224), x.nbytes, 224 * 224 * 16 * 4, True)

    u = rng.integers(0, 256, (1, 64, 56, 56)).astype(np.uint8)
    yield ("pack (1,64,56,56) u8, sub_c 16, rows of 64", lambda: nchw_to_nc1hwc2(u, 16, 64, 56 * 64),
           lambda: F.nchw_to_nc1hwc2(u, 16, 64, 56 * 64), u.nbytes, 4 * 56 * 64 * 16, True)

    rt = runtime_with("input x dtype=uint8 layout=NHWC shape=1,224,224,3\n"
                      "output y dtype=uint8 layout=NHWC shape=1,224,224,3\nop relayout y x\n", folder)
    img = rng.uniform(0, 255, (1, 3, 224, 224)).astype(np.float32)
    yield ("set_input_tensor f32 NCHW -> u8 NHWC (1,3,224,224)", lambda: rt.set_input_tensor([img], None),
           lambda: F.set_input_tensor(rt, [img], None), img.nbytes, img.size, True)

    plane = 56 * 56 + 64
    rt = runtime_with("input x dtype=float32 layout=NCHW shape=1,64,56,56\n"
                      "output g dtype=int8 layout=NC1HWC2 shape=1,4,56,56,16 plane={} zp=3 scale=0.05\n"
                      "op relayout g x\n".format(plane), folder)
    rt.set_input_tensor([rng.uniform(-6, 6, (1, 64, 56, 56)).astype(np.float32)], None)
    rt.run()
    yield ("get_outputs int8 NC1HWC2 (1,4,56,56,16), plane {}".format(plane), rt.get_outputs,
           lambda: F.get_outputs(rt), 4 * plane * 16, 64 * 56 * 56 * 4, True)

    rt = runtime_with("input x dtype=float32 layout=NCHW shape=1,1,1024,1024\n"
                      "output h dtype=float16 layout=NCHW shape=1,1,1024,1024\nop relayout h x\n", folder)
    rt.set_input_tensor([rng.standard_normal((1, 1, 1024, 1024)).astype(np.float32)], None)
    rt.run()
    yield ("get_outputs float16 1M elements", rt.get_outputs, lambda: F.get_outputs(rt),
           2 << 20, 4 << 20, True)

    rt = runtime_with("input x dtype=float32 layout=NCHW shape=1,2,2,2\n"
                      "output y dtype=float32 layout=NCHW shape=1,2,2,2\nop relayout y x\n", folder)
    rt.set_input_tensor([np.ones((1, 2, 2, 2), np.float32)], ["NCHW"])
    yield ("run() + get_outputs() tiny model", lambda: (rt.run(), rt.get_outputs()),
           lambda: (F.run(rt), F.get_outputs(rt)), 32, 32, False)


def main():
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for name, native, numpy_way, read, written, relayout in cases(folder):
            nbytes = max(read, written)
            t_native, t_numpy, t_copy = best(native), best(numpy_way), best(copy_of(nbytes))
            rows.append((name, t_native, t_numpy, t_copy, nbytes, relayout))
    head = "{:<52} {:>10} {:>10} {:>10} {:>9} {:>10} {:>10} {:>7}".format(
        "case", "native us", "numpy us", "copy us", "GB/s", "numpy/nat", "nat/copy", "target")
    print(head)
    print("-" * len(head))
    for name, t_native, t_numpy, t_copy, nbytes, relayout in rows:
        speedup, to_copy = t_numpy / t_native, t_native / t_copy
        if relayout:
            met = speedup >= 3 and to_copy <= 2
        else:
            met = t_native <= t_numpy
        print("{:<52} {:>10.1f} {:>10.1f} {:>10.1f} {:>9.2f} {:>9.2f}x {:>9.2f}x {:>7}".format(
            name, t_native * 1e6, t_numpy * 1e6, t_copy * 1e6, nbytes / t_native / 1e9, speedup, to_copy,
            "met" if met else "MISSED"))
    print("\nTargets: paths that convert or re-lay data at least 3x faster than the NumPy formulation and "
          "within 2x of the copy; run() + get_outputs() no slower than the formulation.")


if __name__ == "__main__":
    main()
