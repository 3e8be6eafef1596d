"""Cases of the runtime binding's data paths (run through bench/bench.py).

Each path is measured against the NumPy formulation of the same steps
(tests/numpy_formulation.py on a plain-Python runtime object) and against its
limit: a plain memmove of (bytes read + bytes written) / 2 plus the library
synchronisation the path cannot do without, called bare through ctypes.
"""
import os

import numpy as np

import numpy_formulation as F
from harness import Case, PlainRuntime, plain_copy, traffic
from quor3lite.api import quor3_types as T
from quor3lite.api.quor3_runtime import QUOR3Runtime, nchw_to_nc1hwc2

MODEL = "quor3sim-model 1\n{}end\n"


def runtime_with(body, folder):
    path = os.path.join(folder, "model{}.q3m".format(abs(hash(body))))
    with open(path, "w") as f:
        f.write(MODEL.format(body))
    rt = QUOR3Runtime(None)
    assert rt.quor_init() == 0
    assert rt.load_model_from_path(path, None) == 0
    assert rt.model_init(T.QUOR3Config()) == 0
    rt.creat_tensor()
    return rt


def with_sync(copy, rt, descriptor, mode):
    """The limit of a path through one block: the copy, then the bare synchronisation."""
    sync, context, mem, mode = rt.lib.quor3_mem_sync, rt.context, descriptor.mem, int(mode)
    return lambda: (copy(), sync(context, mem, mode))


def input_case(name, kind, folder, model, data, written):
    rt = runtime_with(model, folder)
    plain = PlainRuntime(rt)
    rt.set_input_tensor([data], None)
    moved = traffic(data.nbytes, written)
    return Case(name, kind, lambda: rt.set_input_tensor([data], None),
                lambda: F.set_input_tensor(plain, [data], None),
                with_sync(plain_copy(moved), rt, rt.inputs[0], T.QUOR3MemSyncMode.QUOR3_MEMORY_SYNC_TO_DEVICE),
                moved)


def output_case(name, kind, folder, model, data, read, written):
    rt = runtime_with(model, folder)
    plain = PlainRuntime(rt)
    rt.set_input_tensor([data], None)
    assert rt.run() == 0
    moved = traffic(read, written)
    return Case(name, kind, rt.get_outputs, lambda: F.get_outputs(plain),
                with_sync(plain_copy(moved), rt, rt.outputs[0], T.QUOR3MemSyncMode.QUOR3_MEMORY_SYNC_FROM_DEVICE),
                moved)


def cases(folder):
    rng = np.random.default_rng(0)

    x = rng.standard_normal((1, 3, 224, 224)).astype(np.float32)
    moved = traffic(x.nbytes, 224 * 224 * 16 * 4)
    yield Case("pack (1,3,224,224) f32, 16 lanes", "convert", lambda: nchw_to_nc1hwc2(x, 16, 224, 224 * 224),
               lambda: F.nchw_to_nc1hwc2(x, 16, 224, 224 * 224), plain_copy(moved), moved)

    u = rng.integers(0, 256, (1, 64, 56, 56)).astype(np.uint8)
    moved = traffic(u.nbytes, 4 * 56 * 64 * 16)
    yield Case("pack (1,64,56,56) u8, 16 lanes, rows of 64", "convert",
               lambda: nchw_to_nc1hwc2(u, 16, 64, 56 * 64), lambda: F.nchw_to_nc1hwc2(u, 16, 64, 56 * 64),
               plain_copy(moved), moved)

    img = rng.uniform(0, 255, (1, 3, 224, 224)).astype(np.float32)
    yield input_case("set_input f32 NCHW -> u8 NHWC (1,3,224,224)", "convert", folder,
                     "input x dtype=uint8 layout=NHWC shape=1,224,224,3\n"
                     "output y dtype=uint8 layout=NHWC shape=1,224,224,3\n", img, img.size)

    act = rng.uniform(-100, 100, (1, 64, 56, 56)).astype(np.float32)
    yield input_case("set_input f32 NCHW -> i8 NC1HWC2 (1,64,56,56)", "convert", folder,
                     "input x dtype=int8 layout=NC1HWC2 shape=1,4,56,56,16\n"
                     "output y dtype=int8 layout=NCHW shape=1,1,1,1\n", act, act.size)

    # An RGB image into a quantised model: 3 channels in 16 lanes, the plane padded.
    # (its own generator, so that the other cases keep their data)
    rgb = np.random.default_rng(1).uniform(-128, 128, (1, 3, 224, 224)).astype(np.float32)
    rgb_plane = 224 * 224 + 64
    yield input_case("set_input f32 NCHW -> i8 NC1HWC2 3 of 16 lanes, plane {}".format(rgb_plane), "convert",
                     folder, "input x dtype=int8 layout=NC1HWC2 shape=1,1,224,224,16 plane={} channels=3 "
                     "zp=-1 scale=0.0078125\noutput y dtype=int8 layout=NCHW shape=1,1,1,1\n".format(rgb_plane),
                     rgb, rgb_plane * 16)

    yield input_case("set_input f32 NCHW -> f32 NCHW (1,3,224,224)", "copy", folder,
                     "input x dtype=float32 layout=NCHW shape=1,3,224,224\n"
                     "output y dtype=float32 layout=NCHW shape=1,1,1,1\n", x, x.nbytes)

    plane = 56 * 56 + 64
    yield output_case("get_outputs i8 NC1HWC2 plane {} -> f32 (1,64,56,56)".format(plane), "convert", folder,
                      "input x dtype=float32 layout=NCHW shape=1,64,56,56\n"
                      "output g dtype=int8 layout=NC1HWC2 shape=1,4,56,56,16 plane={} zp=3 scale=0.05\n"
                      "op relayout g x\n".format(plane), rng.uniform(-6, 6, (1, 64, 56, 56)).astype(np.float32),
                      4 * plane * 16, 64 * 56 * 56 * 4)

    yield output_case("get_outputs f16 -> f32, 1M elements", "convert", folder,
                      "input x dtype=float32 layout=NCHW shape=1,1,1024,1024\n"
                      "output h dtype=float16 layout=NCHW shape=1,1,1024,1024\nop relayout h x\n",
                      rng.standard_normal((1, 1, 1024, 1024)).astype(np.float32), 2 << 20, 4 << 20)

    yield output_case("get_outputs f32 (1,3,224,224)", "copy", folder,
                      "input x dtype=float32 layout=NCHW shape=1,3,224,224\n"
                      "output y dtype=float32 layout=NCHW shape=1,3,224,224\nop relayout y x\n", x, x.nbytes,
                      x.nbytes)

    rt = runtime_with("input x dtype=float32 layout=NCHW shape=1,2,2,2\n"
                      "output y dtype=float32 layout=NCHW shape=1,2,2,2\nop relayout y x\n", folder)
    plain = PlainRuntime(rt)
    rt.set_input_tensor([np.ones((1, 2, 2, 2), np.float32)], ["NCHW"])
    inputs = (T.QUOR3Tensor * 1)(*rt.inputs)
    outputs = (T.QUOR3Tensor * 1)(*rt.outputs)
    run, context = rt.lib.quor3_run, rt.context
    bare_run = with_sync(lambda: run(context, inputs, 1, outputs, 1), rt, rt.outputs[0],
                         T.QUOR3MemSyncMode.QUOR3_MEMORY_SYNC_FROM_DEVICE)
    yield Case("run() + get_outputs(), 8 floats", "per-call", lambda: (rt.run(), rt.get_outputs()),
               lambda: (F.run(plain), F.get_outputs(plain)), bare_run)
