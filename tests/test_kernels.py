"""The fast kernels against the portable loops they stand in for.

Each case runs a data path on random buffers in two fresh processes, one kept
to the portable loops (QUOR3_KERNELS=baseline) and one free to take the fast
ones (on x86-64 the AVX2 build of the loops and the hand-written AVX2 paths,
on aarch64 the NEON paths), and the two must give the same bytes.  The shapes put pixels in tails
shorter than a vector, rows with padding between them, channel groups that
are only partly used, and views whose strides are not the packed ones."""
import json
import os
import pathlib
import platform
import subprocess
import sys
from ctypes import string_at

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent
MODEL = "quor3sim-model 1\n{}end\n"


def has_fast_paths():
    if platform.machine() in ("aarch64", "arm64"):
        return True  # NEON
    if platform.machine() not in ("x86_64", "AMD64"):
        return False  # (an emulator can show the host's /proc/cpuinfo)
    try:
        flags = pathlib.Path("/proc/cpuinfo").read_text().split()
    except OSError:
        return False
    return "avx2" in flags and "f16c" in flags


def random_array(rng, dtype, shape, low=None, high=None):
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        lo, hi = (-1000, 1000) if low is None else (low, high)
        return rng.uniform(lo, hi, shape).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, shape, endpoint=True).astype(dtype)


# ------------------------------------------------------------------ packing
# (dtype, (n, c, h, w), lanes, row padding, how the source is viewed)
PACKS = {
    "u8 16 channels, width 16": ("uint8", (1, 16, 3, 16), 16, 0, "plain"),
    "u8 32 channels, width 23, padded rows": ("uint8", (2, 32, 4, 23), 16, 5, "plain"),
    "u8 40 channels, width 37": ("uint8", (1, 40, 3, 37), 16, 3, "plain"),
    "u8 16 channels, width 9 (under a vector)": ("uint8", (1, 16, 2, 9), 16, 2, "plain"),
    "u8 channels every other one": ("uint8", (1, 16, 3, 24), 16, 1, "every other channel"),
    "u8 transposed from NHWC": ("uint8", (1, 16, 5, 20), 16, 0, "from NHWC"),
    "f32 3 channels into 16 lanes, width 13": ("float32", (1, 3, 4, 13), 16, 3, "plain"),
    "f32 3 channels into 8 lanes, width 8": ("float32", (2, 3, 2, 8), 8, 0, "plain"),
    "f32 11 channels into 8 lanes, width 29": ("float32", (1, 11, 3, 29), 8, 4, "plain"),
    "f32 5 channels into 16 lanes, pixels every other one": ("float32", (1, 5, 3, 18), 16, 2, "every other pixel"),
    "f32 8 channels into 24 lanes": ("float32", (1, 8, 2, 17), 24, 1, "plain"),
    "f32 20 channels into 32 lanes, width 9": ("float32", (1, 20, 3, 9), 32, 2, "plain"),
    "i32 19 channels into 16 lanes, width 33": ("int32", (1, 19, 2, 33), 16, 0, "plain"),
    "f32 3 channels, rows reversed": ("float32", (1, 3, 3, 21), 16, 0, "rows reversed"),
    "f16 6 channels into 16 lanes": ("float16", (1, 6, 3, 19), 16, 2, "plain"),
    "f64 3 channels into 4 lanes": ("float64", (1, 3, 3, 11), 4, 1, "plain"),
}


def viewed(rng, dtype, shape, how):
    n, c, h, w = shape
    if how == "every other channel":
        return random_array(rng, dtype, (n, 2 * c, h, w))[:, ::2]
    if how == "every other pixel":
        return random_array(rng, dtype, (n, c, h, 2 * w))[..., ::2]
    if how == "from NHWC":
        return random_array(rng, dtype, (n, h, w, c)).transpose(0, 3, 1, 2)
    if how == "rows reversed":
        return random_array(rng, dtype, shape)[:, :, ::-1]
    return random_array(rng, dtype, shape)


def pack_case(name, folder):
    from quor3lite.api.quor3_runtime import nchw_to_nc1hwc2
    dtype, shape, lanes, padding, how = PACKS[name]
    src = viewed(np.random.default_rng(len(name)), dtype, shape, how)
    h, w = shape[2], shape[3]
    row_stride = w + padding
    packed = nchw_to_nc1hwc2(src, lanes, row_stride, (h - 1) * row_stride + w + padding + 7)
    return packed.tobytes()


# ------------------------------------------------------------------ input and output conversions
def runtime(folder, body):
    from quor3lite.api import quor3_types as T
    from quor3lite.api.quor3_runtime import QUOR3Runtime
    path = os.path.join(folder, "m{}.q3m".format(abs(hash(body))))
    pathlib.Path(path).write_text(MODEL.format(body))
    rt = QUOR3Runtime(None)
    assert rt.quor_init() == 0 and rt.load_model_from_path(path, None) == 0
    assert rt.model_init(T.QUOR3Config()) == 0
    rt.creat_tensor()
    return rt


def input_block(rt):
    block = rt.inputs[0]
    return string_at(block.mem.contents.virt_addr, block.attr.contents.aligned_size)


def input_of(body, shape, low, high, data_format, seed, at=None, value=None):
    """f32 values of `shape` written into the input of the model `body`; `value`
    (one the cast does not admit) placed at index `at` of the array."""
    def case(folder):
        rt = runtime(folder, body)
        data = random_array(np.random.default_rng(seed), np.float32, shape, low, high)
        if at is not None:
            data[at] = value
        rt.set_input_tensor([data], data_format)
        return input_block(rt)
    return case


