#!/usr/bin/env bash
# Builds and tests the project in legs that run side by side: once per CPython
# 3.9-3.12 found on this machine, each in a fresh venv; once more with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer on the newest
# of them (whose plain leg also runs the suite once with QUOR3_INTERNALS=off); and,
# cross-built, on Debian's aarch64 CPython 3.11 and 3.9 under qemu-user
# emulation (scripts/aarch64.sh; QUOR3_AARCH64=off leaves those out).  The
# CPython 3.10 leg (3.9 without it) runs the suite once more with the oldest
# NumPy that pyproject.toml accepts.
#
# Prints a line whenever a leg moves on to its next step and one per leg as it
# finishes, with a short status of the running legs when nothing else was
# printed for 30 seconds; names the interpreters it looked for and did not
# find, shows the log of every failed leg and ends with a table and the total
# of the tests.  Fails when no interpreter is found, when a build
# fails, when a test fails or when a sanitizer reports.  Each leg's log is in
# build/LEG.log.
set -u
source "$(dirname "$0")/common.sh"
# The tests run with the alternative-layout test library built beside the package.
export QUOR3_TEST_LIBS=ON
source "$(dirname "$0")/aarch64.sh"
cd "$REPO"
mkdir -p "$VENVS" build
T0=$SECONDS
CORES=$(nproc)

elapsed() {
    local s=$1
    printf '%d:%02d' $((s / 60)) $((s % 60))
}

# --- interpreters ---------------------------------------------------------
WANTED=(3.9 3.10 3.11 3.12)
declare -a PYTHONS NOTES
for minor in "${WANTED[@]}"; do
    py=$(find_interpreters "$minor")
    if [ -n "$py" ]; then
        PYTHONS+=("$py")
    else
        NOTES+=("CPython $minor not found (looked in ${PYENV_ROOT:-$HOME/.pyenv}/versions and on PATH): no x86-64 leg for it")
    fi
