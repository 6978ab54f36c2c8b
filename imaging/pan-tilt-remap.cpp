// Pan/tilt (keystone) correction: position maps built once per size and setting, and the
// remappers that move each frame through a map and fill the holes from their neighbours.
//
// Every remapper first gathers one value per destination pixel (Y, Cb, Cr or the packed
// bytes) in its pass order, then writes them out in its layout. A hole takes the mean of
// the pixel before it in its row and the one in the row filled before, so the order of
// the passes, not the layout, decides the result.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "pan-tilt.h"

namespace {

// Products of a side, a factor and a side: 128 bits where the compiler has them; elsewhere
// (32-bit ARM, whose long is 32 bits) 64 bits, which overflow only for a pixel moved far
// outside any picture, so an overflow drops the pixel.
#ifdef __SIZEOF_INT128__
using Wide = __int128;
#else
using Wide = int64_t;
#endif

constexpr long kMaxSide = 1L << 24;
// Map and buffer indexes (up to 4 x W x H) must fit in a long, also where it is 32 bits.
constexpr int64_t kMaxPixels = std::min<int64_t>(int64_t{1} << 31, LONG_MAX / 4);

bool SizeOk(long w, long h) {
    return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && int64_t{w} * h <= kMaxPixels;
}

// a x b x c, or false when that does not fit in a Wide.
bool Product(Wide a, long b, long c, Wide* out) {
    Wide ab;
    return !__builtin_mul_overflow(a, b, &ab) && !__builtin_mul_overflow(ab, c, out);
}

long EvenDown(long v) {
    return v & ~1L;
}
long EvenUp(long v) {
    return (v + 1) & ~1L;
}

long ChromaOffset(long w, long j, long i) {
    return EvenDown(w) * (i / 2) + EvenDown(j);
}

// A picture one pixel across or down has no slope to divide by: no shift.
Wide Div(Wide a, long b) {
    return b == 0 ? 0 : a / b;
}

bool Inside(Wide x, Wide y, long w, long h) {
    return x >= 0 && x < w && y >= 0 && y < h;
}

// ---- Remapping ----

struct Px {
    uint8_t c[4];
};

// Pixels visited from (x_first, y_first), x_step along a row, y_step from row to row.
struct Pass {
    long x_first, x_step, nx;
    long y_first, y_step, ny;
};

struct HoleRule {
    Px seed;
    bool seed_first_column;      // every hole of the pass's first column takes the seed
    bool average_clears_fourth;  // 32-bit pixels: an averaged hole gets 0 as fourth byte
};

template <class Fetch>
void Gather(std::vector<Px>& px, const long* map, long w, long h, const Pass& pass,
            const HoleRule& rule, Fetch fetch) {
    const long n = w * h;
    for (long r = 0; r < pass.ny; ++r) {
        const long y = pass.y_first + r * pass.y_step;
        for (long k = 0; k < pass.nx; ++k) {
            const long x = pass.x_first + k * pass.x_step;
            const long p = w * y + x;
            const long e = map[p];
            Px v{};
            if (e >= 0 && e < n && fetch(e, p, v)) {
                px[p] = v;
                continue;
            }
            if (k == 0 && (r == 0 || rule.seed_first_column)) {
                v = rule.seed;
            } else if (k == 0) {
                v = px[p - w * pass.y_step];
            } else if (r == 0) {
                v = px[p - pass.x_step];
            } else {
                const Px& a = px[p - pass.x_step];
                const Px& b = px[p - w * pass.y_step];
                for (int c = 0; c < 4; ++c)
                    v.c[c] = static_cast<uint8_t>((a.c[c] + b.c[c] + 1) >> 1);
                if (rule.average_clears_fourth) v.c[3] = 0;
            }
            px[p] = v;
        }
    }
}

Pass Raster(long w, long h) {
    return Pass{0, 1, w, 0, 1, h};
}

// Packed 24- or 32-bit pixels: the source index split into row and column.
struct PackedFetch {
    const unsigned char* src;
    long w, stride, bytes;
    bool operator()(long e, long, Px& v) const {
        const unsigned char* s = src + (e / w) * stride + (e % w) * bytes;
        for (long c = 0; c < bytes; ++c) v.c[c] = s[c];
        return true;
    }
};

void WritePacked(const std::vector<Px>& px, unsigned char* dst, long w, long h, long stride,
                 long bytes) {
    for (long y = 0; y < h; ++y) {
        for (long x = 0; x < w; ++x) {
            for (long c = 0; c < bytes; ++c) dst[y * stride + x * bytes + c] = px[w * y + x].c[c];
        }
    }
}

// 4:2:0 output: luma per pixel, Cb and Cr the rounded mean over each 2 x 2 block (fewer
// pixels at odd edges). c_step 1 for separate planes, 2 for interleaved Cb/Cr.
void Write420(const std::vector<Px>& px, long w, long h, unsigned char* y_plane, long y_stride,
              unsigned char* cb, unsigned char* cr, long c_stride, long c_step) {
    for (long y = 0; y < h; ++y) {
        for (long x = 0; x < w; ++x) y_plane[y * y_stride + x] = px[w * y + x].c[0];
    }
    for (long by = 0; by < (h + 1) / 2; ++by) {
        for (long bx = 0; bx < (w + 1) / 2; ++bx) {
            int sum_cb = 0, sum_cr = 0, count = 0;
            for (long y = 2 * by; y < std::min(h, 2 * by + 2); ++y) {
                for (long x = 2 * bx; x < std::min(w, 2 * bx + 2); ++x) {
                    sum_cb += px[w * y + x].c[1];
                    sum_cr += px[w * y + x].c[2];
                    ++count;
                }
            }
            const long at = by * c_stride + bx * c_step;
            cb[at] = static_cast<unsigned char>((sum_cb + count / 2) / count);
            cr[at] = static_cast<unsigned char>((sum_cr + count / 2) / count);
        }
    }
}

// NV12 source: luma by index, chroma at the map's second-half offset.
struct Nv12Fetch {
    const unsigned char* y;
    const unsigned char* c;
    const long* map;
    long w, h;
    bool operator()(long e, long p, Px& v) const {
        const long wp = EvenUp(w);
        const long off = map[w * h + p];
        if (off < 0 || off + 1 >= wp * ((h + 1) / 2)) return false;
        v.c[0] = y[wp == w ? e : (e / w) * wp + e % w];
        v.c[1] = c[off];
        v.c[2] = c[off + 1];
        return true;
    }
};

void RemapNv12(unsigned char* dst_y, unsigned char* dst_c, unsigned char* src_y,
               unsigned char* src_c, const long* map, long w, long h, const Pass* passes,
               int pass_count, const HoleRule& rule) {
    const long wp = EvenUp(w);
    if (!src_c) src_c = src_y + wp * h;
    if (!dst_c) dst_c = dst_y + wp * h;
    std::vector<Px> px(static_cast<size_t>(w * h));
    const Nv12Fetch fetch{src_y, src_c, map, w, h};
    for (int k = 0; k < pass_count; ++k) Gather(px, map, w, h, passes[k], rule, fetch);
    Write420(px, w, h, dst_y, wp, dst_c, dst_c + 1, wp, 2);
}

long Clamp(long v, long lo, long hi) {
    return std::min(std::max(v, lo), hi);
}

}  // namespace

