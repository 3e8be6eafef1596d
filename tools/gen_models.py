"""Write the sample models of the simulated NPU.

    python tools/gen_models.py --out DIR

writes one ``NAME.q3m`` file per model below into DIR.  From Python (with
this folder on ``sys.path``): ``from gen_models import write_models``.
The file format is described in the README ("Model file format of the
simulated NPU").
"""
import argparse
import os

SUFFIX = ".q3m"

MODELS = {
    # Two inputs of different element types, layouts, cores and aligned sizes,
    # summed into one float32 output.
    "two_in_one_out": """\
input x dtype=float32 layout=NCHW shape=1,3,4,4 core=0
input y dtype=uint8 layout=NHWC shape=1,4,4,3 core=1 aligned=256
output sum dtype=float32 layout=NCHW shape=1,3,4,4
op add sum x y
""",
    # A 224x224 image copied into a quantised channel-grouped output whose
    # planes carry 96 filler slots, a half-precision copy and a uint8 copy.
    "image": """\
input image dtype=float32 layout=NCHW shape=1,3,224,224
output grouped dtype=int8 layout=NC1HWC2 shape=1,1,224,224,16 plane=50272 channels=3 zp=-5 scale=0.05
output half dtype=float16 layout=NCHW shape=1,3,224,224
output bytes dtype=uint8 layout=NHWC shape=1,224,224,3
op relayout grouped image
op relayout half image
op relayout bytes image
""",
    # A channel-grouped input (3 channels in one group of 16, planes of 20
    # slots for 4x4 pixels) unpacked into an NCHW output.
    "nc1hwc2_in": """\
input packed dtype=float32 layout=NC1HWC2 shape=1,1,4,4,16 plane=20 channels=3
output plain dtype=float32 layout=NCHW shape=1,3,4,4
op relayout plain packed
""",
    # No inputs: one output filled with a constant.
    "no_inputs": """\
output const dtype=float32 layout=UNDEFINED shape=2,3
op fill const 1.5
""",
    # One input, three outputs in different layouts and element types.
    "three_outputs": """\
input x dtype=float32 layout=NCHW shape=1,2,2,2
output copy dtype=float32 layout=NCHW shape=1,2,2,2
output nhwc dtype=float16 layout=NHWC shape=1,2,2,2
output q dtype=int8 layout=NCHW shape=1,2,2,2 zp=3 scale=0.5
op relayout copy x
op relayout nhwc x
op relayout q x
""",
    # A quantised int8 input and a half-precision input, summed.
    "quantised_inputs": """\
input q dtype=int8 layout=NCHW shape=1,2,3,3 zp=3 scale=0.5
input h dtype=float16 layout=NCHW shape=1,2,3,3
output sum dtype=float32 layout=NCHW shape=1,2,3,3
op add sum q h
""",
    # The demo and benchmark model: an NHWC camera image in, a quantised
    # channel-grouped map and a half-precision NCHW copy out.
    "demo_224": """\
input image dtype=float32 layout=NHWC shape=1,224,224,3
output features dtype=int8 layout=NC1HWC2 shape=1,1,224,224,16 channels=3 scale=0.015625
output preview dtype=float16 layout=NCHW shape=1,3,224,224
op relayout features image
op relayout preview image
""",
}


def model_text(body):
    """A complete model file around the tensor and op lines of ``body``."""
    return "quor3sim-model 1\n" + body + "end\n"


def write_models(out_dir):
    """Write every model into ``out_dir`` (created when missing); returns {name: path}."""
    os.makedirs(out_dir, exist_ok=True)
    paths = {}
    for name, body in MODELS.items():
        path = os.path.join(out_dir, name + SUFFIX)
        with open(path, "w", encoding="ascii") as f:
            f.write(model_text(body))
        paths[name] = path
    return paths


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="folder to write the models into")
    args = parser.parse_args(argv)
    for name, path in write_models(args.out).items():
        print("{}: {}".format(name, path))


if __name__ == "__main__":
    main()
