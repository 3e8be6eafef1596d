.PHONY: demo test bench

# Builds the package into its own venv and runs an inference and a generation
# on the simulated NPU.
demo:
	bash scripts/demo.sh

# Builds and tests on every CPython 3.9-3.12 found, under ASan/UBSan, and cross-built
# on aarch64 CPython 3.11 and 3.9 under qemu-user emulation; a line per leg, then a table.
test:
	bash scripts/test_all.sh

# Native data paths against their NumPy formulation and a plain copy.
bench:
	bash scripts/bench.sh
