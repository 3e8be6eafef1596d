// Element types of the data paths and the scalar conversions between them.
//
// Every conversion here gives, bit for bit, what NumPy's `astype` gives for
// the same value, on the domain where that result is a plain C++ result: the
// Admit predicates say which source values are on that domain (no NaN, no
// value out of the destination's range, no overflow or underflow of a float
// narrowing), and a caller converts natively only when every value is admitted.
// Pure C++, no Python.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace q3::kernels {

enum class Elem : uint8_t { b1, i8, u8, i16, u16, i32, u32, i64, u64, f16, f32, f64 };

// Storage of a half-precision element.
struct half_bits {
    uint16_t bits;
};

template <class T>
inline T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(char *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

inline uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float bits_float(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Half to single precision, exact for every half (NaN payloads kept; callers
// that need NumPy's NaN behaviour refuse NaN before).  Branch-free, so the
// loops around it vectorise; subnormal halves are scaled from an integer, so
// the result does not depend on the processor's denormal modes.
inline float half_to_float(uint16_t h) {
    const uint32_t x = h;
    const uint32_t sign = (x & 0x8000u) << 16;
    const uint32_t exponent = x & 0x7c00u;
    const uint32_t magnitude = (x & 0x7fffu) << 13;
    const uint32_t normal = magnitude + 0x38000000u;  // exponent bias 15 -> 127
    const uint32_t special = magnitude | 0x7f800000u;
    const uint32_t subnormal = float_bits(static_cast<float>(static_cast<int32_t>(x & 0x3ffu)) * 0x1p-24f);
    const uint32_t low = 0u - static_cast<uint32_t>(exponent == 0);
    const uint32_t high = 0u - static_cast<uint32_t>(exponent == 0x7c00u);
    return bits_float((subnormal & low) | (special & high) | (normal & ~(low | high)) | sign);
}

inline bool half_is_nan(uint16_t h) { return (h & 0x7fffu) > 0x7c00u; }

// Single to half precision, rounded to nearest even, for a value that is zero,
// infinite or whose half is normal and finite (see Admit).
inline uint16_t float_to_half(float f) {
    const uint32_t x = float_bits(f);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t a = x & 0x7fffffffu;
    const uint32_t rebased = a - 0x38000000u;  // exponent bias 127 -> 15
    const uint32_t rounded = (rebased + 0xfffu + ((rebased >> 13) & 1u)) >> 13;
    const uint32_t zero = 0u - static_cast<uint32_t>(a == 0);
    const uint32_t infinite = 0u - static_cast<uint32_t>(a == 0x7f800000u);
    return static_cast<uint16_t>((rounded & ~(zero | infinite)) | (0x7c00u & infinite) | sign);
}

// ---------------------------------------------------------------- type traits
template <Elem E> struct elem_traits;
#define Q3_ELEM(tag, storage_t, value_t, kind_)                   \
    template <> struct elem_traits<Elem::tag> {                   \
        using storage = storage_t;                                \
        using value = value_t;                                    \
        static constexpr char kind = kind_;                       \
    };
Q3_ELEM(b1, uint8_t, uint8_t, 'b')
Q3_ELEM(i8, int8_t, int8_t, 'i')
Q3_ELEM(u8, uint8_t, uint8_t, 'u')
Q3_ELEM(i16, int16_t, int16_t, 'i')
Q3_ELEM(u16, uint16_t, uint16_t, 'u')
Q3_ELEM(i32, int32_t, int32_t, 'i')
Q3_ELEM(u32, uint32_t, uint32_t, 'u')
Q3_ELEM(i64, int64_t, int64_t, 'i')
Q3_ELEM(u64, uint64_t, uint64_t, 'u')
Q3_ELEM(f16, uint16_t, float, 'f')
Q3_ELEM(f32, float, float, 'f')
Q3_ELEM(f64, double, double, 'f')
#undef Q3_ELEM

template <Elem E>
constexpr bool is_float_elem = elem_traits<E>::kind == 'f';

// The value of a stored element: a bool byte reads as 0 or 1 (NumPy casts any
// non-zero byte as true), a half as its single-precision value.
template <Elem E>
inline typename elem_traits<E>::value read_value(const char *p) {
    using S = typename elem_traits<E>::storage;
    const S raw = load<S>(p);
    if constexpr (E == Elem::b1) {
        return raw != 0;
    } else if constexpr (E == Elem::f16) {
        return half_to_float(raw);
    } else {
        return raw;
    }
}

// Range of an integer destination, as exclusive bounds on the source value
// before truncation toward zero: lo < v < hi.
template <class D>
constexpr double trunc_lower() {
    if constexpr (std::is_unsigned_v<D>) {
        return -1.0;
    } else if constexpr (sizeof(D) == 8) {
        return -0x1p63 - 2048.0;  // the double just below -2^63
    } else {
        return static_cast<double>(std::numeric_limits<D>::min()) - 1.0;
    }
}

template <class D>
constexpr double trunc_upper() {
    return sizeof(D) == 8 ? (std::is_unsigned_v<D> ? 0x1p64 : 0x1p63)
                          : static_cast<double>(std::numeric_limits<D>::max()) + 1.0;
}

// Bit patterns of the floating-point element types: magnitudes compare as
// unsigned integers (every NaN above infinity), which lets the checks below
// vectorise.
template <Elem S> struct float_bits_of { using type = uint8_t; };  // not a float: unused
template <> struct float_bits_of<Elem::f16> { using type = uint16_t; };
template <> struct float_bits_of<Elem::f32> { using type = uint32_t; };
template <> struct float_bits_of<Elem::f64> { using type = uint64_t; };

// The bits of the non-negative value v (an integer bound or a power of two) in
// S's format, rounded to nearest (so a bound that is not exact moves toward
// zero: limits built from it stay inside the destination's range); infinity
// beyond S's range.
template <Elem S>
typename float_bits_of<S>::type magnitude_bits(double v) {
    if constexpr (S == Elem::f16) {
        return v >= 65520.0 ? 0x7c00u : float_to_half(static_cast<float>(v));
    } else if constexpr (S == Elem::f32) {
        return float_bits(static_cast<float>(v));
    } else {
        uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    }
}

// Admit<S, D>(p) is true when NumPy's astype from S to D gives the plain C++
// conversion of convert_one for the stored element at p: no NaN, nothing out
// of an integer destination's range after truncation, no overflow or
// underflow of a float narrowing, no integer beyond the half range.
template <Elem S, Elem D>
struct Admit {
    static constexpr bool checked = S != D && S != Elem::b1 && (is_float_elem<S> || D == Elem::f16);

    bool operator()(const char *p) const {
        if constexpr (!checked) {
            (void)p;
            return true;
        } else if constexpr (!is_float_elem<S>) {
            const auto v = read_value<S>(p);
            return (v < 65520) & (static_cast<double>(v) > -65520.0);
        } else {
            const B x = load<B>(p);
            const B m = x & static_cast<B>(~sign);
            if constexpr (D == Elem::b1 || D == Elem::f64 || (D == Elem::f32 && S == Elem::f16)) {
                return m <= inf;
            } else if constexpr (D == Elem::f32 || D == Elem::f16) {
                return (m == 0) | (m == inf) | ((m >= low) & (m < high));
            } else {
                return m < ((x & sign) != 0 ? low : high);
            }
        }
    }

    // For float sources: the sign bit, infinity; for integer destinations the
    // magnitude limits of negative (low) and positive (high) values, for float
    // destinations the normal range [low, high).
    using B = typename float_bits_of<S>::type;
    B sign = 0, inf = 0, low = 0, high = 0;

    Admit() {
        if constexpr (checked && is_float_elem<S>) {
            sign = static_cast<B>(B(1) << (8 * sizeof(B) - 1));
            inf = magnitude_bits<S>(std::numeric_limits<double>::infinity());
            if constexpr (D == Elem::f16) {
                low = magnitude_bits<S>(0x1p-14);
                high = magnitude_bits<S>(65520.0);
            } else if constexpr (D == Elem::f32) {
                low = magnitude_bits<S>(static_cast<double>(std::numeric_limits<float>::min()));
                high = magnitude_bits<S>(static_cast<double>(std::numeric_limits<float>::max())) + 1;
            } else if constexpr (!is_float_elem<D> && D != Elem::b1) {
                using DT = typename elem_traits<D>::storage;
                low = magnitude_bits<S>(-trunc_lower<DT>());
                high = magnitude_bits<S>(trunc_upper<DT>());
            }
        }
    }
};

// Pairs with a native conversion.  A double narrowed to half is left to NumPy:
// its rounding path is NumPy's own affair.
constexpr bool convertible(Elem s, Elem d) { return !(s == Elem::f64 && d == Elem::f16); }

// The converted element of an admitted source value.
template <Elem S, Elem D>
inline void convert_one(const char *p, char *q) {
    using DS = typename elem_traits<D>::storage;
    if constexpr (S == D) {
        std::memcpy(q, p, sizeof(DS));
    } else {
        const auto v = read_value<S>(p);
        if constexpr (D == Elem::b1) {
            store<uint8_t>(q, v != 0 ? 1 : 0);
        } else if constexpr (D == Elem::f16) {
            store<uint16_t>(q, float_to_half(static_cast<float>(v)));
        } else if constexpr (is_float_elem<D> || !is_float_elem<S>) {
            store<DS>(q, static_cast<DS>(v));
        } else if constexpr (sizeof(DS) < 4 || std::is_same_v<DS, int32_t>) {
            // Admitted values truncate into int32, which vectorises.
            store<DS>(q, static_cast<DS>(static_cast<int32_t>(v)));
        } else if constexpr (sizeof(DS) == 8) {
            store<DS>(q, static_cast<DS>(v));
        } else {
            store<DS>(q, static_cast<DS>(static_cast<int64_t>(v)));
        }
    }
}

}  // namespace q3::kernels
