// Relayout engines: a strided array written in row-major order, the packing of
// an NCHW array into the channel-grouped NC1HWC2 layout, and its unpacking.
// Each reads its source once and writes its destination once; the elements
// pass through runs (runs.hpp), which convert them, and through small blocks
// that stay in the first-level cache while they are transposed.
// Pure C++, no Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "kernels/runs.hpp"
#include "kernels/transpose.hpp"

namespace q3::kernels {

constexpr size_t kBlockBytes = 16384;
constexpr int kMaxDims = 64;

// An n-dimensional strided array (NumPy's shape and byte strides); only the
// first ndim entries of shape and strides are meaningful (left unset beyond,
// so that making a view costs no more than its dimensions).
struct View {
    const char *data = nullptr;
    int ndim = 0;
    ptrdiff_t shape[kMaxDims];
    ptrdiff_t strides[kMaxDims];
};

namespace detail {

// The view without its length-1 dimensions, adjacent dimensions merged where
// their strides allow; `empty` when some dimension is 0.
struct Coalesced {
    int ndim = 0;
    bool empty = false;
    ptrdiff_t shape[kMaxDims];
    ptrdiff_t strides[kMaxDims];
};

inline Coalesced coalesce(const View &v) {
    Coalesced c;
    for (int i = 0; i < v.ndim; ++i) {
        if (v.shape[i] == 0) {
            c.empty = true;
            return c;
        }
        if (v.shape[i] == 1) {
            continue;
        }
        if (c.ndim > 0 && c.strides[c.ndim - 1] == v.strides[i] * v.shape[i]) {
            c.shape[c.ndim - 1] *= v.shape[i];
            c.strides[c.ndim - 1] = v.strides[i];
        } else {
            c.shape[c.ndim] = v.shape[i];
            c.strides[c.ndim] = v.strides[i];
            ++c.ndim;
        }
    }
    return c;
}

// Calls f(pointer) for every index of the first `outer` dimensions, in
// row-major order; false as soon as f answers false.
template <class F>
bool for_each_outer(const char *base, const Coalesced &c, int outer, F &&f) {
    ptrdiff_t index[kMaxDims];
    std::fill_n(index, outer, ptrdiff_t{0});
    const char *p = base;
    while (true) {
        if (!f(p)) {
            return false;
        }
        int d = outer - 1;
        for (; d >= 0; --d) {
            if (++index[d] < c.shape[d]) {
                p += c.strides[d];
                break;
            }
            p -= c.strides[d] * (c.shape[d] - 1);
            index[d] = 0;
        }
        if (d < 0) {
            return true;
        }
    }
}

// A scratch block of at least `bytes`, on the stack when small.
class Scratch {
public:
    explicit Scratch(size_t bytes) {
        if (bytes > sizeof local_) {
            heap_.resize(bytes);
        }
    }
    char *data() { return heap_.empty() ? local_ : heap_.data(); }

private:
    alignas(64) char local_[kBlockBytes];
    std::vector<char> heap_;
};

}  // namespace detail

// Writes the elements of `v` in row-major order to the contiguous `dst`,
// through `run`.  False when the run refused an element.
inline bool copy_strided(const View &v, const Run &run, char *dst) {
    const detail::Coalesced c = detail::coalesce(v);
    if (c.empty) {
        return true;
    }
    const size_t ss = run.src_size, ds = run.dst_size;
    if (c.ndim == 0) {
        return run(v.data, static_cast<ptrdiff_t>(ss), dst, 1);
    }
    const int last = c.ndim - 1;
    const ptrdiff_t sss = static_cast<ptrdiff_t>(ss);
    if (c.ndim == 1 || c.strides[last] == sss || c.strides[last - 1] != sss) {
        // Row by row: the last dimension is contiguous, or nothing better is known.
        const size_t n = static_cast<size_t>(c.shape[last]);
        char *out = dst;
        return detail::for_each_outer(v.data, c, last, [&](const char *p) {
            const bool ok = run(p, c.strides[last], out, n);
            out += n * ds;
            return ok;
        });
    }
    // The second-to-last dimension is the contiguous one: each block of R x C
    // (rows x columns) is read as C runs down the rows and transposed.
    const size_t R = static_cast<size_t>(c.shape[last - 1]);
    const size_t C = static_cast<size_t>(c.shape[last]);
    const ptrdiff_t sc = c.strides[last];
    const size_t big = std::max(ss, ds);
    const size_t per_block = std::max<size_t>(kBlockBytes / big, 256);
    size_t tr, tc;
    if (C * 16 <= per_block) {
        tc = C;
        tr = std::min(R, per_block / C);
    } else if (R * 16 <= per_block) {
        tr = R;
        tc = std::min(C, per_block / R);
    } else {
        tr = tc = 64;
    }
    detail::Scratch scratch(tr * tc * big);
    char *block = scratch.data();
    char *out = dst;
    return detail::for_each_outer(v.data, c, last - 1, [&](const char *p) {
        for (size_t r0 = 0; r0 < R; r0 += tr) {
            const size_t nr = std::min(tr, R - r0);
            for (size_t c0 = 0; c0 < C; c0 += tc) {
                const size_t nc = std::min(tc, C - c0);
                const char *s = p + static_cast<ptrdiff_t>(c0) * sc + static_cast<ptrdiff_t>(r0 * ss);
                char *d = out + (r0 * C + c0) * ds;
                if (sc > 0 && run.plain) {
                    transpose_block_sized(ss, s, static_cast<size_t>(sc), nc, nr, d, C * ds);
                } else if (sc > 0 && nc == C && ds >= ss) {
                    // Transposed in the source's type, then converted as one run
                    // (a narrowing conversion goes the other way round, below,
                    // so that the transposition moves the smaller elements).
                    transpose_block_sized(ss, s, static_cast<size_t>(sc), nc, nr, block, C * ss);
                    if (!run(block, sss, d, nr * C)) {
                        return false;
                    }
                } else {
                    size_t done = 0;  // rows already converted by a fused path
#ifdef Q3_X86_PATHS
                    if (run.cast && run.from == Elem::f32 && run.to == Elem::u8 && sc > 0 && C == 3 &&
                        fast_paths()) {
                        done = x86::f32_to_u8_interleave3(s, s + sc, s + 2 * sc, nr, reinterpret_cast<uint8_t *>(d));
                    }
#endif
                    if (done < nr) {
                        const size_t left = nr - done;
                        const char *rest = s + static_cast<ptrdiff_t>(done * ss);
                        for (size_t k = 0; k < nc; ++k) {
                            if (!run(rest + static_cast<ptrdiff_t>(k) * sc, sss, block + k * left * ds, left)) {
                                return false;
                            }
                        }
                        transpose_block_sized(ds, block, left * ds, nc, left, d + done * C * ds, C * ds);
                    }
                }
            }
        }
        out += R * C * ds;
        return true;
    });
}

// ---------------------------------------------------------------- packing
// NCHW source (n, c, h, w with byte strides) into [N, planes, plane, lanes]:
// channel k of pixel (y, x) goes to plane k / lanes, slot y * row_stride + x,
// lane k % lanes; the channels after c up to planes * lanes and every slot no
// row reaches are zero.  Rows that overlap (row_stride < w) leave the shared
// slots to the later row.  The caller guarantees that every row ends within
// the plane: h == 0, w == 0 or (h - 1) * row_stride + w <= plane, row_stride >= 0.
struct PackShape {
    ptrdiff_t n, c, h, w;
    ptrdiff_t sn, sc, sh, sw;
    ptrdiff_t lanes, row_stride, plane;
};

inline ptrdiff_t pack_planes(const PackShape &p) { return (p.c + p.lanes - 1) / p.lanes; }

namespace detail {

// Zero bytes [0, n) at out.  Short fills are a loop of 16-byte stores whose
// pointer is hidden from the optimiser at each step, so that the loop is not
// recognised as a memset idiom and turned into an inline `rep stos` (whose
// start-up cost exceeds the whole of a short fill); long ones go to memset.
inline void zero_fill(char *out, size_t n) {
    if (n > 512) {
        std::memset(out, 0, n);
        return;
    }
    static const char zeros[16] = {};
    char *end = out + n;
    for (; out + 16 <= end; out += 16) {
        __asm__("" : "+r"(out));
        std::memcpy(out, zeros, 16);
    }
    std::memcpy(out, zeros, static_cast<size_t>(end - out));
}

// Writes pixels [x0, x0 + nx) of one row of one channel group: `used`
// channels, the rest of the lanes zero, lanes * dst_size bytes per pixel at
// `out`.  Every byte of `out` is written once: with every lane used the
// channels go straight to their lanes; otherwise the pixels are put together
// in `staged`, whose lanes from `used` on the caller keeps zero, and copied
// out whole.  `block` holds converted channel rows.
inline bool pack_pixels(const PackShape &p, const char *row, size_t used, size_t nx, const Run &run,
                        char *block, char *staged, char *out) {
    const size_t ss = run.src_size, ds = run.dst_size;
    const size_t lanes = static_cast<size_t>(p.lanes);
    const size_t pixel = lanes * ds;
    const bool direct = p.sw == static_cast<ptrdiff_t>(ss) && p.sc > 0;
    char *to = used < lanes ? staged : out;
    if (direct && run.plain) {
        transpose_block_sized(ss, row, static_cast<size_t>(p.sc), used, nx, to, pixel);
    } else if (direct && used == lanes) {
        transpose_block_sized(ss, row, static_cast<size_t>(p.sc), used, nx, block, lanes * ss);
        return run(block, static_cast<ptrdiff_t>(ss), out, nx * lanes);
    } else {
        for (size_t k = 0; k < used; ++k) {
            if (!run(row + static_cast<ptrdiff_t>(k) * p.sc, p.sw, block + k * nx * ds, nx)) {
                return false;
            }
        }
        transpose_block_sized(ds, block, nx * ds, used, nx, to, pixel);
    }
    if (to != out) {
        std::memcpy(out, staged, nx * pixel);
    }
    return true;
}

#ifdef Q3_X86_PATHS
// One plane through a fused AVX2 path where one fits the pass; nothing when
// none does, else whether the plane was written (false: a refused value).
inline std::optional<bool> pack_plane_x86(const PackShape &p, const char *group, size_t used, const Run &run,
                                          char *plane) {
    const size_t lanes = static_cast<size_t>(p.lanes);
    if (p.h <= 0 || p.row_stride < p.w || !fast_paths()) {
        return std::nullopt;
    }
    const size_t h = static_cast<size_t>(p.h), w = static_cast<size_t>(p.w);
    const size_t row_stride = static_cast<size_t>(p.row_stride), slots = static_cast<size_t>(p.plane);
    auto *out = reinterpret_cast<uint8_t *>(plane);
    if (run.plain && run.src_size == 1 && lanes == 16 && used == 16 && p.sw == 1 && w >= 16) {
        x86::pack16_plane_bytes(reinterpret_cast<const uint8_t *>(group), p.sc, p.sh, h, w, row_stride, slots, out);
        return true;
    }
    if (run.plain && run.src_size == 4 && (lanes == 8 || lanes == 16 || lanes == 32) && p.sw == 4 && w >= 8) {
        const auto pack = lanes == 8 ? x86::pack_plane_4byte<1> : lanes == 16 ? x86::pack_plane_4byte<2>
                                                                               : x86::pack_plane_4byte<4>;
        pack(group, p.sc, p.sh, used, h, w, row_stride, slots, out);
        return true;
    }
    if (run.cast && run.from == Elem::f32 && (run.to == Elem::i8 || run.to == Elem::u8) && lanes == 16 &&
        (used == 16 || used <= 4) && p.sw == 4 && w >= 8) {
        const auto pack = run.to == Elem::i8 ? x86::pack16_plane_f32_bytes<true> : x86::pack16_plane_f32_bytes<false>;
        return pack(group, p.sc, p.sh, used, h, w, row_stride, slots, out);
    }
    return std::nullopt;
}
#endif

}  // namespace detail

inline bool pack_nc1hwc2(const PackShape &p, const char *src, const Run &run, char *dst) {
    const size_t ds = run.dst_size;
    const size_t big = std::max(run.src_size, ds);
    const size_t lanes = static_cast<size_t>(p.lanes);
    const ptrdiff_t planes = pack_planes(p);
    const size_t pixel = lanes * ds;
    const size_t plane_bytes = static_cast<size_t>(p.plane) * pixel;
    const size_t chunk = std::max<size_t>(1, kBlockBytes / (lanes * big));
    detail::Scratch scratch(chunk * lanes * big), staging(chunk * pixel);
    char *block = scratch.data();
    char *staged = staging.data();
    size_t staged_for = lanes;  // the channel count whose filler lanes `staged` holds zero

    for (ptrdiff_t n = 0; n < p.n; ++n) {
        for (ptrdiff_t g = 0; g < planes; ++g) {
            char *plane = dst + static_cast<size_t>(n * planes + g) * plane_bytes;
            const size_t used = static_cast<size_t>(std::min(p.lanes, p.c - g * p.lanes));
            const char *group = src + n * p.sn + g * p.lanes * p.sc;
#ifdef Q3_X86_PATHS
            if (const auto fused = detail::pack_plane_x86(p, group, used, run, plane)) {
                if (!*fused) {
                    return false;
                }
                continue;
            }
#endif
            if (used < lanes && used != staged_for) {
                // As many pixels as one piece of a row stages.
                std::memset(staged, 0, std::min(chunk, static_cast<size_t>(p.w)) * pixel);
                staged_for = used;
            }
            size_t cursor = 0;  // first slot not yet written
            for (ptrdiff_t y = 0; y < p.h; ++y) {
                const size_t start = static_cast<size_t>(y * p.row_stride);
                const size_t count =
                    static_cast<size_t>(y + 1 < p.h ? std::min(p.row_stride, p.w) : p.w);
                if (count == 0) {
                    continue;
                }
                detail::zero_fill(plane + cursor * pixel, (start - cursor) * pixel);
                for (size_t x0 = 0; x0 < count; x0 += chunk) {
                    const size_t nx = std::min(chunk, count - x0);
                    const char *row = group + y * p.sh + static_cast<ptrdiff_t>(x0) * p.sw;
                    if (!detail::pack_pixels(p, row, used, nx, run, block, staged, plane + (start + x0) * pixel)) {
                        return false;
                    }
                }
                cursor = start + count;
            }
            detail::zero_fill(plane + cursor * pixel, (static_cast<size_t>(p.plane) - cursor) * pixel);
        }
    }
    return true;
}

// -------------------------------------------------------------- unpacking
// [N, c1, plane, c2] memory into NCHW (N, c1 * c2, h, w): element [n, k, y, x]
// is memory element ((n * c1 + k / c2) * plane + y * w + x) * c2 + k % c2; the
// slots after h * w of each plane are not read.  Requires plane >= h * w.
// `dequant`, when given, is the state of `run` when that run is dequant_of's:
// its affine form then lets 16-channel planes dequantise and transpose in one
// step.
struct UnpackShape {
    ptrdiff_t n, c1, h, w, c2, plane;
};

inline bool unpack_nc1hwc2(const UnpackShape &u, const char *src, const Run &run, char *dst,
                           const Dequant *dequant = nullptr) {
    const size_t ss = run.src_size, ds = run.dst_size;
    const size_t c2 = static_cast<size_t>(u.c2);
    const size_t pixels = static_cast<size_t>(u.h * u.w);
    const size_t chunk = std::max<size_t>(1, kBlockBytes / (c2 * ds));
    detail::Scratch scratch(run.plain ? 0 : chunk * c2 * ds);
    char *block = scratch.data();
    for (ptrdiff_t g = 0; g < u.n * u.c1; ++g) {
        const char *plane = src + static_cast<size_t>(g * u.plane) * c2 * ss;
        char *rows = dst + static_cast<size_t>(g) * c2 * pixels * ds;
        size_t fused = 0;  // pixels already dequantised and transposed
#ifdef Q3_X86_PATHS
        if (dequant != nullptr && dequant->affine && c2 == 16 && fast_paths()) {
            fused = x86::dequant_unpack16(reinterpret_cast<const int8_t *>(plane), pixels, dequant->zero_point,
                                          dequant->scale, reinterpret_cast<float *>(rows), pixels);
        }
#else
        (void)dequant;
#endif
        for (size_t m0 = fused; m0 < pixels; m0 += chunk) {
            const size_t nm = std::min(chunk, pixels - m0);
            const char *pixel = plane + m0 * c2 * ss;
            if (run.plain) {
                transpose_block_sized(ss, pixel, c2 * ss, nm, c2, rows + m0 * ds, pixels * ds);
                continue;
            }
            if (!run(pixel, static_cast<ptrdiff_t>(ss), block, nm * c2)) {
                return false;
            }
            transpose_block_sized(ds, block, c2 * ds, nm, c2, rows + m0 * ds, pixels * ds);
        }
    }
    return true;
}

}  // namespace q3::kernels