done
if [ ${#PYTHONS[@]} -eq 0 ]; then
    echo "No CPython 3.9-3.12 found (looked in ${PYENV_ROOT:-$HOME/.pyenv}/versions and on PATH)." >&2
    exit 1
fi
# The oldest NumPy that the metadata accepts has wheels for CPython 3.10 and 3.9 (not for 3.11 and later).
FLOOR=$(numpy_floor)
FLOOR_PY=$(find_interpreters 3.10 3.9 | head -n 1)
if [ -z "$FLOOR" ]; then
    echo "No NumPy floor found in pyproject.toml (\"numpy>=N\")." >&2
    exit 1
fi
[ -n "$FLOOR_PY" ] || NOTES+=("CPython 3.10 and 3.9 not found: no leg runs the suite with NumPy $FLOOR")
AARCH64=${QUOR3_AARCH64:-on}
if [ "$AARCH64" = off ]; then
    NOTES+=("aarch64 legs left out (QUOR3_AARCH64=off)")
else
    NOTES+=("aarch64: CPython 3.10 and 3.12 are not built for arm64 in Debian 11 or 12: no leg for them")
fi
printf '%s\n' "${NOTES[@]}"

# --- host tools -----------------------------------------------------------
# The cross compiler and qemu-user, and a compiler cache: builds of a later run
# (and the sanitizer and the plain leg of one interpreter) take objects from it.
if [ "$AARCH64" != off ]; then
    if ! aarch64_host_tools >build/host-tools.log 2>&1; then
        AARCH64=broken
    fi
fi
if ! command -v ccache >/dev/null && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ccache >/dev/null 2>&1 ||
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ccache; } \
        >/dev/null 2>&1
fi
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    # Paths inside the repo hashed as relative ones, so that every leg and every clone shares the objects.
    export CCACHE_BASEDIR=$REPO CCACHE_NOHASHDIR=1
fi

# --- legs -----------------------------------------------------------------
# x86-64 leg: fresh venv, install, tests (under the sanitizers when asked).
# With internals_off=1 the suite runs first with the bindings' reads of private
# interpreter and package state switched off (QUOR3_INTERNALS=off) and the data
# paths kept to their portable loops (QUOR3_KERNELS=baseline), on the same
# build: every such read has a public path, and every fast loop a portable
# one, that must give the same results.
# With a NumPy version as numpy_floor the suite runs once more, on the same
# build (made with the newest NumPy), after that version replaced the newest
# in the venv.
x86_leg() {
    local py=$1 name=$2 sanitize=$3 internals_off=${4:-0} numpy_floor=${5:-}
    local venv=$VENVS/$name
    set -e
    LEG_T0=$SECONDS
    step "the venv"
    make_venv "$py" "$venv"
    cd "$REPO"
    step "the build"
    if [ "$sanitize" = 1 ]; then
        QUOR3_SANITIZE=ON install_project "$venv" "build/$name"
        local asan ubsan
        asan=$(gcc -print-file-name=libasan.so)
        ubsan=$(gcc -print-file-name=libubsan.so)
        # The test process reports leaks, save the interpreter's own objects
        # alive at its exit, suppressed by name in scripts/lsan.supp.  The
        # programs that the tests start (shells, other interpreters) inherit the
        # sanitizers through LD_PRELOAD but not the leak check: their own
        # allocations at exit are not the bindings'.
        # intercept_tls_get_addr=0: this compiler's AddressSanitizer guesses the
        # bounds of a library's thread-local block from what it takes for a
        # header before it whenever the block starts 16 bytes into a page (a
        # layout of older C libraries); the guess is garbage here, and the
        # leak check at exit then reads outside any mapping and dies
        # ("Tracer caught signal 11", in about one run of ten).  Without the
        # interception those blocks are found as what they are: heap blocks
        # reached from each thread's vector of thread-local blocks.
        local options=abort_on_error=1:allocator_may_return_null=1:intercept_tls_get_addr=0
        step "the suite"
        LD_PRELOAD="$asan $ubsan" PYTHONMALLOC=malloc \
          ASAN_OPTIONS=detect_leaks=1:$options QUOR3_CHILD_ASAN_OPTIONS=detect_leaks=0:$options \
          LSAN_OPTIONS=suppressions=$REPO/scripts/lsan.supp:print_suppressions=0 \
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
          "$venv/bin/python" -c 'import os, sys, pytest
os.environ["ASAN_OPTIONS"] = os.environ.pop("QUOR3_CHILD_ASAN_OPTIONS")
sys.exit(pytest.main(sys.argv[1:]))' "${PYTEST_OPTS[@]}" tests
    else
        install_project "$venv" "build/$name"
        if [ "$internals_off" = 1 ]; then
            step "the suite with QUOR3_INTERNALS=off QUOR3_KERNELS=baseline"
            QUOR3_INTERNALS=off QUOR3_KERNELS=baseline "$venv/bin/python" -m pytest "${PYTEST_OPTS[@]}" tests
        fi
        step "the suite"
        "$venv/bin/python" -m pytest "${PYTEST_OPTS[@]}" tests
        if [ -n "$numpy_floor" ]; then
            step "NumPy $numpy_floor in place of the newest"
            "$venv/bin/pip" install "${PIP_QUIET[@]}" --no-compile --only-binary=:all: "numpy==$numpy_floor"
            "$venv/bin/pip" check  # the test requirements still accept it
            step "the suite with NumPy $("$venv/bin/python" -c 'import numpy; print(numpy.__version__)')"
            "$venv/bin/python" -m pytest "${PYTEST_OPTS[@]}" tests
        fi
    fi
}

declare -A LABEL START RESULT TIME SUMMARY
declare -a ORDER
declare -A PID_OF
start_leg() {
    local name=$1 label=$2 niceness=$3
    shift 3
    ORDER+=("$name")
    LABEL[$name]=$label
    START[$name]=$SECONDS
    "$@" >"build/$name.log" 2>&1 &
    PID_OF[$!]=$name
    [ "$niceness" = 0 ] || renice -n "$niceness" -p $! >/dev/null
}

# Several builds share the cores: each gets a share of them, at least one job.
LEGS=$(( ${#PYTHONS[@]} + 1 ))
[ "$AARCH64" = off ] || LEGS=$((LEGS + ${#AARCH64_MINORS[@]}))
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(( (CORES * 2 + LEGS - 1) / LEGS ))}
# The emulated suites start when most of the builds are done: each takes half the cores,
# its workers given whole test modules, so that a module's set-up runs once.
XDIST=$((CORES / 2))
[ "$XDIST" -ge 2 ] && export AARCH64_PYTEST_ARGS=${AARCH64_PYTEST_ARGS:--n $XDIST --dist loadscope}

for minor in "${AARCH64_MINORS[@]}"; do
    case $AARCH64 in
        off) ;;
        broken) ORDER+=("aarch64-py$minor"); LABEL[aarch64-py$minor]="aarch64-py$minor (qemu, $AARCH64_CPU)"
                cp build/host-tools.log "build/aarch64-py$minor.log"
                RESULT[aarch64-py$minor]=failed; TIME[aarch64-py$minor]=0
                SUMMARY[aarch64-py$minor]="host tools missing" ;;
        # The emulated legs are the longest: they come first and take the cores they need.
        *) start_leg "aarch64-py$minor" "aarch64-py$minor (qemu, $AARCH64_CPU)" 0 aarch64_leg "$minor" "aarch64-py$minor" ;;
    esac
done
SAN_PY=${PYTHONS[-1]}
for py in "${PYTHONS[@]}"; do
    ver=$("$py" -c 'import platform; print(platform.python_version())')
    # The newest interpreter's leg also runs the suite with the private reads off
    # and the portable loops.
    # The plain legs are the shortest: they yield the cores to the others.
    label=x86_64-py$ver internals_off=0 floor=
    if [ "$py" = "$SAN_PY" ]; then
        label+=" (+ internals off, portable loops)" internals_off=1
    fi
    if [ "$py" = "$FLOOR_PY" ]; then
        label+=" (+ NumPy $FLOOR)" floor=$FLOOR
    fi
    start_leg "py$ver" "$label" 5 x86_leg "$py" "py$ver" 0 "$internals_off" "$floor"
done
SAN_VER=$("$SAN_PY" -c 'import platform; print(platform.python_version())')
start_leg "asan-py$SAN_VER" "x86_64-py$SAN_VER (ASan/UBSan)" 0 x86_leg "$SAN_PY" "asan-py$SAN_VER" 1
echo "Started ${#PID_OF[@]} legs; logs in build/LEG.log"

# pytest's closing counts of a log, e.g. "1203 passed, 2 skipped".
test_counts() {
    grep -aE '^(=+ )?[0-9]+ (passed|failed|error|errors|skipped|deselected)\b' "$1" | tail -n 1 |
        sed -E 's/^=+ //; s/ in [0-9.]+s.*$//; s/ =+$//'
}

# --- progress -------------------------------------------------------------
# The step lines of a leg's log ("--- [12s] the build") not yet shown are
# printed as "[0:42] LABEL   the build"; STEPS_SHOWN counts those shown.
declare -A STEPS_SHOWN CURRENT_STEP
LAST_LINE=$SECONDS
show_steps() {
    local name=$1 text new
    local shown=${STEPS_SHOWN[$name]:-0}
    new=$(grep -a '^--- \[[0-9]*s\] ' "build/$name.log" | tail -n +$((shown + 1)) | sed -E 's/^--- \[[0-9]+s\] //')
    [ -n "$new" ] || return 0
    while IFS= read -r text; do
        shown=$((shown + 1))
        CURRENT_STEP[$name]=$text
        printf '[%s] %-50s %s\n' "$(elapsed $((SECONDS - T0)))" "${LABEL[$name]}" "$text"
    done <<<"$new"
    STEPS_SHOWN[$name]=$shown
    LAST_LINE=$SECONDS
}

# One line naming each running leg's step, with the suite's progress as pytest
# last printed it ("[ 62%]").
show_status() {
    local name pct line=
    for name in "${ORDER[@]}"; do
        [ -n "${RESULT[$name]:-}" ] && continue
        pct=$(awk '/^--- \[[0-9]+s\] / { p = "" }
                   match($0, /\[ *[0-9]+%\]$/) { p = substr($0, RSTART + 1, RLENGTH - 2); gsub(/ /, "", p) }
                   END { print p }' "build/$name.log")
        line+="${line:+; }$name: ${CURRENT_STEP[$name]:-starting}${pct:+ $pct}"
    done
    printf '[%s] running: %s\n' "$(elapsed $((SECONDS - T0)))" "$line"
    LAST_LINE=$SECONDS
}

status=0
running=${#PID_OF[@]}
while [ "$running" -gt 0 ]; do
    # A tick of a few seconds, so that the loop looks at the logs while every leg is still running.
    sleep 3 &
    tick=$!
    wait -n -p done_pid
    rc=$?
    if [ "$done_pid" != "$tick" ]; then
        kill "$tick" 2>/dev/null
        wait "$tick" 2>/dev/null
    fi
    for name in "${ORDER[@]}"; do
        [ -n "${RESULT[$name]:-}" ] || show_steps "$name"
    done
    if [ "$done_pid" = "$tick" ]; then
        # A line at least every 30 seconds, the tick's length included.
        [ $((SECONDS - LAST_LINE)) -lt 27 ] || show_status
        continue
    fi
    [ -n "$done_pid" ] && [ -n "${PID_OF[$done_pid]:-}" ] || continue  # none of the legs
    running=$((running - 1))
    name=${PID_OF[$done_pid]}
    TIME[$name]=$((SECONDS - START[$name]))
    if [ "$rc" = 0 ]; then RESULT[$name]=passed; else RESULT[$name]=failed; fi
    SUMMARY[$name]=$(test_counts "build/$name.log")
    [ -n "${SUMMARY[$name]}" ] || SUMMARY[$name]="no test summary (see the log)"
    printf '[%s] %-50s %-6s in %s  (%s)\n' "$(elapsed $((SECONDS - T0)))" "${LABEL[$name]}" \
        "${RESULT[$name]}" "$(elapsed "${TIME[$name]}")" "${SUMMARY[$name]}"
    LAST_LINE=$SECONDS
done

passed=0 failed=0 skipped=0
for name in "${ORDER[@]}"; do
    [ "${RESULT[$name]}" = passed ] || status=1
    counts=${SUMMARY[$name]}
    n=$(grep -oE '[0-9]+ passed' <<<"$counts" | grep -oE '[0-9]+'); passed=$((passed + ${n:-0}))
    n=$(grep -oE '[0-9]+ failed' <<<"$counts" | grep -oE '[0-9]+'); failed=$((failed + ${n:-0}))
    n=$(grep -oE '[0-9]+ errors?' <<<"$counts" | grep -oE '[0-9]+'); failed=$((failed + ${n:-0}))
    n=$(grep -oE '[0-9]+ skipped' <<<"$counts" | grep -oE '[0-9]+'); skipped=$((skipped + ${n:-0}))
done

# The failed legs' logs, last, so that CI's output shows why.
for name in "${ORDER[@]}"; do
    [ "${RESULT[$name]}" = passed ] && continue
    lines=$(wc -l <"build/$name.log")
    echo
    echo "=================== ${LABEL[$name]}: failed; build/$name.log ($lines lines)$( [ "$lines" -gt 400 ] && echo ', last 400')"
    tail -n 400 "build/$name.log"
done

echo
echo "Legs ($(elapsed $((SECONDS - T0))) in all, ${CORES} cores):"
for name in "${ORDER[@]}"; do
    printf '  %-50s %-6s %6s  %s\n' "${LABEL[$name]}" "${RESULT[$name]}" "$(elapsed "${TIME[$name]}")" "${SUMMARY[$name]}"
done
for note in "${NOTES[@]}"; do
    echo "  ($note)"
done
echo "total: $passed passed, $failed failed, $skipped skipped"
exit $status
