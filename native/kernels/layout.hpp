// What the bindings need to know about arrays before they hand them to the
// engines: the element type of a NumPy type description, views over raw
// shapes and strides, and the geometry checks of packing.  Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kernels/relayout.hpp"

namespace q3::kernels {

// The element type of a NumPy type (kind character, item size, byte order
// character); nothing for types the engines do not convert (other kinds,
// non-native byte order).
inline std::optional<Elem> elem_of(char kind, size_t size, char byteorder) {
    if (byteorder != '=' && byteorder != '|') {
        return std::nullopt;
    }
    switch (kind) {
        case 'b': if (size == 1) return Elem::b1; break;
        case 'i':
            switch (size) {
                case 1: return Elem::i8;
                case 2: return Elem::i16;
                case 4: return Elem::i32;
                case 8: return Elem::i64;
            }
            break;
        case 'u':
            switch (size) {
                case 1: return Elem::u8;
                case 2: return Elem::u16;
                case 4: return Elem::u32;
                case 8: return Elem::u64;
            }
            break;
        case 'f':
            switch (size) {
                case 2: return Elem::f16;
                case 4: return Elem::f32;
                case 8: return Elem::f64;
            }
            break;
        default: break;
    }
    return std::nullopt;
}

// Numeric kinds whose elements the packing moves as plain bytes (the zero
// element of each is all zero bytes).
inline bool movable_kind(char kind) {
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
}

template <class Int>
View make_view(const void *data, int ndim, const Int *shape, const Int *strides) {
    View v;
    v.data = static_cast<const char *>(data);
    v.ndim = ndim;
    for (int i = 0; i < ndim; ++i) {
        v.shape[i] = static_cast<ptrdiff_t>(shape[i]);
        v.strides[i] = static_cast<ptrdiff_t>(strides[i]);
    }
    return v;
}

// Lowest and one-past-highest byte that the view's elements occupy.
inline void view_extent(const View &v, size_t elem_size, uintptr_t &lo, uintptr_t &hi) {
    intptr_t low = 0, high = 0;
    for (int i = 0; i < v.ndim; ++i) {
        if (v.shape[i] == 0) {
            lo = hi = reinterpret_cast<uintptr_t>(v.data);
            return;
        }
        const intptr_t span = v.strides[i] * (v.shape[i] - 1);
        (span < 0 ? low : high) += span;
    }
    lo = reinterpret_cast<uintptr_t>(v.data) + static_cast<uintptr_t>(low);
    hi = reinterpret_cast<uintptr_t>(v.data) + static_cast<uintptr_t>(high) + elem_size;
}

// The packing geometry of an NCHW shape, or nothing when the packing as NumPy
// does it would not place every row inside its plane (NumPy then reports or
// decides) or a size does not fit the machine's integers.
inline std::optional<PackShape> pack_geometry(const View &v, int64_t lanes, int64_t row_stride, int64_t plane) {
    if (v.ndim != 4 || lanes <= 0 || row_stride < 0 || plane < 0) {
        return std::nullopt;
    }
    PackShape p{v.shape[0], v.shape[1], v.shape[2], v.shape[3],
                v.strides[0], v.strides[1], v.strides[2], v.strides[3],
                static_cast<ptrdiff_t>(lanes), static_cast<ptrdiff_t>(row_stride), static_cast<ptrdiff_t>(plane)};
    ptrdiff_t reach = 0, padded = 0;
    if (p.h > 0 && p.w > 0 &&
        (__builtin_mul_overflow(p.h - 1, p.row_stride, &reach) || __builtin_add_overflow(reach, p.w, &reach) ||
         reach > p.plane)) {
        return std::nullopt;
    }
    if (__builtin_add_overflow(p.c, p.lanes, &padded)) {
        return std::nullopt;
    }
    return p;
}

// Elements of the packed array [n, planes, plane, lanes]; nothing on overflow.
inline std::optional<size_t> packed_elements(const PackShape &p) {
    size_t total = static_cast<size_t>(p.n);
    if (__builtin_mul_overflow(total, static_cast<size_t>(pack_planes(p)), &total) ||
        __builtin_mul_overflow(total, static_cast<size_t>(p.plane), &total) ||
        __builtin_mul_overflow(total, static_cast<size_t>(p.lanes), &total)) {
        return std::nullopt;
    }
    return total;
}

}  // namespace q3::kernels
