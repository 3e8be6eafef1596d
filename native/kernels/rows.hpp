// Row gathers: whole rows of a row-major table copied out by index.
// Pure C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace q3::kernels {

// How many rows ahead the gather asks for: far enough that a row has arrived
// by the time it is copied, near enough that it is still in cache.
constexpr size_t kRowsAhead = 2;

// Writes rows ids[0..n) of a row-major table (rows of `row_bytes` bytes) one
// after the other into `out`.  Every id must already lie in [0, rows).  The
// rows are scattered over the table, so the hardware's stride prefetcher
// cannot guess them: each copy first asks for the head of the row kRowsAhead
// further on (the prefetchers follow a row once its start has been read).
inline void gather_rows(const uint8_t *table, size_t row_bytes, const int64_t *ids, size_t n, uint8_t *out) {
    for (size_t i = 0; i < n; ++i) {
        if (i + kRowsAhead < n) {
            const uint8_t *ahead = table + static_cast<size_t>(ids[i + kRowsAhead]) * row_bytes;
            for (size_t b = 0; b < row_bytes && b < 256; b += 64) {
                __builtin_prefetch(ahead + b);
            }
        }
        std::memcpy(out + i * row_bytes, table + static_cast<size_t>(ids[i]) * row_bytes, row_bytes);
    }
}

}  // namespace q3::kernels
