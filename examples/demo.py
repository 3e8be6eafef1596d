"""One inference and one generation on the simulated NPU.

    python examples/demo.py DATA_DIR

DATA_DIR holds the sample models written by tools/gen_models.py.
"""
import logging
import pathlib
import sys
import time

import numpy as np

from quor3lite.api import quor3_types as t
from quor3lite.api.quor3_runtime import QUOR3Runtime

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from demo_generation import generation  # noqa: E402


def describe(rt, kind, attrs):
    for attr in attrs:
        print("  {} {}: shape={} type={} layout={} aligned_size={}".format(
            kind, attr.index, rt.get_tensor_shape(attr), t.quor3_get_type_string(attr.dtype),
            t.quor3_get_layout_string(attr.layout), attr.aligned_size))


def inference(data):
    rt = QUOR3Runtime("sim")
    devs = rt.list_devices()
    print("devices:", [devs.ids[i].value.decode() for i in range(devs.n_devices)] if devs else None)
    assert rt.quor_init() == 0
    print(rt.get_sdk_version()[0], end="")

    model = data / "demo_224.q3m"
    assert rt.load_model_from_path(str(model), None) == 0
    assert rt.model_init(t.QUOR3Config()) == 0
    print("model loaded from a file:", model.name, "inputs/outputs:", rt.get_io_num())
    assert rt.load_model_from_data(model.read_bytes(), b"") == 0
    assert rt.model_init(t.QUOR3Config()) == 0
    print("model loaded from memory:", len(model.read_bytes()), "bytes")
    describe(rt, "input", rt.get_inputs_tensor_attr())
    describe(rt, "output", rt.get_outputs_tensor_attr())

    rt.creat_tensor()
    image = np.random.default_rng(0).random((1, 3, 224, 224), dtype=np.float32)  # NCHW camera frame
    rounds = 50
    start = time.perf_counter()
    for _ in range(rounds):
        rt.set_input_tensor([image], ["NCHW"])
        ret = rt.run()
        outputs = rt.get_outputs()
    per_inference = (time.perf_counter() - start) / rounds
    print("inference:", ret)
    for i, out in enumerate(outputs):
        print("  output {}: shape={} dtype={} first values={}".format(
            i, out.shape, out.dtype, np.array2string(out.ravel()[:4], precision=4)))
    print("  largest error of the quantised features over the 3 image channels: {:.4f}".format(
        float(np.abs(outputs[0][:, :3] - image).max())))
    print("time per inference (set_input_tensor + run + get_outputs): {:.3f} ms".format(per_inference * 1e3))
    return rt


def main(argv):
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    data = pathlib.Path(argv[1] if len(argv) > 1 else "build/demo-data")
    rt = inference(data)
    print()
    generation(rt, str(data / "embed.bin"))
    rt.destroy_tensor()
    print("release:", rt.release())


if __name__ == "__main__":
    main(sys.argv)
