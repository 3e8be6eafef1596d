# Shared by the build-and-test and demo scripts: interpreters, venvs, install.
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENVS=$REPO/.venvs
BUILD_PINS=(scikit-build-core==0.11.6 pybind11==3.1.0 "cmake>=3.18" ninja)
PIP_QUIET=(--quiet --disable-pip-version-check --no-warn-script-location --root-user-action=ignore)
# pytest in the test legs: quiet, and the summary names the failures, the errors
# and the reason of every skipped test.
PYTEST_OPTS=(-q -p no:cacheprovider --capture=sys -rfEs)

# step TEXT: a line in a leg's log with the seconds since the leg began (LEG_T0).
step() {
    echo "--- [$((SECONDS - ${LEG_T0:-0}))s] $*"
}

# Prints the newest interpreter of each wanted minor version found on this machine.
find_interpreters() {
    local root=${PYENV_ROOT:-$HOME/.pyenv} minor best
    for minor in "$@"; do
        best=$(ls -d "$root"/versions/"$minor".* 2>/dev/null | grep -E "/$minor\.[0-9]+$" | sort -V | tail -n 1)
        if [ -n "$best" ] && [ -x "$best/bin/python$minor" ]; then
            echo "$best/bin/python$minor"
        elif command -v "python$minor" >/dev/null 2>&1; then
            command -v "python$minor"
        fi
    done
}

# The oldest NumPy that the package's metadata accepts (the N of "numpy>=N" in
# pyproject.toml's dependencies; the build requirement asks for a newer one).
numpy_floor() {
    sed -nE '/^dependencies *=/ s/.*"numpy *>= *([0-9][0-9.]*)".*/\1/p' "$REPO/pyproject.toml" | head -n 1
}

# make_venv PYTHON DIR: a fresh venv with the build and test requirements
# (not compiled to byte code at install: what is imported is compiled then).
make_venv() {
    local py=$1 dir=$2
    rm -rf "$dir"
    "$py" -m venv "$dir"
    "$dir/bin/pip" install "${PIP_QUIET[@]}" --no-compile --upgrade pip
    "$dir/bin/pip" install "${PIP_QUIET[@]}" --no-compile numpy pytest hypothesis "${BUILD_PINS[@]}"
}

# install_project VENV BUILD_DIR: builds and installs the project into the venv.
install_project() {
    local dir=$1 build=$2
    "$dir/bin/pip" install "${PIP_QUIET[@]}" --no-build-isolation --no-deps \
        -C build-dir="$build" -C cmake.build-type=Release "$REPO"
}
