# The aarch64 legs of the test command: the project cross-built for 64-bit Arm
# Linux and its suite run under qemu-user emulation on Debian's arm64 CPython.
# Sourced by test_all.sh after common.sh.
#
# What is downloaded stays under .venvs/aarch64: a private apt state (its own
# sources, lists, cache and an empty status, arm64 only), the .deb files, the
# sysroot they are unpacked into and the target's wheels, so that a second run
# downloads nothing.  The host's apt state and architectures are left alone;
# the host only gains qemu-user and the cross compiler.

AARCH64_ROOT=$VENVS/aarch64
AARCH64_SYSROOT=$AARCH64_ROOT/sysroot
AARCH64_CPU=${QUOR3_QEMU_CPU:-cortex-a76}
# Debian 12 has CPython 3.11 for arm64 and Debian 11 has 3.9; neither has 3.10 or 3.12.
AARCH64_MINORS=(3.11 3.9)
# Unpacked with their dependencies (Debian 12's libc and libstdc++ serve both interpreters) ...
AARCH64_PACKAGES=(python3.11 python3.9 libstdc++6)
# ... and for their headers alone.
AARCH64_HEADERS=(libpython3.11-dev libpython3.9-dev)
AARCH64_TEST_PACKAGES=(numpy pytest hypothesis pytest-xdist)

# Host tools: qemu-user and the cross compiler from Debian, installed when missing.
aarch64_host_tools() {
    local missing=()
    command -v qemu-aarch64 >/dev/null || missing+=(qemu-user)
    command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "The aarch64 legs need ${missing[*]}: apt-get install --no-install-recommends ${missing[*]} as root," \
             "or QUOR3_AARCH64=off to leave these legs out." >&2
        return 1
    fi
    echo "Installing ${missing[*]} from Debian's archive"
    local install=(apt-get install -y -qq --no-install-recommends "${missing[@]}")
    DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null 2>&1 ||
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null; }
}

# The Debian mirror the host's apt uses (QUOR3_DEBIAN_MIRROR overrides it):
# the first source of a release suite, from deb822 files or one-line lists.
aarch64_mirror() {
    if [ -n "${QUOR3_DEBIAN_MIRROR:-}" ]; then
        echo "$QUOR3_DEBIAN_MIRROR"
        return
    fi
    {
        cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
            /^URIs:/ { uri = $2 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i !~ /-/) { print uri; next } }
            /^$/ { uri = "" }'
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '
            $1 == "deb" { i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++; if ($i ~ /^\[/ || $i ~ /\]$/) i++;
                          if ($(i + 1) !~ /-/) print $i }'
    } | head -n 1
}

# apt-get with the private configuration.
aarch64_apt() {
    APT_CONFIG=$AARCH64_ROOT/apt/apt.conf apt-get -q "$@"
}

aarch64_write_apt_config() {
    local apt=$AARCH64_ROOT/apt mirror key=/usr/share/keyrings/debian-archive-keyring.gpg
    mirror=$(aarch64_mirror)
    if [ -z "$mirror" ]; then
        echo "No Debian mirror found in /etc/apt; set QUOR3_DEBIAN_MIRROR." >&2
        return 1
    fi
    mkdir -p "$apt"/etc/apt.conf.d "$apt"/etc/preferences.d "$apt"/etc/sources.list.d \
             "$apt"/etc/trusted.gpg.d "$apt"/state/lists/partial "$apt"/cache "$apt"/archives/partial "$apt"/log
    : >"$apt/state/status"
    cat >"$apt/etc/sources.list" <<EOF
deb [arch=arm64 signed-by=$key] $mirror bookworm main
deb [arch=arm64 signed-by=$key] $mirror bullseye main
EOF
    # Read before the host's apt.conf.d, which it replaces with an empty folder of its own.
    cat >"$apt/apt.conf" <<EOF
Dir::Etc "$apt/etc";
Dir::Etc::main "apt.conf";
Dir::Etc::parts "apt.conf.d";
Dir::Etc::sourcelist "sources.list";
Dir::Etc::sourceparts "sources.list.d";
Dir::Etc::preferences "preferences";
Dir::Etc::preferencesparts "preferences.d";
Dir::Etc::trusted "trusted.gpg";
Dir::Etc::trustedparts "trusted.gpg.d";
Dir::State "$apt/state";
Dir::State::lists "lists";
Dir::State::status "$apt/state/status";
Dir::Cache "$apt/cache";
Dir::Cache::archives "$apt/archives";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Dir::Log "$apt/log";
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
APT::Install-Recommends "false";
APT::Sandbox::User "root";
Acquire::Languages "none";
Acquire::GzipIndexes "true";
EOF
}

