// Fast paths for x86-64 processors with AVX2 and F16C, taken when
// fast_paths() (dispatch.hpp) says so.  Each gives exactly the bytes of the
// portable loop it stands in for; the portable loops stay the reference and
// run everywhere else.  Pure C++, no Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/dispatch.hpp"

#ifdef Q3_X86_PATHS
#include <immintrin.h>
#endif

namespace q3::kernels {

#ifdef Q3_X86_PATHS
namespace x86 {

// Half to single precision for n halves; the count of halves converted
// before the first block of 8 that holds a NaN (n when none does).  The
// conversion instruction is exact for every half that is not a NaN.
Q3_AVX2 inline size_t widen_half(const uint16_t *in, float *out, size_t n) {
    const __m128i magnitude = _mm_set1_epi16(0x7fff);
    const __m128i infinity = _mm_set1_epi16(0x7c00);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i nan = _mm_cmpgt_epi16(_mm_and_si128(h, magnitude), infinity);
        if (!_mm_testz_si128(nan, nan)) {
            return i;
        }
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
    return i;
}

// (q - zero_point) * scale in single precision for the int8 elements of
// `pixels` pixels of 16 channels each (16 consecutive bytes per pixel),
// written channel by channel: channel k of pixel m goes to out[k * step + m].
// Handles the pixels in groups of 8 and answers how many it did.
Q3_AVX2 inline size_t dequant_unpack16(const int8_t *in, size_t pixels, float zero_point, float scale, float *out,
                                       size_t step) {
    const __m256 zp = _mm256_set1_ps(zero_point), sc = _mm256_set1_ps(scale);
    size_t m = 0;
    for (; m + 8 <= pixels; m += 8) {
        const __m128i *p = reinterpret_cast<const __m128i *>(in + m * 16);
        __m128i x[8];
        for (int j = 0; j < 8; ++j) {
            x[j] = _mm_loadu_si128(p + j);
        }
        // Bytes of pixels j, j+1 paired per channel, then quadruples, then
        // the 8 pixels of two channels side by side.
        __m128i a[8], b[8];
        for (int j = 0; j < 4; ++j) {
            a[2 * j] = _mm_unpacklo_epi8(x[2 * j], x[2 * j + 1]);      // channels 0-7
            a[2 * j + 1] = _mm_unpackhi_epi8(x[2 * j], x[2 * j + 1]);  // channels 8-15
        }
        for (int h = 0; h < 2; ++h) {  // pixels 0-3, 4-7
            for (int s = 0; s < 2; ++s) {  // channels 0-7, 8-15
                b[4 * h + 2 * s] = _mm_unpacklo_epi16(a[4 * h + s], a[4 * h + 2 + s]);
                b[4 * h + 2 * s + 1] = _mm_unpackhi_epi16(a[4 * h + s], a[4 * h + 2 + s]);
            }
        }
        // b[4h + q] holds channels 4q..4q+3, pixels 4h..4h+3, 4 bytes each.
        for (int q = 0; q < 4; ++q) {
            const __m128i lo = _mm_unpacklo_epi32(b[q], b[4 + q]);  // channels 4q, 4q+1
            const __m128i hi = _mm_unpackhi_epi32(b[q], b[4 + q]);  // channels 4q+2, 4q+3
            const __m128i pair[4] = {lo, _mm_unpackhi_epi64(lo, lo), hi, _mm_unpackhi_epi64(hi, hi)};
            for (int r = 0; r < 4; ++r) {
                const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(pair[r]));
                _mm256_storeu_ps(out + static_cast<size_t>(4 * q + r) * step + m,
                                 _mm256_mul_ps(_mm256_sub_ps(v, zp), sc));
            }
        }
    }
    return m;
}

// Byte shuffles of three rows of 16 bytes into 16 triples: byte t of output
// vector v is byte (16 v + t) / 3 of row (16 v + t) % 3; mask [v][k] picks
// row k's bytes.
alignas(16) inline constexpr uint8_t kTriples[3][3][16] = {
    {{0, 128, 128, 1, 128, 128, 2, 128, 128, 3, 128, 128, 4, 128, 128, 5},
     {128, 0, 128, 128, 1, 128, 128, 2, 128, 128, 3, 128, 128, 4, 128, 128},
     {128, 128, 0, 128, 128, 1, 128, 128, 2, 128, 128, 3, 128, 128, 4, 128}},
    {{128, 128, 6, 128, 128, 7, 128, 128, 8, 128, 128, 9, 128, 128, 10, 128},
     {5, 128, 128, 6, 128, 128, 7, 128, 128, 8, 128, 128, 9, 128, 128, 10},
     {128, 5, 128, 128, 6, 128, 128, 7, 128, 128, 8, 128, 128, 9, 128, 128}},
    {{128, 11, 128, 128, 12, 128, 128, 13, 128, 128, 14, 128, 128, 15, 128, 128},
     {128, 128, 11, 128, 128, 12, 128, 128, 13, 128, 128, 14, 128, 128, 15, 128},
     {10, 128, 128, 11, 128, 128, 12, 128, 128, 13, 128, 128, 14, 128, 128, 15}},
};

// 16 bytes of each of three rows interleaved into 16 triples at out.
Q3_AVX2 inline void interleave3_16(const __m128i rows[3], uint8_t *out) {
    for (int v = 0; v < 3; ++v) {
        __m128i acc = _mm_setzero_si128();
        for (int k = 0; k < 3; ++k) {
            const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i *>(kTriples[v][k]));
            acc = _mm_or_si128(acc, _mm_shuffle_epi8(rows[k], mask));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * v), acc);
    }
}

