"""One inference and one generation on the simulated NPU.

    python examples/demo.py DATA_DIR

DATA_DIR holds the sample models written by tools/gen_models.py.
"""
import logging
import pathlib
import sys

from quor3lite.api import quor3_types as t
from quor3lite.api.quor3_runtime import QUOR3Runtime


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
    print("release:", rt.release())


def main(argv):
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    data = pathlib.Path(argv[1] if len(argv) > 1 else "build/demo-data")
    inference(data)


if __name__ == "__main__":
    main(sys.argv)
