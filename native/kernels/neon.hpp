// Half-precision conversions on aarch64 with the processor's own instructions
// (fcvtl from half to single, fcvtn from single to half), eight elements at a
// time.  The compiler vectorises the portable loops with integer bit
// operations instead; these give the same bits on every value the portable
// loops convert: every half but NaN, and every single whose half is zero,
// infinite or normal and finite (Admit<f32, f16>), rounded to nearest even.
// Each function converts whole groups of eight from the start and returns how
// many elements it did; the portable loop finishes the rest.  They run when
// fast_paths() (dispatch.hpp) says so.  Pure C++, no Python.
#pragma once

#include "kernels/dispatch.hpp"

#ifdef Q3_NEON_PATHS

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "kernels/elements.hpp"

namespace q3::kernels::neon {

inline uint16x8_t half_nan_lanes(uint16x8_t h) {
    return vcgtq_u16(vandq_u16(h, vdupq_n_u16(0x7fff)), vdupq_n_u16(0x7c00));
}

inline void store_widened(float *out, uint16x8_t h) {
    const float16x8_t f = vreinterpretq_f16_u16(h);
    vst1q_f32(out, vcvt_f32_f16(vget_low_f16(f)));
    vst1q_f32(out + 4, vcvt_high_f32_f16(f));
}

// Half to single; stops before a group holding a NaN, which the portable loop finds.
inline size_t widen_half(const uint16_t *in, float *out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint16x8_t h = vld1q_u16(in + i);
        if (vmaxvq_u16(half_nan_lanes(h)) != 0) {
            break;
        }
        store_widened(out + i, h);
    }
    return i;
}

// The checked cast of a contiguous run from S to D (CastCheckedLoop) for the
// half-precision pairs: converts every group of eight and ORs 1 into `refused`
// when one of them holds a value that Admit<S, D> refuses.  Other pairs: 0.
template <Elem S, Elem D>
inline size_t cast_checked(const char *src, char *dst, size_t n, unsigned &refused) {
    size_t i = 0;
    if constexpr (S == Elem::f16 && D == Elem::f32) {
        const uint16_t *in = reinterpret_cast<const uint16_t *>(src);
        uint16x8_t nan = vdupq_n_u16(0);
        for (; i + 8 <= n; i += 8) {
            const uint16x8_t h = vld1q_u16(in + i);
            nan = vorrq_u16(nan, half_nan_lanes(h));
            store_widened(reinterpret_cast<float *>(dst) + i, h);
        }
        refused |= vmaxvq_u16(nan) != 0 ? 1u : 0u;
    } else if constexpr (S == Elem::f32 && D == Elem::f16) {
        const Admit<S, D> admit;
        const uint32x4_t magnitude = vdupq_n_u32(~admit.sign), inf = vdupq_n_u32(admit.inf),
                         low = vdupq_n_u32(admit.low), high = vdupq_n_u32(admit.high), zero = vdupq_n_u32(0);
        uint32x4_t bad = vdupq_n_u32(0);
        for (; i + 8 <= n; i += 8) {
            const uint32x4_t x0 = vld1q_u32(reinterpret_cast<const uint32_t *>(src) + i);
            const uint32x4_t x1 = vld1q_u32(reinterpret_cast<const uint32_t *>(src) + i + 4);
            for (const uint32x4_t x : {x0, x1}) {
                const uint32x4_t m = vandq_u32(x, magnitude);
                const uint32x4_t ok = vorrq_u32(vorrq_u32(vceqq_u32(m, zero), vceqq_u32(m, inf)),
                                                vandq_u32(vcgeq_u32(m, low), vcltq_u32(m, high)));
                bad = vorrq_u32(bad, vmvnq_u32(ok));
            }
            const float16x8_t h = vcvt_high_f16_f32(vcvt_f16_f32(vreinterpretq_f32_u32(x0)),
                                                    vreinterpretq_f32_u32(x1));
            vst1q_u16(reinterpret_cast<uint16_t *>(dst) + i, vreinterpretq_u16_f16(h));
        }
        refused |= vmaxvq_u32(bad) != 0 ? 1u : 0u;
    } else {
        (void)src;
        (void)dst;
        (void)n;
        (void)refused;
    }
    return i;
}

}  // namespace q3::kernels::neon

#endif
