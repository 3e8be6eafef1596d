"""Sample files of the simulated NPU: models and an embedding table.

    python -m quor3lite.sim.samples --out DIR

writes one ``NAME.q3m`` file per model of ``MODELS`` and ``embed.bin`` into
DIR.  From Python: ``write_models(DIR)`` and ``write_llm_data(DIR)``.

A model file names the model's input and output tensors and says what a run
computes from them (the README, "Model file format of the simulated NPU").

``embed.bin`` is a headerless table of little-endian float16 values,
``VOCAB_SIZE`` rows of ``EMBED_DIM`` values each, row r holding the embedding
of token id r.  Value (r, j) is ((r*7 + j*3) % 17 - 8) / 8, a multiple of 1/8
from -1 to 1, exact in half precision.
"""
import argparse
import collections
import os

import numpy as np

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

VOCAB_SIZE = 256
EMBED_DIM = 16  # the simulated NPU's default embedding width
EMBED_FILE = "embed.bin"

LLMData = collections.namedtuple("LLMData", "embed_path vocab_size embed_dim")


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


def embed_table(vocab_size=VOCAB_SIZE, embed_dim=EMBED_DIM):
    """The embedding table as a (vocab_size, embed_dim) float16 array."""
    r = np.arange(vocab_size).reshape(-1, 1)
    j = np.arange(embed_dim).reshape(1, -1)
    return (((r * 7 + j * 3) % 17 - 8) / 8).astype("<f2")


def write_llm_data(out_dir, vocab_size=VOCAB_SIZE, embed_dim=EMBED_DIM):
    """Write ``embed.bin`` into ``out_dir`` (created when missing); returns an LLMData."""
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, EMBED_FILE)
    embed_table(vocab_size, embed_dim).tofile(path)
    return LLMData(path, vocab_size, embed_dim)


def parser(description, what):
    """Command-line options of a generator: --out, and the table's sizes when it writes the table."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--out", required=True, help="folder to write the {} into".format(what))
    return p


def add_table_options(p):
    p.add_argument("--vocab-size", type=int, default=VOCAB_SIZE, help="rows of the embedding table")
    p.add_argument("--embed-dim", type=int, default=EMBED_DIM, help="values per row of the embedding table")


def print_models(out_dir):
    for name, path in write_models(out_dir).items():
        print("{}: {}".format(name, path))


def print_llm_data(out_dir, vocab_size, embed_dim):
    data = write_llm_data(out_dir, vocab_size, embed_dim)
    print("embed: {} ({} x {} float16)".format(data.embed_path, data.vocab_size, data.embed_dim))


def main(argv=None):
    p = parser("Write the sample models and embedding table of the simulated NPU.", "sample files")
    add_table_options(p)
    args = p.parse_args(argv)
    print_models(args.out)
    print_llm_data(args.out, args.vocab_size, args.embed_dim)


if __name__ == "__main__":
    main()
