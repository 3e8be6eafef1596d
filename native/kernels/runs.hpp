// Runs: the unit of work of every data path.  A run converts `n` elements read
// from `src` with a byte stride into `n` contiguous elements at `dst`; the
// relayout engines (relayout.hpp) call runs on the pieces of an array they
// move.  A run answers false when it met a value that it must not convert
// (the caller then leaves the whole array to NumPy).  Pure C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "kernels/elements.hpp"
#include "kernels/neon.hpp"
#include "kernels/x86.hpp"

namespace q3::kernels {

using RunFn = bool (*)(const void *ctx, const char *src, ptrdiff_t stride, char *dst, size_t n);

// The hot loops are built twice: Loop::run<false> for the baseline target, and
// Loop::run<true> for the fast one (Q3_FAST: on x86-64 AVX2, which the compiler
// vectorises the same loops for, the hand-written paths entering there).  Each
// Loop::run is inlined into its build and so compiled for that build's target;
// run_build picks the build once, when the run is made, by fast_paths().
template <class Loop>
bool portable_build(const void *ctx, const char *src, ptrdiff_t stride, char *dst, size_t n) {
    return Loop::template run<false>(ctx, src, stride, dst, n);
}

template <class Loop>
Q3_FAST bool fast_build(const void *ctx, const char *src, ptrdiff_t stride, char *dst, size_t n) {
    return Loop::template run<true>(ctx, src, stride, dst, n);
}

template <class Loop>
RunFn run_build() {
    return fast_paths() ? fast_build<Loop> : portable_build<Loop>;
}

struct Run {
    RunFn fn = nullptr;
    const void *ctx = nullptr;
    size_t src_size = 0;  // bytes of one source element
    size_t dst_size = 0;  // bytes of one destination element
    bool plain = false;   // a byte copy: the engines may move elements themselves
    bool cast = false;    // an element cast from `from` to `to` (cast_ops), which lets
    Elem from{}, to{};    // the engines pick a fused path for some pairs
    bool operator()(const char *src, ptrdiff_t stride, char *dst, size_t n) const {
        return fn(ctx, src, stride, dst, n);
    }
};

// ------------------------------------------------------------- element casts
template <Elem S, Elem D>
struct CastLoop {
    template <bool Fast>
    Q3_INLINE static bool run(const void *, const char *src, ptrdiff_t stride, char *dst, size_t n) {
        constexpr size_t ss = sizeof(typename elem_traits<S>::storage);
        constexpr size_t ds = sizeof(typename elem_traits<D>::storage);
        if (stride == static_cast<ptrdiff_t>(ss)) {
            for (size_t i = 0; i < n; ++i) {
                convert_one<S, D>(src + i * ss, dst + i * ds);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                convert_one<S, D>(src + static_cast<ptrdiff_t>(i) * stride, dst + i * ds);
            }
        }
        return true;
    }
};

// The cast of a pair whose values need checking: converts and checks in one
// loop; false (the run possibly half written) when some value was refused.
template <Elem S, Elem D>
struct CastCheckedLoop {
    template <bool Fast>
    Q3_INLINE static bool run(const void *, const char *src, ptrdiff_t stride, char *dst, size_t n) {
        constexpr size_t ss = sizeof(typename elem_traits<S>::storage);
        constexpr size_t ds = sizeof(typename elem_traits<D>::storage);
        const Admit<S, D> admit;
        unsigned refused = 0;
        if (stride == static_cast<ptrdiff_t>(ss)) {
            size_t i = 0;
#ifdef Q3_NEON_PATHS
            if constexpr (Fast) {
                i = neon::cast_checked<S, D>(src, dst, n, refused);
            }
#endif
            for (; i < n; ++i) {
                refused |= admit(src + i * ss) ? 0u : 1u;
                convert_one<S, D>(src + i * ss, dst + i * ds);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                refused |= admit(src + static_cast<ptrdiff_t>(i) * stride) ? 0u : 1u;
                convert_one<S, D>(src + static_cast<ptrdiff_t>(i) * stride, dst + i * ds);
            }
        }
        return refused == 0;
    }
};

// Pairs whose every value is admitted need no check.
template <Elem S, Elem D>
constexpr bool needs_check() {
    return Admit<S, D>::checked;
}

// Byte copies of elements of `size` bytes (the same element type on both sides).
inline void copy_elements(size_t size, const char *src, ptrdiff_t stride, char *dst, size_t n) {
    if (stride == static_cast<ptrdiff_t>(size)) {
        std::memcpy(dst, src, n * size);
    } else {
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(dst + i * size, src + static_cast<ptrdiff_t>(i) * stride, size);
        }
    }
}

template <size_t N>
bool copy_run(const void *, const char *src, ptrdiff_t stride, char *dst, size_t n) {
    copy_elements(N, src, stride, dst, n);
    return true;
}

// Element size known only at run time (carried in ctx itself).
inline bool copy_run_sized(const void *ctx, const char *src, ptrdiff_t stride, char *dst, size_t n) {
    copy_elements(reinterpret_cast<size_t>(ctx), src, stride, dst, n);
    return true;
}

