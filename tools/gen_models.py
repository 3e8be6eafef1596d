"""Write the sample models of the simulated NPU (those of quor3lite.sim.samples).

    python tools/gen_models.py --out DIR

The installed package does the same with ``python -m quor3lite.sim.samples``.
"""
from quor3lite.sim.samples import MODELS, SUFFIX, model_text, parser, print_models, write_models  # noqa: F401


def main(argv=None):
    print_models(parser(__doc__.splitlines()[0], "models").parse_args(argv).out)


if __name__ == "__main__":
    main()