// ---- Position maps ----

void GetCorrectPositionWithPanTilt(long* map, long w, long h, long c, long d) {
    if (!map || !SizeOk(w, h)) return;
    const long n = w * h;
    std::fill(map, map + 2 * n, -1L);
    const long hw = w / 2, hh = h / 2;
    for (long i = 0; i < h; ++i) {
        for (long j = 0; j < w; ++j) {
            Wide x, y, t;
            if (j < hw) {
                if (!(d < 0 ? Product(h - 1 - i, d, j + 1 - hw, &t)
                            : Product(i, d, hw - 1 - j, &t)))
                    continue;
                x = j - Div(t, h - 1) / 100;
            } else {
                if (!(d < 0 ? Product(h - 1 - i, d, hw - j, &t) : Product(i, d, j - hw, &t)))
                    continue;
                x = j + Div(t, h - 1) / 100;
            }
            if (i < hh) {
                if (!(c < 0 ? Product(w - 1 - j, c, i + 1 - hh, &t)
                            : Product(j, c, hh - 1 - i, &t)))
                    continue;
                y = i - Div(t, w - 1) / 100;
            } else {
                if (!(c < 0 ? Product(w - 1 - j, c, hh - i, &t) : Product(j, c, i - hh, &t)))
                    continue;
                y = i + Div(t, w - 1) / 100;
            }
            if (!Inside(x, y, w, h)) continue;
            const long p = w * static_cast<long>(y) + static_cast<long>(x);
            map[p] = w * i + j;
            map[n + p] = ChromaOffset(w, j, i);
        }
    }
}