// A copy run for elements of `size` bytes.
inline Run copy_of(size_t size) {
    Run r;
    r.src_size = r.dst_size = size;
    r.plain = true;
    switch (size) {
        case 1: r.fn = copy_run<1>; break;
        case 2: r.fn = copy_run<2>; break;
        case 4: r.fn = copy_run<4>; break;
        case 8: r.fn = copy_run<8>; break;
        default: r.fn = copy_run_sized; r.ctx = reinterpret_cast<const void *>(size); break;
    }
    return r;
}

// The cast of a pair: null when the pair has no native cast; `checked` tells
// that the run may refuse values (and then answers false).
struct CastOps {
    RunFn fn = nullptr;
    bool checked = false;
};

inline size_t elem_size(Elem e) {
    switch (e) {
        case Elem::b1: case Elem::i8: case Elem::u8: return 1;
        case Elem::i16: case Elem::u16: case Elem::f16: return 2;
        case Elem::i32: case Elem::u32: case Elem::f32: return 4;
        default: return 8;
    }
}

namespace detail {
constexpr Elem kElems[] = {Elem::b1,  Elem::i8,  Elem::u8,  Elem::i16, Elem::u16, Elem::i32,
                           Elem::u32, Elem::i64, Elem::u64, Elem::f16, Elem::f32, Elem::f64};

template <Elem S, size_t... J>
CastOps cast_ops_from(Elem d, std::index_sequence<J...>) {
    CastOps ops;
    (void)((d == kElems[J] ? (ops = !convertible(S, kElems[J])       ? CastOps{}
                                    : needs_check<S, kElems[J]>() ? CastOps{run_build<CastCheckedLoop<S, kElems[J]>>(), true}
                                                                  : CastOps{run_build<CastLoop<S, kElems[J]>>(), false},
                              true)
                           : false) ||
           ...);
    return ops;
}

template <size_t... I>
CastOps cast_ops_of(Elem s, Elem d, std::index_sequence<I...> seq) {
    CastOps ops;
    (void)((s == kElems[I] ? (ops = cast_ops_from<kElems[I]>(d, seq), true) : false) || ...);
    return ops;
}
}  // namespace detail

inline CastOps cast_ops(Elem s, Elem d) {
    return detail::cast_ops_of(s, d, std::make_index_sequence<std::size(detail::kElems)>());
}

// ----------------------------------------------------------- output widening
// Signed 8-bit values to single precision through a table of all 256 results
// (indexed by the value's byte), or through the affine form (q - zero_point) *
// scale when that form reproduces every entry of the table.
struct Dequant {
    float table[256];
    bool affine = false;
    float zero_point = 0.0f;
    float scale = 0.0f;

    void choose_affine(float zp, float sc) {
        zero_point = zp;
        scale = sc;
        affine = true;
        for (int q = -128; q < 128; ++q) {
            const float v = (static_cast<float>(q) - zp) * sc;
            affine = affine && float_bits(v) == float_bits(table[static_cast<uint8_t>(q)]);
        }
    }
};

struct DequantLoop {
    template <bool Fast>
    Q3_INLINE static bool run(const void *ctx, const char *src, ptrdiff_t stride, char *dst, size_t n) {
        const Dequant &d = *static_cast<const Dequant *>(ctx);
        float *out = reinterpret_cast<float *>(dst);
        if (d.affine && stride == 1) {
            const float zp = d.zero_point, sc = d.scale;
            for (size_t i = 0; i < n; ++i) {
                out[i] = (static_cast<float>(static_cast<int8_t>(src[i])) - zp) * sc;
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                out[i] = d.table[static_cast<uint8_t>(src[static_cast<ptrdiff_t>(i) * stride])];
            }
        }
        return true;
    }
};

// The run of `dequant`'s conversion (which must outlive the run).
inline Run dequant_of(const Dequant *dequant) { return Run{run_build<DequantLoop>(), dequant, 1, 4}; }

// Half to single precision; false at a NaN, whose conversion is left to NumPy.
struct WidenHalfLoop {
    template <bool Fast>
    Q3_INLINE static bool run(const void *, const char *src, ptrdiff_t stride, char *dst, size_t n) {
        float *__restrict out = reinterpret_cast<float *>(dst);
        uint32_t nan = 0;
        if (stride == 2) {
            const uint16_t *__restrict in = reinterpret_cast<const uint16_t *>(src);
            size_t i = 0;
            if constexpr (Fast) {
                // Stops before a NaN, which the loop below finds.
#ifdef Q3_X86_PATHS
                i = x86::widen_half(in, out, n);
#elif defined(Q3_NEON_PATHS)
                i = neon::widen_half(in, out, n);
#endif
            }
            for (; i < n; ++i) {
                const uint16_t h = in[i];
                nan |= static_cast<uint32_t>(half_is_nan(h));
                out[i] = half_to_float(h);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                const uint16_t h = load<uint16_t>(src + static_cast<ptrdiff_t>(i) * stride);
                nan |= static_cast<uint32_t>(half_is_nan(h));
                out[i] = half_to_float(h);
            }
        }
        return nan == 0;
    }
};

inline Run widen_half_of() { return Run{run_build<WidenHalfLoop>(), nullptr, 2, 4}; }

}  // namespace q3::kernels
