#!/usr/bin/env bash
# Sets up a venv with the package and runs the demo on the simulated NPU.
set -eu
source "$(dirname "$0")/common.sh"
cd "$REPO"
PY=$(find_interpreters 3.12 3.11 3.10 3.9 | head -n 1)
[ -n "$PY" ] || { echo "No CPython 3.9-3.12 found." >&2; exit 1; }
VENV=$VENVS/demo
if [ ! -x "$VENV/bin/python" ]; then
    make_venv "$PY" "$VENV"
fi
echo "Building the package into .venvs/demo (about half a minute; pip prints nothing meanwhile)"
install_project "$VENV" build/demo
mkdir -p build/demo-data
"$VENV/bin/python" -m quor3lite.sim.samples --out build/demo-data >/dev/null
"$VENV/bin/python" examples/demo.py build/demo-data