def grouped_input(dtype, c, h, w, plane_extra, low, high, refused=None):
    """f32 NCHW values into a grouped input of `dtype`; `refused` places a value
    the cast does not admit at (channel, y, x)."""
    body = ("input x dtype={} layout=NC1HWC2 shape=1,{},{},{},16 plane={} channels={}\n"
            "output y dtype=int8 layout=NCHW shape=1,1,1,1\n").format(dtype, (c + 15) // 16, h, w,
                                                                     h * w + plane_extra, c)
    at = None if refused is None else (0,) + refused
    return input_of(body, (1, c, h, w), low, high, ["NCHW"], c * w, at, 300.0)


def image_input(w, refused=None):
    body = ("input x dtype=uint8 layout=NHWC shape=1,5,{0},3\n"
            "output y dtype=uint8 layout=NHWC shape=1,5,{0},3\n").format(w)
    at = None if refused is None else (0,) + refused
    return input_of(body, (1, 3, 5, w), -0.99, 255.99, None, w, at, 256.0)


def half_input(n, refused=None):
    """f32 values into a float16 input (a checked cast, over whole rows); `refused`
    places a value whose half would be subnormal (NumPy's cast) in the second row."""
    body = ("input x dtype=float16 layout=NCHW shape=1,1,2,{0}\n"
            "output y dtype=float16 layout=NCHW shape=1,1,2,{0}\n").format(n)
    at = None if refused is None else (0, 0, 1, refused)
    return input_of(body, (1, 1, 2, n), -6e4, 6e4, ["NCHW"], n, at, 1e-6)


def output_of(out_type, shape, extra, nan=False):
    def case(folder):
        dims = ",".join(map(str, shape))
        rt = runtime(folder, "input x dtype=float32 layout=NCHW shape={}\n"
                             "output y dtype={} {}\nop relayout y x\n".format(dims, out_type, extra))
        data = random_array(np.random.default_rng(len(extra)), np.float32, shape, -7, 7)
        if nan:
            data.flat[-1] = np.nan
        rt.set_input_tensor([data], ["NCHW"])
        assert rt.run() == 0
        return rt.get_outputs()[0].tobytes()
    return case


CONVERSIONS = {
    "f32 to i8, 16 channels, width 8": grouped_input("int8", 16, 3, 8, 0, -128.99, 127.99),
    "f32 to i8, 32 channels, width 13, padded plane": grouped_input("int8", 32, 3, 13, 11, -128.99, 127.99),
    "f32 to i8, 20 channels (a part-used group)": grouped_input("int8", 20, 2, 21, 0, -100, 100),
    "f32 to u8, 16 channels, width 27": grouped_input("uint8", 16, 2, 27, 5, -0.99, 255.99),
    "f32 to i8, a refused value in the tail": grouped_input("int8", 16, 2, 11, 0, -50, 50, refused=(15, 1, 10)),
    "f32 to i8, 3 of 16 channels, width 29, padded plane": grouped_input("int8", 3, 3, 29, 13, -128.99, 127.99),
    "f32 to u8, 1 of 16 channels, width 8": grouped_input("uint8", 1, 2, 8, 3, -0.99, 255.99),
    "f32 to i8, 3 of 16 channels, a refused value in the tail": grouped_input("int8", 3, 2, 19, 5, -50, 50,
                                                                               refused=(2, 1, 17)),
    "f32 to u8 NHWC, width 37": image_input(37),
    "f32 to u8 NHWC, width 16": image_input(16),
    "f32 to u8 NHWC, a refused value in the second row": image_input(41, refused=(2, 1, 3)),
    "f32 to f16, width 37": half_input(37),
    "f32 to f16, a refused value": half_input(29, refused=5),
    "i8 grouped out, 16 channels, padded plane": output_of(
        "int8", (1, 16, 3, 11), "layout=NC1HWC2 shape=1,1,3,11,16 plane=40 zp=-3 scale=0.07"),
    "i8 grouped out, 32 channels": output_of(
        "int8", (1, 32, 2, 9), "layout=NC1HWC2 shape=1,2,2,9,16 zp=5 scale=0.5"),
    "f16 out with a NaN": output_of("float16", (1, 2, 5, 13), "layout=NCHW shape=1,2,5,13", nan=True),
}


def results(folder):
    """Every case's bytes, as hexadecimal text."""
    out = {name: pack_case(name, folder).hex() for name in PACKS}
    out.update({name: case(folder).hex() for name, case in CONVERSIONS.items()})
    return out


def results_with(kernels, folder):
    env = {k: v for k, v in os.environ.items() if k != "QUOR3_KERNELS"}
    if kernels:
        env["QUOR3_KERNELS"] = kernels
    env["PYTHONPATH"] = os.pathsep.join([str(HERE)] + env.get("PYTHONPATH", "").split(os.pathsep))
    script = "import json, sys, test_kernels; print(json.dumps(test_kernels.results(sys.argv[1])))"
    proc = subprocess.run([sys.executable, "-c", script, str(folder)], env=env, cwd=str(HERE),
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def both(tmp_path_factory):
    if not has_fast_paths():
        pytest.skip("this processor has neither AVX2/F16C nor NEON: the portable loops are the only ones")
    return (results_with("baseline", tmp_path_factory.mktemp("portable")),
            results_with(None, tmp_path_factory.mktemp("fast")))


@pytest.mark.parametrize("name", list(PACKS) + list(CONVERSIONS))
def test_fast_paths_give_the_portable_bytes(both, name):
    portable, fast = both
    assert fast[name] == portable[name]