// Three rows of bytes interleaved into consecutive triples, 16 at a time;
// answers how many triples it wrote.
Q3_AVX2 inline size_t interleave3_bytes(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, size_t n,
                                        uint8_t *out) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i rows[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i *>(r0 + i)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1 + i)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(r2 + i))};
        interleave3_16(rows, out + i * 3);
    }
    return i;
}

// Three rows of single-precision values converted to uint8 (truncated toward
// zero, as a plain C++ conversion) and interleaved into triples, 16 pixels at
// a time.  Stops before the first group of 16 that holds a value the
// conversion does not admit (NaN or outside (-1, 256)); answers the pixels
// written.
Q3_AVX2 inline size_t f32_to_u8_interleave3(const char *r0, const char *r1, const char *r2, size_t n,
                                            uint8_t *out) {
    // A value is admitted exactly when its truncation is one of 0..255 (a NaN
    // or a value beyond the int32 range truncates to 0x80000000).
    const __m256i outside = _mm256_set1_epi32(~0xff);
    const char *rows[3] = {r0, r1, r2};
    size_t i = 0;
    // 32 pixels at a time: pixels 0-15 in the low halves, 16-31 in the high
    // halves, each half interleaved as interleave3_16 does.
    const __m256i halves = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; i + 32 <= n; i += 32) {
        __m256i bytes[3];
        __m256i seen = _mm256_setzero_si256();
        for (int k = 0; k < 3; ++k) {
            const float *p = reinterpret_cast<const float *>(rows[k]) + i;
            __m256i t[4];
            for (int j = 0; j < 4; ++j) {
                t[j] = _mm256_cvttps_epi32(_mm256_loadu_ps(p + 8 * j));
                seen = _mm256_or_si256(seen, t[j]);
            }
            // Dwords of pixels 0-3 16-19 ... after the packs; back in order.
            const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(t[0], t[1]), _mm256_packus_epi32(t[2], t[3]));
            bytes[k] = _mm256_permutevar8x32_epi32(packed, halves);
        }
        if (!_mm256_testz_si256(seen, outside)) {
            break;  // the 16-pixel loop below stops at the group that holds it
        }
        __m256i v[3];
        for (int o = 0; o < 3; ++o) {
            __m256i acc = _mm256_setzero_si256();
            for (int k = 0; k < 3; ++k) {
                const __m256i mask = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i *>(kTriples[o][k])));
                acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(bytes[k], mask));
            }
            v[o] = acc;
        }
        __m256i *d = reinterpret_cast<__m256i *>(out + i * 3);
        _mm256_storeu_si256(d, _mm256_permute2x128_si256(v[0], v[1], 0x20));
        _mm256_storeu_si256(d + 1, _mm256_permute2x128_si256(v[2], v[0], 0x30));
        _mm256_storeu_si256(d + 2, _mm256_permute2x128_si256(v[1], v[2], 0x31));
    }
    for (; i + 16 <= n; i += 16) {
        __m128i bytes[3];
        __m256i seen = _mm256_setzero_si256();
        for (int k = 0; k < 3; ++k) {
            const float *p = reinterpret_cast<const float *>(rows[k]) + i;
            const __m256i a = _mm256_cvttps_epi32(_mm256_loadu_ps(p));
            const __m256i b = _mm256_cvttps_epi32(_mm256_loadu_ps(p + 8));
            seen = _mm256_or_si256(seen, _mm256_or_si256(a, b));
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xd8);
            bytes[k] = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        }
        if (!_mm256_testz_si256(seen, outside)) {
            return i;
        }
        interleave3_16(bytes, out + i * 3);
    }
    return i;
}

