"""One inference and one generation on the simulated NPU, step by step.

    python -m quor3lite.sim.samples --out DATA_DIR
    python examples/demo.py DATA_DIR

DATA_DIR holds the sample models and the embedding table.  Every figure
printed comes from the simulated NPU: the runtime library built with this
package computes on the CPU what the NPU would, so its times say nothing
about real hardware.
"""
import logging
import pathlib
import sys
import time

import numpy as np

from quor3lite.api import quor3_types as t
from quor3lite.api.quor3_runtime import QUOR3Runtime

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from demo_generation import generation, status, step  # noqa: E402


def describe(rt, kind, attrs):
    for attr in attrs:
        print("    {} {}: shape={} type={} layout={} aligned_size={}".format(
            kind, attr.index, rt.get_tensor_shape(attr), t.quor3_get_type_string(attr.dtype),
            t.quor3_get_layout_string(attr.layout), attr.aligned_size))


def inference(data):
    step("Open the runtime library (the simulated NPU built with this package)")
    rt = QUOR3Runtime("sim")
    devs = rt.list_devices()
    print("    devices:", [devs.ids[i].value.decode() for i in range(devs.n_devices)] if devs else None)
    step("Create the library context")
    print("    quor_init:", status(rt.quor_init()))
    _, api, drv = rt.get_sdk_version()
    print("    library versions: API {}, driver {}".format(api, drv))

    model = data / "demo_224.q3m"
    step("Load the model from its file and prepare it for runs")
    print("    load_model_from_path({}):".format(model.name), status(rt.load_model_from_path(str(model), None)))
    print("    model_init:", status(rt.model_init(t.QUOR3Config())))
    step("Load the same model again, from bytes in memory: the other way to give the library a model")
    blob = model.read_bytes()
    print("    load_model_from_data({} bytes):".format(len(blob)), status(rt.load_model_from_data(blob, b"")))
    print("    model_init:", status(rt.model_init(t.QUOR3Config())))
    print("    inputs, outputs:", rt.get_io_num())
    describe(rt, "input", rt.get_inputs_tensor_attr())
    describe(rt, "output", rt.get_outputs_tensor_attr())

    step("Allocate a memory block for every input and output")
    rt.creat_tensor()
    step("Write an NCHW camera frame into the NHWC input, run, read the outputs (50 times)")
    image = np.random.default_rng(0).random((1, 3, 224, 224), dtype=np.float32)
    rounds = 50
    start = time.perf_counter()
    for _ in range(rounds):
        rt.set_input_tensor([image], ["NCHW"])
        ret = rt.run()
        outputs = rt.get_outputs()
    per_inference = (time.perf_counter() - start) / rounds
    print("    run:", status(ret))
    for i, out in enumerate(outputs):
        print("    output {}: shape={} dtype={} first values={}".format(
            i, out.shape, out.dtype, np.array2string(out.ravel()[:4], precision=4)))
    print("    largest error of the quantised features over the 3 image channels: {:.4f}".format(
        float(np.abs(outputs[0][:, :3] - image).max())))
    print("    time per inference on the simulated NPU (set_input_tensor + run + get_outputs): {:.3f} ms".format(
        per_inference * 1e3))
    return rt


def main(argv):
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    data = pathlib.Path(argv[1] if len(argv) > 1 else "build/demo-data")
    rt = inference(data)
    print()
    generation(rt, str(data / "embed.bin"))
    print()
    step("Give back the memory blocks and the context")
    print("    destroy_tensor:", status(rt.destroy_tensor()))
    print("    release:", status(rt.release()))


if __name__ == "__main__":
    main(sys.argv)
