.PHONY: demo test bench

# Builds the package into its own venv and runs an inference and a generation
# on the simulated NPU.
demo:
	bash scripts/demo.sh

# Builds and tests on every CPython 3.9-3.12 found, then under ASan/UBSan.
test:
	bash scripts/test_all.sh

# Native data paths against their NumPy formulation and a plain copy.
bench:
	bash scripts/bench.sh