// Rounds of pairing register i with register i + R/2 and interleaving their
// bytes (within each 16-byte half): log2(R) rounds transpose R rows of R bytes.
template <int R>
Q3_AVX2 inline void interleave_rounds(__m256i (&x)[R], int rounds) {
    for (int round = 0; round < rounds; ++round) {
        __m256i y[R];
        for (int i = 0; i < R / 2; ++i) {
            y[2 * i] = _mm256_unpacklo_epi8(x[i], x[i + R / 2]);
            y[2 * i + 1] = _mm256_unpackhi_epi8(x[i], x[i + R / 2]);
        }
        for (int i = 0; i < R; ++i) {
            x[i] = y[i];
        }
    }
}

// dst[b * dst_step + a] = src[a * src_step + b] for 16 rows a of B >= 32
// bytes b: two 16 x 16 tiles side by side in the halves of each register.
// The last pair of tiles overlaps its neighbour instead of leaving an edge.
Q3_AVX2 inline void transpose16_bytes(const uint8_t *src, size_t src_step, size_t B, uint8_t *dst,
                                      size_t dst_step) {
    for (size_t b0 = 0; b0 < B; b0 += 32) {
        const size_t b = b0 + 32 <= B ? b0 : B - 32;
        __m256i x[16];
        for (size_t a = 0; a < 16; ++a) {
            x[a] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + a * src_step + b));
        }
        // Pairing row i with row i + 8 and interleaving, four times, transposes
        // each half.
        interleave_rounds(x, 4);
        for (size_t i = 0; i < 16; ++i) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + (b + i) * dst_step), _mm256_castsi256_si128(x[i]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + (b + 16 + i) * dst_step),
                             _mm256_extracti128_si256(x[i], 1));
        }
    }
}

// Zero bytes [0, n) at out, n a multiple of 16, in wide stores.  The pointer
// is hidden from the optimiser at each step so that the loop stays a loop of
// stores: as a recognised memset idiom it would become an inline `rep stos`,
// whose start-up cost exceeds the whole of a short fill.
Q3_AVX2 inline void zero16s(uint8_t *out, size_t n) {
    if (n > 512) {
        std::memset(out, 0, n);
        return;
    }
    const __m256i z = _mm256_setzero_si256();
    uint8_t *end = out + n;
    for (; out + 32 <= end; out += 32) {
        __asm__("" : "+r"(out));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), z);
    }
    if (out < end) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(z));
    }
}

// The rows of one plane of a packing, `pixel` bytes per slot: row y of w
// pixels at slot y * row_stride, every other slot up to `plane` zero.  `eight`
// writes 8 pixels (from pixel x of row y) at its output and may refuse them
// (false), which ends the plane.  The last pixels of a row are a group that
// overlaps its neighbour instead of leaving an edge.  Requires h >= 1,
// 8 <= w <= row_stride and (h - 1) * row_stride + w <= plane.
template <class Eight>
Q3_AVX2 inline bool plane_by_8(size_t h, size_t w, size_t row_stride, size_t plane, size_t pixel, uint8_t *out,
                               Eight &&eight) {
    for (size_t y = 0; y < h; ++y) {
        uint8_t *d = out + y * row_stride * pixel;
        size_t x = 0;
        for (; x + 8 <= w; x += 8) {
            if (!eight(y, x, d + x * pixel)) {
                return false;
            }
        }
        if (x < w && !eight(y, w - 8, d + (w - 8) * pixel)) {
            return false;
        }
        const size_t end = y + 1 < h ? (y + 1) * row_stride : plane;
        zero16s(d + w * pixel, (end - y * row_stride - w) * pixel);
    }
    return true;
}

