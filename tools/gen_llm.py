"""Write the sample embedding table of the simulated NPU (that of quor3lite.sim.samples).

    python tools/gen_llm.py --out DIR

The installed package does the same with ``python -m quor3lite.sim.samples``.
"""
from quor3lite.sim.samples import (EMBED_DIM, EMBED_FILE, VOCAB_SIZE, LLMData, add_table_options,  # noqa: F401
                                   embed_table, parser, print_llm_data, write_llm_data)


def main(argv=None):
    p = parser(__doc__.splitlines()[0], "table")
    add_table_options(p)
    args = p.parse_args(argv)
    print_llm_data(args.out, args.vocab_size, args.embed_dim)


if __name__ == "__main__":
    main()
