// The data paths of the session binding, over raw pointers: the kernels of
// native/kernels under the names the session's files call.  No Python here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/relayout.hpp"
#include "kernels/rows.hpp"

namespace q3::session::kernels {

using q3::kernels::gather_rows;

// Copies an n-dimensional strided array of `itemsize`-byte elements into
// `dst` in row-major order of its shape (what a row-major serialisation of
// the array gives).  `shape` and `strides` have `ndim` entries (at most
// q3::kernels::kMaxDims); strides are in bytes and may be negative or zero.
inline void copy_row_major(const uint8_t *src, int ndim, const ptrdiff_t *shape, const ptrdiff_t *strides,
                           size_t itemsize, uint8_t *dst) {
    q3::kernels::View view;
    view.data = reinterpret_cast<const char *>(src);
    view.ndim = ndim;
    for (int d = 0; d < ndim; ++d) {
        view.shape[d] = shape[d];
        view.strides[d] = strides[d];
    }
    q3::kernels::copy_strided(view, q3::kernels::copy_of(itemsize), reinterpret_cast<char *>(dst));
}

}  // namespace q3::session::kernels