// Channel rows first..first+3 of 8 single-precision pixels (channel step
// c_step bytes, pixels adjacent; the rows from `used` on read as zero)
// truncated toward zero as a plain C++ conversion and packed to 8-bit
// integers: in each 16-byte half, channel first + c of pixel p at byte 4c + p
// (pixels 0-3 in the low half, 4-7 in the high half).  A value whose
// truncation lies outside the destination's range leaves bits of ~0xff in
// `seen`.
template <bool Signed>
Q3_AVX2 inline __m256i channel_bytes4(const char *src, ptrdiff_t c_step, size_t first, size_t used, __m256i &seen) {
    // An admitted value's truncation t has t + bias in 0..255; a NaN or a value
    // beyond the int32 range truncates to 0x80000000, which has not.
    const __m256i bias = _mm256_set1_epi32(Signed ? 128 : 0);
    __m256i t[4];
    for (size_t j = 0; j < 4; ++j) {
        if (first + j < used) {
            const float *p = reinterpret_cast<const float *>(src + static_cast<ptrdiff_t>(first + j) * c_step);
            t[j] = _mm256_cvttps_epi32(_mm256_loadu_ps(p));
            seen = _mm256_or_si256(seen, _mm256_add_epi32(t[j], bias));
        } else {
            t[j] = _mm256_setzero_si256();
        }
    }
    const __m256i w01 = _mm256_packs_epi32(t[0], t[1]);
    const __m256i w23 = _mm256_packs_epi32(t[2], t[3]);
    return Signed ? _mm256_packs_epi16(w01, w23) : _mm256_packus_epi16(w01, w23);
}

// `seen` holds no value outside the destination's range.
Q3_AVX2 inline bool all_admitted(__m256i seen) { return _mm256_testz_si256(seen, _mm256_set1_epi32(~0xff)) != 0; }

// 8 pixels of 16 single-precision channel rows (channel step c_step bytes,
// pixels adjacent) converted to 8-bit integers, truncated toward zero as a
// plain C++ conversion, and written as 8 consecutive pixels of 16 bytes.
// False, with nothing written, when a value is not admitted: a NaN or a value
// whose truncation lies outside the destination's range.
template <bool Signed>
Q3_AVX2 inline bool f32_pixels_to_bytes16(const char *src, ptrdiff_t c_step, uint8_t *out) {
    // Within each 16-byte half: bytes of channel c, pixel p at 4c + p become
    // bytes of pixel p, channel c at 4p + c.
    const __m256i by_pixel = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                              0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    __m256i seen = _mm256_setzero_si256();
    __m256i r[4];
    for (size_t q = 0; q < 4; ++q) {
        // dword p: pixel p, channels 4q..4q+3
        r[q] = _mm256_shuffle_epi8(channel_bytes4<Signed>(src, c_step, 4 * q, 16, seen), by_pixel);
    }
    if (!all_admitted(seen)) {
        return false;
    }
    const __m256i a = _mm256_unpacklo_epi32(r[0], r[1]), b = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i c = _mm256_unpackhi_epi32(r[0], r[1]), d = _mm256_unpackhi_epi32(r[2], r[3]);
    // Pixels 0 | 4, 1 | 5, 2 | 6, 3 | 7 whole (16 channels each).
    const __m256i p0 = _mm256_unpacklo_epi64(a, b), p1 = _mm256_unpackhi_epi64(a, b);
    const __m256i p2 = _mm256_unpacklo_epi64(c, d), p3 = _mm256_unpackhi_epi64(c, d);
    __m256i *o = reinterpret_cast<__m256i *>(out);
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
    return true;
}

