#!/usr/bin/env bash
# Benchmarks (`make bench`) of the runtime data paths and the session callbacks: builds the
# project into its own venv (.venvs/bench, reused when present) the same way
# the tests do, then prints the table of native path, NumPy formulation and
# plain copy with their ratios.
set -eu
source "$(dirname "$0")/common.sh"
cd "$REPO"
mkdir -p "$VENVS" build

PY=${BENCH_PYTHON:-$(find_interpreters 3.12 3.11 3.10 3.9 | head -n 1)}
if [ -z "$PY" ]; then
    echo "No CPython 3.9-3.12 found for the benchmark." >&2
    exit 1
fi
VENV=$VENVS/bench
if [ ! -x "$VENV/bin/python" ]; then
    make_venv "$PY" "$VENV"
fi
QUOR3_TEST_LIBS=ON install_project "$VENV" build/bench  # the alternative library of the plain-class types
# Idle BLAS worker threads spin and disturb the timings; none of these paths uses BLAS.
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
PYTHONPATH=tests "$VENV/bin/python" bench/bench.py "$@"  # tests/: the NumPy formulation the paths are measured against
