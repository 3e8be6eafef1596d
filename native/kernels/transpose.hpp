// Transposition of a block of elements, the core move of every relayout.
// Square tiles of one 16-byte vector per row are transposed in registers
// (log2(V) rounds of interleaving), the edges element by element.
// Pure C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/runs.hpp"

#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
#define Q3_VECTOR_TILES 1
#endif

namespace q3::kernels {

namespace detail {

template <size_t N>
inline void move_element(const char *src, char *dst) {
    std::memcpy(dst, src, N);
}

// Edge loops: rows [a_begin, a_end) of the source, columns [b_begin, B).
template <size_t N>
inline void transpose_scalar(const char *src, size_t src_step, size_t a_begin, size_t a_end, size_t b_begin,
                             size_t B, char *dst, size_t dst_step) {
    for (size_t b = b_begin; b < B; ++b) {
        char *d = dst + b * dst_step;
        for (size_t a = a_begin; a < a_end; ++a) {
            move_element<N>(src + a * src_step + b * N, d + a * N);
        }
    }
}

// The same with the row count fixed at compile time (a few channels, as in
// three-channel images), which lets the compiler unroll the inner loop.
template <size_t N, size_t A>
inline void transpose_narrow(const char *src, size_t src_step, size_t B, char *dst, size_t dst_step) {
    for (size_t b = 0; b < B; ++b) {
        char *d = dst + b * dst_step;
        for (size_t a = 0; a < A; ++a) {
            move_element<N>(src + a * src_step + b * N, d + a * N);
        }
    }
}

#ifdef Q3_VECTOR_TILES
typedef uint8_t vec16_1 __attribute__((vector_size(16)));
typedef uint16_t vec16_2 __attribute__((vector_size(16)));
typedef uint32_t vec16_4 __attribute__((vector_size(16)));
typedef uint64_t vec16_8 __attribute__((vector_size(16)));
template <size_t N> struct vec16_of;
template <> struct vec16_of<1> { using type = vec16_1; };
template <> struct vec16_of<2> { using type = vec16_2; };
template <> struct vec16_of<4> { using type = vec16_4; };
template <> struct vec16_of<8> { using type = vec16_8; };
template <size_t N>
using vec16 = typename vec16_of<N>::type;

// Interleave of the low halves (lo) and of the high halves (hi) of two vectors.
inline vec16<1> lo(vec16<1> a, vec16<1> b) {
    return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
inline vec16<1> hi(vec16<1> a, vec16<1> b) {
    return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}
inline vec16<2> lo(vec16<2> a, vec16<2> b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
inline vec16<2> hi(vec16<2> a, vec16<2> b) { return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }
inline vec16<4> lo(vec16<4> a, vec16<4> b) { return __builtin_shufflevector(a, b, 0, 4, 1, 5); }
inline vec16<4> hi(vec16<4> a, vec16<4> b) { return __builtin_shufflevector(a, b, 2, 6, 3, 7); }
inline vec16<8> lo(vec16<8> a, vec16<8> b) { return __builtin_shufflevector(a, b, 0, 2); }
inline vec16<8> hi(vec16<8> a, vec16<8> b) { return __builtin_shufflevector(a, b, 1, 3); }

// One V x V tile: V rows of V elements at src (row step src_step bytes) become
// V rows at dst (row step dst_step bytes).  Pairing row i with row i + V/2 and
// interleaving, log2(V) times, transposes the tile.
template <size_t N>
inline void transpose_tile(const char *src, size_t src_step, char *dst, size_t dst_step) {
    constexpr size_t V = 16 / N;
    using vec = vec16<N>;
    vec x[V];
    for (size_t i = 0; i < V; ++i) {
        std::memcpy(&x[i], src + i * src_step, 16);
    }
    for (size_t round = 1; round < V; round *= 2) {
        vec y[V];
        for (size_t i = 0; i < V / 2; ++i) {
            y[2 * i] = lo(x[i], x[i + V / 2]);
            y[2 * i + 1] = hi(x[i], x[i + V / 2]);
        }
        for (size_t i = 0; i < V; ++i) {
            x[i] = y[i];
        }
    }
    for (size_t i = 0; i < V; ++i) {
        std::memcpy(dst + i * dst_step, &x[i], 16);
    }
}


// Three rows of 4-byte elements interleaved into consecutive triples (the
// pixels of a three-channel image), four pixels at a time.
inline size_t interleave3_words(const char *src, size_t src_step, size_t B, char *dst) {
    size_t b = 0;
    for (; b + 4 <= B; b += 4) {
        vec16<4> r0, r1, r2;
        std::memcpy(&r0, src + b * 4, 16);
        std::memcpy(&r1, src + src_step + b * 4, 16);
        std::memcpy(&r2, src + 2 * src_step + b * 4, 16);
        const vec16<4> low = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);   // a0 b0 a1 b1
        const vec16<4> high = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);  // a2 b2 a3 b3
        const vec16<4> out0 = __builtin_shufflevector(low, r2, 0, 1, 4, 2);
        const vec16<4> mid = __builtin_shufflevector(low, r2, 3, 5, 3, 5);
        const vec16<4> out1 = __builtin_shufflevector(mid, high, 0, 1, 4, 5);
        const vec16<4> out2 = __builtin_shufflevector(r2, high, 2, 6, 7, 3);
        std::memcpy(dst + b * 12, &out0, 16);
        std::memcpy(dst + b * 12 + 16, &out1, 16);
        std::memcpy(dst + b * 12 + 32, &out2, 16);
    }
    return b;
}
#endif

}  // namespace detail

// dst[b * dst_step + a * N] = src[a * src_step + b * N] for a < A, b < B: the
// A source rows of B elements become B destination rows of A elements (steps
// in bytes).
template <size_t N>
void transpose_block(const char *src, size_t src_step, size_t A, size_t B, char *dst, size_t dst_step) {
    switch (A) {
        case 1: return detail::transpose_narrow<N, 1>(src, src_step, B, dst, dst_step);
        case 2: return detail::transpose_narrow<N, 2>(src, src_step, B, dst, dst_step);
        case 3:
#ifdef Q3_X86_PATHS
            if (N == 1 && dst_step == 3 && fast_paths()) {
                const auto *s = reinterpret_cast<const uint8_t *>(src);
                const size_t done = x86::interleave3_bytes(s, s + src_step, s + 2 * src_step, B,
                                                           reinterpret_cast<uint8_t *>(dst));
                return detail::transpose_narrow<N, 3>(src + done * N, src_step, B - done, dst + done * dst_step,
                                                      dst_step);
            }
#endif
#ifdef Q3_VECTOR_TILES
            if (N == 4 && dst_step == 12) {
                const size_t done = detail::interleave3_words(src, src_step, B, dst);
                return detail::transpose_narrow<N, 3>(src + done * N, src_step, B - done, dst + done * dst_step,
                                                      dst_step);
            }
#endif
            return detail::transpose_narrow<N, 3>(src, src_step, B, dst, dst_step);
        default: break;
    }
#ifdef Q3_X86_PATHS
    if (N == 1 && A == 16 && B >= 32 && fast_paths()) {
        return x86::transpose16_bytes(reinterpret_cast<const uint8_t *>(src), src_step, B,
                                      reinterpret_cast<uint8_t *>(dst), dst_step);
    }
#endif
    size_t a_done = 0;
#ifdef Q3_VECTOR_TILES
    if constexpr (N <= 8) {
        constexpr size_t V = 16 / N;
        if (B >= V) {
            const size_t a_full = A - A % V;
            for (size_t a0 = 0; a0 < a_full; a0 += V) {
                // Full tiles; the last one overlaps its neighbour instead of
                // leaving a ragged edge (it writes the same values again).
                const char *s = src + a0 * src_step;
                char *d = dst + a0 * N;
                for (size_t b0 = 0; b0 < B; b0 += V) {
                    const size_t b = b0 + V <= B ? b0 : B - V;
                    detail::transpose_tile<N>(s + b * N, src_step, d + b * dst_step, dst_step);
                }
            }
            a_done = a_full;
        }
    }
#endif
    detail::transpose_scalar<N>(src, src_step, a_done, A, 0, B, dst, dst_step);
}

// The same for elements whose size is only known at run time.
inline void transpose_block_sized(size_t size, const char *src, size_t src_step, size_t A, size_t B, char *dst,
                                  size_t dst_step) {
    switch (size) {
        case 1: return transpose_block<1>(src, src_step, A, B, dst, dst_step);
        case 2: return transpose_block<2>(src, src_step, A, B, dst, dst_step);
        case 4: return transpose_block<4>(src, src_step, A, B, dst, dst_step);
        case 8: return transpose_block<8>(src, src_step, A, B, dst, dst_step);
        default:
            for (size_t b = 0; b < B; ++b) {
                for (size_t a = 0; a < A; ++a) {
                    std::memcpy(dst + b * dst_step + a * size, src + a * src_step + b * size, size);
                }
            }
    }
}

}  // namespace q3::kernels