// The same for `used` (1 to 4) channel rows: each pixel's channels in its
// first `used` bytes, the other 16 - used bytes zero.
template <bool Signed>
Q3_AVX2 inline bool f32_pixels_to_bytes16_few(const char *src, ptrdiff_t c_step, size_t used, uint8_t *out) {
    __m256i seen = _mm256_setzero_si256();
    const __m256i bytes = channel_bytes4<Signed>(src, c_step, 0, used, seen);
    if (!all_admitted(seen)) {
        return false;
    }
    // From one half in both: pixel p's 4 bytes (at p, 4 + p, 8 + p, 12 + p)
    // to the start of a 16-byte pixel, the rest zero; pixels 0 | 1 (even)
    // and 2 | 3 (odd) of the half.
    constexpr char Z = -128;
    const __m256i even = _mm256_setr_epi8(0, 4, 8, 12, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z,
                                          1, 5, 9, 13, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
    const __m256i odd = _mm256_setr_epi8(2, 6, 10, 14, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z,
                                         3, 7, 11, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
    const __m256i low = _mm256_permute4x64_epi64(bytes, 0x44), high = _mm256_permute4x64_epi64(bytes, 0xee);
    __m256i *o = reinterpret_cast<__m256i *>(out);
    _mm256_storeu_si256(o, _mm256_shuffle_epi8(low, even));
    _mm256_storeu_si256(o + 1, _mm256_shuffle_epi8(low, odd));
    _mm256_storeu_si256(o + 2, _mm256_shuffle_epi8(high, even));
    _mm256_storeu_si256(o + 3, _mm256_shuffle_epi8(high, odd));
    return true;
}

// One plane of the 16-lane packing of `used` single-precision channels (16,
// or 1 to 4) into 8-bit integers: cast, range check, interleave and zero fill
// in one pass.  False at the first value that is not admitted (the plane then
// partly written).
template <bool Signed>
Q3_AVX2 inline bool pack16_plane_f32_bytes(const char *group, ptrdiff_t c_step, ptrdiff_t h_step, size_t used,
                                           size_t h, size_t w, size_t row_stride, size_t plane, uint8_t *out) {
    const auto at = [&](size_t y, size_t x) { return group + static_cast<ptrdiff_t>(y) * h_step + x * 4; };
    if (used < 16) {
        return plane_by_8(h, w, row_stride, plane, 16, out, [&](size_t y, size_t x, uint8_t *d) {
            return f32_pixels_to_bytes16_few<Signed>(at(y, x), c_step, used, d);
        });
    }
    return plane_by_8(h, w, row_stride, plane, 16, out, [&](size_t y, size_t x, uint8_t *d) {
        return f32_pixels_to_bytes16<Signed>(at(y, x), c_step, d);
    });
}

// The 8 x 8 transposition of 4-byte elements: out[p] holds element p of each
// of the rows r[0..7].
Q3_AVX2 inline void transpose8_ps(const __m256 (&r)[8], __m256 *out) {
    // Pairs, quadruples, then the halves exchanged.
    const __m256 a0 = _mm256_unpacklo_ps(r[0], r[1]), a1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 a2 = _mm256_unpacklo_ps(r[2], r[3]), a3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 a4 = _mm256_unpacklo_ps(r[4], r[5]), a5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 a6 = _mm256_unpacklo_ps(r[6], r[7]), a7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 b0 = _mm256_shuffle_ps(a0, a2, 0x44), b1 = _mm256_shuffle_ps(a0, a2, 0xee);
    const __m256 b2 = _mm256_shuffle_ps(a1, a3, 0x44), b3 = _mm256_shuffle_ps(a1, a3, 0xee);
    const __m256 b4 = _mm256_shuffle_ps(a4, a6, 0x44), b5 = _mm256_shuffle_ps(a4, a6, 0xee);
    const __m256 b6 = _mm256_shuffle_ps(a5, a7, 0x44), b7 = _mm256_shuffle_ps(a5, a7, 0xee);
    out[0] = _mm256_permute2f128_ps(b0, b4, 0x20);
    out[1] = _mm256_permute2f128_ps(b1, b5, 0x20);
    out[2] = _mm256_permute2f128_ps(b2, b6, 0x20);
    out[3] = _mm256_permute2f128_ps(b3, b7, 0x20);
    out[4] = _mm256_permute2f128_ps(b0, b4, 0x31);
    out[5] = _mm256_permute2f128_ps(b1, b5, 0x31);
    out[6] = _mm256_permute2f128_ps(b2, b6, 0x31);
    out[7] = _mm256_permute2f128_ps(b3, b7, 0x31);
}

// 8 pixels of `used` 4-byte channel rows (channel step c_step bytes, pixels
// adjacent) written as 8 consecutive pixels of 8 G elements, the lanes from
// `used` on zero.  Each group of 8 lanes is an 8 x 8 transposition (zero where
// the group holds no channel); the pixels are then stored whole, one after
// the other.
template <size_t G>
Q3_AVX2 inline void pixels_of_4byte_rows(const char *src, ptrdiff_t c_step, size_t used, uint8_t *out) {
    const __m256 zero = _mm256_setzero_ps();
    __m256 px[G][8];
    for (size_t g = 0; g < G; ++g) {
        if (8 * g >= used) {
            std::fill_n(px[g], 8, zero);
            continue;
        }
        __m256 r[8];
        for (size_t j = 0; j < 8; ++j) {
            r[j] = 8 * g + j < used ? _mm256_loadu_ps(reinterpret_cast<const float *>(
                                          src + static_cast<ptrdiff_t>(8 * g + j) * c_step))
                                    : zero;
        }
        transpose8_ps(r, px[g]);
    }
    float *d = reinterpret_cast<float *>(out);
    for (size_t p = 0; p < 8; ++p) {
        for (size_t g = 0; g < G; ++g) {
            _mm256_storeu_ps(d + (p * G + g) * 8, px[g][p]);
        }
    }
}

// One plane of the packing of 4-byte elements into pixels of `lanes` (8, 16
// or 32) elements: data, filler lanes and unreached slots written in the same
// pass, each byte once.  Requires h >= 1, 8 <= w <= row_stride,
// (h - 1) * row_stride + w <= plane and used <= lanes.
template <size_t G>
Q3_AVX2 inline void pack_plane_4byte(const char *group, ptrdiff_t c_step, ptrdiff_t h_step, size_t used, size_t h,
                                     size_t w, size_t row_stride, size_t plane, uint8_t *out) {
    plane_by_8(h, w, row_stride, plane, 32 * G, out, [&](size_t y, size_t x, uint8_t *d) {
        pixels_of_4byte_rows<G>(group + static_cast<ptrdiff_t>(y) * h_step + static_cast<ptrdiff_t>(x * 4), c_step,
                                used, d);
        return true;
    });
}

// P (16 or 8) pixels of 16 byte rows (row step src_step) written as P
// consecutive pixels of 16 bytes at out.  Rows a and a + 8 share a register
// (low and high half); three rounds of interleaving leave two pixels per
// register, channels 0-7 in the low half and 8-15 in the high half.  With 8
// pixels only the low halves of the first round count (the compiler drops
// the rest), leaving the pixels in registers 0-3.
template <size_t P>
Q3_AVX2 inline void pixels_of_16_rows(const uint8_t *src, ptrdiff_t src_step, uint8_t *out) {
    static_assert(P == 16 || P == 8, "16 or 8 pixels");
    const auto load = [&](size_t a) {
        const auto *p = reinterpret_cast<const __m128i *>(src + static_cast<ptrdiff_t>(a) * src_step);
        return P == 16 ? _mm_loadu_si128(p) : _mm_loadl_epi64(p);
    };
    __m256i x[8];
    for (size_t a = 0; a < 8; ++a) {
        x[a] = _mm256_inserti128_si256(_mm256_castsi128_si256(load(a)), load(a + 8), 1);
    }
    interleave_rounds(x, 3);
    for (size_t i = 0; i < P / 2; ++i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * i), _mm256_permute4x64_epi64(x[i], 0xd8));
    }
}