# Downloads (once) and unpacks the target's packages into the sysroot, with
# the aarch64 pyconfig.h beside each interpreter's headers.
aarch64_sysroot() {
    local stamp=$AARCH64_ROOT/sysroot.stamp want
    want="${AARCH64_PACKAGES[*]} / ${AARCH64_HEADERS[*]}"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return 0
    fi
    rm -f "$stamp"
    aarch64_write_apt_config || return 1
    local archives=$AARCH64_ROOT/apt/archives pkg
    # Lists from an earlier run are tried first; a failed download refreshes them.
    if ! { [ -n "$(ls "$AARCH64_ROOT"/apt/state/lists/*Packages* 2>/dev/null)" ] &&
           aarch64_apt install --download-only -y "${AARCH64_PACKAGES[@]}" >/dev/null; }; then
        aarch64_apt update >/dev/null &&
            aarch64_apt install --download-only -y "${AARCH64_PACKAGES[@]}" >/dev/null || return 1
    fi
    for pkg in "${AARCH64_HEADERS[@]}"; do
        ls "$archives/${pkg}_"*_arm64.deb >/dev/null 2>&1 ||
            (cd "$archives" && aarch64_apt download "$pkg" >/dev/null) || return 1
    done
    aarch64_apt autoclean >/dev/null

    echo "Unpacking $(ls "$archives"/*.deb | wc -l) arm64 packages into $AARCH64_SYSROOT"
    rm -rf "$AARCH64_SYSROOT"
    mkdir -p "$AARCH64_SYSROOT"/usr/{lib,bin,sbin}
    ln -s usr/lib "$AARCH64_SYSROOT/lib"
    ln -s usr/bin "$AARCH64_SYSROOT/bin"
    ln -s usr/sbin "$AARCH64_SYSROOT/sbin"
    local deb
    for deb in "$archives"/*.deb; do
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$AARCH64_SYSROOT" --keep-directory-symlink || return 1
    done
    # Absolute links would lead the emulator to the host's files: make them relative.
    local link target
    find "$AARCH64_SYSROOT" -type l -lname '/*' | while read -r link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -m -s --relative-to="$(dirname "$link")" "$AARCH64_SYSROOT$target")" "$link"
    done
    local minor inc
    for minor in "${AARCH64_MINORS[@]}"; do
        # Empty package folders, so that the emulator's fallback to host paths
        # cannot put the host's x86-64 packages on the target's path.
        mkdir -p "$AARCH64_SYSROOT/usr/lib/python3/dist-packages" \
                 "$AARCH64_SYSROOT/usr/local/lib/python$minor/dist-packages" \
                 "$AARCH64_SYSROOT/usr/lib/python$minor/site-packages"
        inc=$AARCH64_ROOT/include/python$minor
        rm -rf "$inc"
        mkdir -p "$(dirname "$inc")"
        cp -a "$AARCH64_SYSROOT/usr/include/python$minor" "$inc" &&
            cp "$AARCH64_SYSROOT/usr/include/aarch64-linux-gnu/python$minor/pyconfig.h" "$inc/pyconfig.h" || return 1
    done
    echo "$want" >"$stamp"
}

# aarch64_venv MINOR DIR: a venv of the target interpreter whose python is a
# wrapper starting it under qemu-user (its argv[0] is the wrapper, so that
# sys.executable starts child interpreters the same way).
aarch64_venv() {
    local minor=$1 dir=$2
    rm -rf "$dir"
    mkdir -p "$dir/bin" "$dir/lib/python$minor/site-packages"
    printf 'home = /usr/bin\ninclude-system-site-packages = false\n' >"$dir/pyvenv.cfg"
    cat >"$dir/bin/python" <<EOF
#!/bin/sh
# CPython $minor for aarch64 from $AARCH64_SYSROOT, run by qemu-user.
export QEMU_LD_PREFIX='$AARCH64_SYSROOT' QEMU_CPU='$AARCH64_CPU'
exec qemu-aarch64 -0 "\$0" '$AARCH64_SYSROOT/usr/bin/python$minor' "\$@"
EOF
    chmod +x "$dir/bin/python"
    ln -s python "$dir/bin/python$minor"
}

# aarch64_leg MINOR NAME: one leg, run in the background with its output in a log.
aarch64_leg() {
    local minor=$1 name=$2
    local host venv=$VENVS/$name hostvenv=$VENVS/$name-host site wheels=$AARCH64_ROOT/wheels-$minor
    # Every manylinux tag that Debian 12's glibc 2.36 serves, spelled out for pips that do not expand it.
    local target=(--platform manylinux2014_aarch64 --implementation cp --python-version "$minor"
                  --abi "cp${minor/./}" --only-binary=:all:) glibc
    for glibc in $(seq 17 36); do
        target+=(--platform "manylinux_2_${glibc}_aarch64")
    done
    set -e
    LEG_T0=$SECONDS
    host=$(find_interpreters "$minor")
    if [ -z "$host" ]; then
        echo "No host CPython $minor found to build for and fetch the wheels of the aarch64 CPython $minor." >&2
        return 1
    fi
    # The build runs on the host interpreter, with the cross compiler and the
    # target's headers and suffix: its venv is made while the target's files come.
    step "the build venv (in the background)"
    rm -rf "$hostvenv"
    ( "$host" -m venv "$hostvenv" &&
      "$hostvenv/bin/pip" install "${PIP_QUIET[@]}" --no-compile --upgrade pip &&
      "$hostvenv/bin/pip" install "${PIP_QUIET[@]}" --no-compile "${BUILD_PINS[@]}" ) &
    local venv_job=$!
    # The sysroot is shared by the legs: the first one makes it, the other waits.
    mkdir -p "$AARCH64_ROOT"
    step "the target's packages"
    (flock 9 && aarch64_sysroot) 9>"$AARCH64_ROOT/lock"
    step "the target's wheels"
    aarch64_venv "$minor" "$venv"
    site=$venv/lib/python$minor/site-packages
    # The target's test requirements: wheels for aarch64, picked by a host pip
    # of the same minor version, which judges the markers as the target would.
    "$host" -m pip install "${PIP_QUIET[@]}" --target "$site" "${target[@]}" \
        --no-index --find-links "$wheels" "${AARCH64_TEST_PACKAGES[@]}" 2>/dev/null || {
        "$host" -m pip download --quiet --disable-pip-version-check -d "$wheels" "${target[@]}" "${AARCH64_TEST_PACKAGES[@]}"
        "$host" -m pip install "${PIP_QUIET[@]}" --target "$site" "${target[@]}" \
            --no-index --find-links "$wheels" "${AARCH64_TEST_PACKAGES[@]}"
    }
    wait "$venv_job" || { echo "The build venv could not be made." >&2; return 1; }
    local inc=$AARCH64_ROOT/include/python$minor
    # NumPy's C API headers: the target's own NumPy (its configuration header is the target's).
    local numpy_inc
    numpy_inc=$(ls -d "$site"/numpy/_core/include "$site"/numpy/core/include 2>/dev/null | head -n 1)
    step "the cross build"
    QUOR3_AARCH64_SYSROOT=$AARCH64_SYSROOT SETUPTOOLS_EXT_SUFFIX=".cpython-${minor/./}-aarch64-linux-gnu.so" \
    "$hostvenv/bin/pip" install "${PIP_QUIET[@]}" --no-build-isolation --no-deps --target "$site" \
        -C build-dir="build/$name" -C cmake.build-type=Release \
        -C cmake.define.CMAKE_TOOLCHAIN_FILE="$REPO/cmake/aarch64-linux-gnu.cmake" \
        -C cmake.define.PYBIND11_USE_CROSSCOMPILING=ON \
        -C cmake.define.Python_INCLUDE_DIR="$inc" -C cmake.define.Python3_INCLUDE_DIR="$inc" \
        -C cmake.define.Python_NumPy_INCLUDE_DIR="$numpy_inc" \
        "$REPO"
    "$venv/bin/python" -c 'import platform, sys; print("target:", platform.machine(), sys.version.split()[0])'
    cd "$REPO"
    step "the suite under emulation"
    "$venv/bin/python" -m pytest "${PYTEST_OPTS[@]}" ${AARCH64_PYTEST_ARGS:-} tests
}