void GetCorrectPositionWithPanTilt2(long* map, long w, long h, long c, long d, long x0, long y0,
                                    bool reverse) {
    if (!map || !SizeOk(w, h)) return;
    const long n = w * h;
    std::fill(map, map + 2 * n, -1L);
    for (long i = 0; i < h; ++i) {
        for (long j = 0; j < w; ++j) {
            const Wide dx = j >= x0 ? Wide(j) - x0 : Wide(x0) - j;
            const Wide dy = i >= y0 ? Wide(i) - y0 : Wide(y0) - i;
            const int s = (j < x0 && i < y0) || (j >= x0 && i >= y0) ? 1 : -1;
            // A product beyond a Wide moves the pixel far outside any picture.
            Wide area, px, py;
            if (__builtin_mul_overflow(dx, dy, &area) || __builtin_mul_overflow(area, d, &px) ||
                __builtin_mul_overflow(area, c, &py))
                continue;
            const Wide x = j + s * (Div(px, h - 1) / 1000);
            const Wide y = i + s * (Div(py, w - 1) / 1000);
            if (!Inside(x, y, w, h)) continue;
            const long xl = static_cast<long>(x), yl = static_cast<long>(y);
            if (reverse) {
                map[w * i + j] = w * yl + xl;
                map[n + w * i + j] = ChromaOffset(w, xl, yl);
            } else {
                map[w * yl + xl] = w * i + j;
                map[n + w * yl + xl] = ChromaOffset(w, j, i);
            }
        }
    }
}

// ---- Remappers ----

void FillPixelValueWithPanTilt(unsigned char* dst, unsigned char* src, long* map, long w, long h,
                               long bpp) {
    if (!dst || !src || !map || !SizeOk(w, h)) return;
    const HoleRule rule{{{0x80, 0x80, 0x80, 0}}, false, true};
    std::vector<Px> px;
    if (bpp == 24 || bpp == 32) {
        const long bytes = bpp / 8;
        const long stride = bpp == 24 ? (3 * w + 3) & ~3L : 4 * w;
        px.resize(static_cast<size_t>(w * h));
        Gather(px, map, w, h, Raster(w, h), rule, PackedFetch{src, w, stride, bytes});
        WritePacked(px, dst, w, h, stride, bytes);
    } else if (bpp == 16) {
        const long stride = 2 * EvenUp(w);
        px.resize(static_cast<size_t>(w * h));
        auto fetch = [&](long e, long, Px& v) {
            const unsigned char* row = src + (e / w) * stride;
            const long j = e % w;
            v.c[0] = row[2 * j];
            v.c[1] = row[4 * (j / 2) + 1];
            v.c[2] = row[4 * (j / 2) + 3];
            return true;
        };
        Gather(px, map, w, h, Raster(w, h), rule, fetch);
        for (long y = 0; y < h; ++y) {
            unsigned char* row = dst + y * stride;
            for (long x = 0; x < w; x += 2) {
                const Px& a = px[w * y + x];
                const Px& b = x + 1 < w ? px[w * y + x + 1] : a;
                row[2 * x] = a.c[0];
                row[2 * x + 1] = static_cast<unsigned char>((a.c[1] + b.c[1] + 1) >> 1);
                row[2 * x + 2] = b.c[0];
                row[2 * x + 3] = static_cast<unsigned char>((a.c[2] + b.c[2] + 1) >> 1);
            }
        }
    } else if (bpp == 12) {
        // Separate Cb and Cr planes: offsets from the source position itself, as the map's
        // second half is made for an interleaved plane.
        const long wp = EvenUp(w), cw = (w + 1) / 2, ch = (h + 1) / 2;
        const unsigned char* src_cb = src + wp * h;
        const unsigned char* src_cr = src_cb + cw * ch;
        px.resize(static_cast<size_t>(w * h));
        auto fetch = [&](long e, long, Px& v) {
            const long i = e / w, j = e % w;
            v.c[0] = src[i * wp + j];
            v.c[1] = src_cb[(i / 2) * cw + j / 2];
            v.c[2] = src_cr[(i / 2) * cw + j / 2];
            return true;
        };
        Gather(px, map, w, h, Raster(w, h), rule, fetch);
        unsigned char* dst_cb = dst + wp * h;
        Write420(px, w, h, dst, wp, dst_cb, dst_cb + cw * ch, cw, 1);
    }
}

