// Pure data paths of the session binding, over raw pointers: no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace q3::session::kernels {

// Writes rows ids[0..n) of a row-major table (rows of `row_bytes` bytes) one
// after the other into `out`.  Every id must already lie in [0, rows).
inline void gather_rows(const uint8_t *table, size_t row_bytes, const int64_t *ids, size_t n,
                        uint8_t *out) {
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(out + i * row_bytes, table + static_cast<size_t>(ids[i]) * row_bytes, row_bytes);
    }
}

// Copies an n-dimensional strided array of `itemsize`-byte elements into
// `dst` in row-major order of its shape (what a row-major serialisation of
// the array gives).  `shape` and `strides` have `ndim` entries; strides are in
// bytes and may be negative or zero.
inline void copy_row_major(const uint8_t *src, int ndim, const ptrdiff_t *shape, const ptrdiff_t *strides,
                           size_t itemsize, uint8_t *dst) {
    if (ndim == 0) {
        std::memcpy(dst, src, itemsize);
        return;
    }
    for (int d = 0; d < ndim; ++d) {
        if (shape[d] == 0) {
            return;
        }
    }
    // The innermost run is one memcpy when its elements are adjacent.
    const ptrdiff_t inner = shape[ndim - 1];
    const bool inner_dense = strides[ndim - 1] == static_cast<ptrdiff_t>(itemsize);
    ptrdiff_t index[64] = {0};
    const uint8_t *row = src;
    for (;;) {
        if (inner_dense) {
            std::memcpy(dst, row, static_cast<size_t>(inner) * itemsize);
            dst += static_cast<size_t>(inner) * itemsize;
        } else {
            const uint8_t *p = row;
            for (ptrdiff_t i = 0; i < inner; ++i, p += strides[ndim - 1]) {
                std::memcpy(dst, p, itemsize);
                dst += itemsize;
            }
        }
        // Advance the outer index like an odometer.
        int d = ndim - 2;
        for (; d >= 0; --d) {
            row += strides[d];
            if (++index[d] < shape[d]) {
                break;
            }
            row -= strides[d] * shape[d];
            index[d] = 0;
        }
        if (d < 0) {
            return;
        }
    }
}

}  // namespace q3::session::kernels
