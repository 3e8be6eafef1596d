"""Write the sample embedding table for language-model sessions on the simulated NPU.

    python tools/gen_llm.py --out DIR

writes ``embed.bin`` into DIR: a headerless table of little-endian float16
values, ``VOCAB_SIZE`` rows of ``EMBED_DIM`` values each, row r holding the
embedding of token id r.  Value (r, j) is ((r*7 + j*3) % 17 - 8) / 8, a
multiple of 1/8 from -1 to 1, exact in half precision.  From Python (with this
folder on ``sys.path``): ``from gen_llm import write_llm_data``.
"""
import argparse
import collections
import os

import numpy as np

VOCAB_SIZE = 256
EMBED_DIM = 16  # the simulated NPU's default embedding width
EMBED_FILE = "embed.bin"

LLMData = collections.namedtuple("LLMData", "embed_path vocab_size embed_dim")


def embed_table(vocab_size=VOCAB_SIZE, embed_dim=EMBED_DIM):
    """The table as a (vocab_size, embed_dim) float16 array."""
    r = np.arange(vocab_size).reshape(-1, 1)
    j = np.arange(embed_dim).reshape(1, -1)
    return (((r * 7 + j * 3) % 17 - 8) / 8).astype("<f2")


def write_llm_data(out_dir, vocab_size=VOCAB_SIZE, embed_dim=EMBED_DIM):
    """Write ``embed.bin`` into ``out_dir`` (created when missing); returns an LLMData."""
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, EMBED_FILE)
    embed_table(vocab_size, embed_dim).tofile(path)
    return LLMData(path, vocab_size, embed_dim)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="folder to write the table into")
    parser.add_argument("--vocab-size", type=int, default=VOCAB_SIZE)
    parser.add_argument("--embed-dim", type=int, default=EMBED_DIM)
    args = parser.parse_args(argv)
    data = write_llm_data(args.out, args.vocab_size, args.embed_dim)
    print("embed: {} ({} x {} float16)".format(data.embed_path, data.vocab_size, data.embed_dim))


if __name__ == "__main__":
    main()