void FillPixelValueWithPanTilt_YUV420(unsigned char* dst_y, unsigned char* dst_c,
                                      unsigned char* src_y, unsigned char* src_c, long* map, long w,
                                      long h) {
    if (!dst_y || !src_y || !map || !SizeOk(w, h)) return;
    const HoleRule rule{{{0x80, 0x80, 0x80, 0}}, false, false};
    const Pass pass = Raster(w, h);
    RemapNv12(dst_y, dst_c, src_y, src_c, map, w, h, &pass, 1, rule);
}

void FillPixelValueWithPanTilt_YV12(unsigned char* dst_y, unsigned char* dst_c,
                                    unsigned char* src_y, unsigned char* src_c, long* map, long w,
                                    long h, long x0, long y0) {
    if (!dst_y || !src_y || !map || !SizeOk(w, h)) return;
    const HoleRule rule{{{0, 0x80, 0x80, 0}}, true, false};
    // Quadrants split at the even centre, each walked from the picture's outer corner.
    const long xc = Clamp(EvenDown(x0), 0, w), yc = Clamp(EvenDown(y0), 0, h);
    const Pass passes[4] = {{0, 1, xc, 0, 1, yc},
                            {w - 1, -1, w - xc, 0, 1, yc},
                            {0, 1, xc, h - 1, -1, h - yc},
                            {w - 1, -1, w - xc, h - 1, -1, h - yc}};
    RemapNv12(dst_y, dst_c, src_y, src_c, map, w, h, passes, 4, rule);
}

void FillPixelValueWithPanTilt_RGB32(unsigned char* dst, unsigned char* src, long* map, long w,
                                     long h, long x0, long y0) {
    if (!dst || !src || !map || !SizeOk(w, h)) return;
    const HoleRule rule{{{0, 0, 0, 0}}, false, true};
    // Rows 0..y0 downwards and the rest upwards; columns 0..x0 rightwards, the rest leftwards.
    const long xs = Clamp(x0, -1, w - 1) + 1, ys = Clamp(y0, -1, h - 1) + 1;
    const Pass passes[4] = {{0, 1, xs, 0, 1, ys},
                            {w - 1, -1, w - xs, 0, 1, ys},
                            {0, 1, xs, h - 1, -1, h - ys},
                            {w - 1, -1, w - xs, h - 1, -1, h - ys}};
    std::vector<Px> px(static_cast<size_t>(w * h));
    const PackedFetch fetch{src, w, 4 * w, 4};
    for (const Pass& pass : passes) Gather(px, map, w, h, pass, rule, fetch);
    WritePacked(px, dst, w, h, 4 * w, 4);
}
