// Which build of the kernels a process runs.  The portable loops are the
// reference and run everywhere.  On x86-64 processors with AVX2 and F16C the
// hot loops are also built for that target (Q3_FAST) and hand-written AVX2
// paths stand in for some of them (x86.hpp); on aarch64 NEON paths do
// (neon.hpp).  fast_paths() is the one switch between the two: every data path
// asks it, the run builds (runs.hpp) and the hand-written paths alike.  It is
// decided once per process, at the first data path: false on other processors,
// and false when QUOR3_KERNELS=baseline is set in the environment, which keeps
// every data path to the portable loops.  Pure C++, no Python.
#pragma once

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define Q3_X86_PATHS 1
#define Q3_AVX2 __attribute__((target("avx2,f16c")))
#define Q3_FAST Q3_AVX2
#elif defined(__aarch64__) && defined(__ARM_NEON)
#define Q3_NEON_PATHS 1
#define Q3_FAST
#else
#define Q3_FAST
#endif

// A function compiled into each caller, with the caller's target: the body of
// a loop that the portable and the fast builds share.
#define Q3_INLINE __attribute__((always_inline)) inline

namespace q3::kernels {

inline bool fast_paths() {
#if defined(Q3_X86_PATHS) || defined(Q3_NEON_PATHS)
    static const bool yes = [] {
        const char *choice = std::getenv("QUOR3_KERNELS");
        if (choice != nullptr && std::strcmp(choice, "baseline") == 0) {
            return false;
        }
#ifdef Q3_X86_PATHS
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
#else
        return true;  // NEON and the half conversions are part of every aarch64 processor
#endif
    }();
    return yes;
#else
    return false;
#endif
}

}  // namespace q3::kernels
