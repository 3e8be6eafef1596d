# Cross-compiling for 64-bit Arm Linux with Debian's aarch64-linux-gnu toolchain.
# QUOR3_AARCH64_SYSROOT (from the cache or the environment) names the folder
# where the target's packages are unpacked; the test script passes the
# target's Python include folder and extension suffix on its own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT QUOR3_AARCH64_SYSROOT AND DEFINED ENV{QUOR3_AARCH64_SYSROOT})
  set(QUOR3_AARCH64_SYSROOT "$ENV{QUOR3_AARCH64_SYSROOT}")
endif()
# Libraries and headers come from the cross toolchain's own folder, then the
# unpacked target packages; programs always from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${QUOR3_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
