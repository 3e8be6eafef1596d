#!/usr/bin/env bash
# Builds and tests the project once per CPython 3.9-3.12 found on this machine,
# each in a fresh venv, then once more with AddressSanitizer and
# UndefinedBehaviorSanitizer on one interpreter.  Fails when no interpreter is
# found, when a build fails, when a test fails or when a sanitizer reports.
set -u
source "$(dirname "$0")/common.sh"
cd "$REPO"
mkdir -p "$VENVS" build

mapfile -t PYTHONS < <(find_interpreters 3.9 3.10 3.11 3.12)
if [ ${#PYTHONS[@]} -eq 0 ]; then
    echo "No CPython 3.9-3.12 found (looked in ${PYENV_ROOT:-$HOME/.pyenv}/versions and on PATH)." >&2
    exit 1
fi

# One leg: fresh venv, install, tests.  Runs in the background; its log is printed afterwards.
leg() {
    local py=$1 name=$2 sanitize=$3
    local venv=$VENVS/$name
    set -e
    make_venv "$py" "$venv"
    if [ "$sanitize" = 1 ]; then
        QUOR3_SANITIZE=ON install_project "$venv" "build/$name"
        local asan ubsan
        asan=$(gcc -print-file-name=libasan.so)
        ubsan=$(gcc -print-file-name=libubsan.so)
        ( cd "$REPO" && LD_PRELOAD="$asan $ubsan" PYTHONMALLOC=malloc \
          ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
          "$venv/bin/python" -m pytest -q -p no:cacheprovider --capture=sys tests )
    else
        install_project "$venv" "build/$name"
        ( cd "$REPO" && "$venv/bin/python" -m pytest -q -p no:cacheprovider --capture=sys tests )
    fi
}

declare -a NAMES PIDS
for py in "${PYTHONS[@]}"; do
    ver=$("$py" -c 'import platform; print(platform.python_version())')
    name=py$ver
    NAMES+=("$name")
    leg "$py" "$name" 0 >"build/$name.log" 2>&1 &
    PIDS+=($!)
done
SAN_PY=${PYTHONS[-1]}
SAN_NAME=asan-py$("$SAN_PY" -c 'import platform; print(platform.python_version())')
NAMES+=("$SAN_NAME")
leg "$SAN_PY" "$SAN_NAME" 1 >"build/$SAN_NAME.log" 2>&1 &
PIDS+=($!)

status=0
declare -a RESULTS
for i in "${!PIDS[@]}"; do
    if wait "${PIDS[$i]}"; then r=ok; else r=FAILED; status=1; fi
    RESULTS+=("${NAMES[$i]}: $r")
    echo "=================== ${NAMES[$i]} ($r)"
    cat "build/${NAMES[$i]}.log"
done

echo
echo "Tested interpreters:"
printf '  %s\n' "${RESULTS[@]}"
exit $status