// One plane of the 16-lane byte packing: 16 channel rows (channel step
// c_step, row step h_step, pixels adjacent) into `plane` slots of 16 bytes,
// row y at slot y * row_stride, every other slot zero.  Requires h >= 1,
// 16 <= w <= row_stride and (h - 1) * row_stride + w <= plane.
Q3_AVX2 inline void pack16_plane_bytes(const uint8_t *group, ptrdiff_t c_step, ptrdiff_t h_step, size_t h, size_t w,
                                       size_t row_stride, size_t plane, uint8_t *out) {
    for (size_t y = 0; y < h; ++y) {
        const uint8_t *row = group + static_cast<ptrdiff_t>(y) * h_step;
        uint8_t *d = out + y * row_stride * 16;
        size_t b = 0;
        for (; b + 16 <= w; b += 16) {
            pixels_of_16_rows<16>(row + b, c_step, d + b * 16);
        }
        // The last pixels: a group that overlaps its neighbour instead of
        // leaving an edge (8 pixels when that is enough).
        if (b < w) {
            if (w - b <= 8) {
                pixels_of_16_rows<8>(row + w - 8, c_step, d + (w - 8) * 16);
            } else {
                pixels_of_16_rows<16>(row + w - 16, c_step, d + (w - 16) * 16);
            }
        }
        const size_t end = y + 1 < h ? (y + 1) * row_stride : plane;
        zero16s(d + w * 16, (end - y * row_stride - w) * 16);
    }
}

}  // namespace x86
#endif

}  // namespace q3::kernels
