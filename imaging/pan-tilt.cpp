// Template search: the position in an image whose block rank vectors (grey means and
// variances) differ least from a template region's.
//
// Candidate positions are scored from summed-area tables of the grey values and their
// squares, which give every block's mean and variance exactly as the block passes over the
// pixels would: sum((v - m)^2) = sum(v^2) - 2 m sum(v) + m^2 n in integers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "block_stats.h"
#include "bmp_form.h"
#include "pan-tilt.h"

using namespace vexa_imaging;

namespace vexa_imaging {

void RanksInto(const long* values, size_t n, long* count) {
    std::fill(count, count + n, 0L);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) ++count[values[i] < values[j] ? j : i];
    }
}

std::vector<long> Ranks(const std::vector<long>& values) {
    std::vector<long> count(values.size());
    RanksInto(values.data(), values.size(), count.data());
    return count;
}

namespace {

// Summed-area tables of the grey values and of their squares over a window of the picture
// (the part that candidate blocks can reach), (width + 1) x (height + 1) entries.
class GreySums {
public:
    GreySums(const unsigned char* pixels, long width, long bpp, int64_t x0, int64_t y0, int64_t x1,
             int64_t y1)
        : x0_(x0),
          y0_(y0),
          w_(x1 - x0),
          h_(y1 - y0),
          sum_(size_t((w_ + 1) * (h_ + 1))),
          sq_(sum_.size()) {
        const long* t = Init_RGBtoYUV(nullptr);
        const int64_t B = bpp / 8, stride = RowStride(width, B);
        for (int64_t r = 0; r < h_; ++r) {
            const unsigned char* row = pixels + (y0 + r) * stride + x0 * B;
            int64_t run = 0, run_sq = 0;
            for (int64_t c = 0; c < w_; ++c) {
                const int64_t v = GreyOf(t, row[c * B], row[c * B + 1], row[c * B + 2]);
                run += v;
                run_sq += v * v;
                At(sum_, c + 1, r + 1) = At(sum_, c + 1, r) + run;
                At(sq_, c + 1, r + 1) = At(sq_, c + 1, r) + run_sq;
            }
        }
    }

    // Mean and variance of the block at (x, y) of bw x bh in picture coordinates, clipped to
    // the window (which holds every pixel of the picture such a block can cover).
    void Block(int64_t x, int64_t y, int64_t bw, int64_t bh, long* mean, long* variance) const {
        x -= x0_;
        y -= y0_;
        const int64_t x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
        const int64_t x1 = x + bw > w_ ? w_ : x + bw, y1 = y + bh > h_ ? h_ : y + bh;
        if (x1 <= x0 || y1 <= y0) {
            *mean = 0;
            *variance = 0;
            return;
        }
        const int64_t n = (x1 - x0) * (y1 - y0);
        const int64_t s = Rect(sum_, x0, y0, x1, y1), q = Rect(sq_, x0, y0, x1, y1);
        const int64_t m = (s + n / 2) / n;
        *mean = long(m);
        *variance = long((q - 2 * m * s + m * m * n) / n);
    }

private:
    int64_t& At(std::vector<int64_t>& t, int64_t c, int64_t r) { return t[r * (w_ + 1) + c]; }
    int64_t Get(const std::vector<int64_t>& t, int64_t c, int64_t r) const {
        return t[r * (w_ + 1) + c];
    }
    int64_t Rect(const std::vector<int64_t>& t, int64_t x0, int64_t y0, int64_t x1,
                 int64_t y1) const {
        return Get(t, x1, y1) - Get(t, x0, y1) - Get(t, x1, y0) + Get(t, x0, y0);
    }

    int64_t x0_, y0_, w_, h_;
    std::vector<int64_t> sum_, sq_;
};

int64_t NextOnGrid(int64_t target, int64_t step) {
    return (target + step - 1) / step * step;
}

}  // namespace

SearchResult SearchImage(const unsigned char* pixels, long width, long height, long bpp,
                         const SearchGrid& g, const std::vector<long>& rank_mean,
                         const std::vector<long>& rank_variance) {
    SearchResult result;
    result.best_score = INT64_MAX;
    const size_t n = size_t(g.cols) * size_t(g.rows);
    const int64_t reg_w = int64_t(g.bw) * g.cols, reg_h = int64_t(g.bh) * g.rows;
    const int64_t range = g.range > kMaxOffset ? kMaxOffset : g.range;
    // Beyond this every position misses the picture anyway; it keeps the sums below in range.
    constexpr int64_t kFar = int64_t{1} << 40;
    const int64_t skip = g.skip < -kFar ? -kFar : (g.skip > kFar ? kFar : g.skip);
    // The pixels any candidate block can cover.
    const int64_t last = range > 0 ? (range - 1) / g.step * g.step : 0;
    auto window = [&](int64_t extent, int64_t size, int64_t* lo, int64_t* hi) {
        *lo = skip < 0 ? 0 : (skip > size ? size : skip);
        *hi = skip + last + extent > size ? size : skip + last + extent;
        if (*hi < *lo) *hi = *lo;
    };
    int64_t wx0, wx1, wy0, wy1;
    window(reg_w, width, &wx0, &wx1);
    window(reg_h, height, &wy0, &wy1);
    const GreySums sums(pixels, width, bpp, wx0, wy0, wx1, wy1);
    std::vector<long> mean(n), variance(n), rm(n), rv(n);

    auto evaluate = [&](int64_t ox, int64_t oy) {
        for (long bx = 0; bx < g.cols; ++bx) {
            for (long by = 0; by < g.rows; ++by) {
                const size_t k = size_t(bx) * g.rows + by;
                sums.Block(skip + ox + int64_t(bx) * g.bw, skip + oy + int64_t(by) * g.bh, g.bw,
                           g.bh, &mean[k], &variance[k]);
            }
        }
        RanksInto(mean.data(), n, rm.data());
        RanksInto(variance.data(), n, rv.data());
        int64_t score = 0;
        for (size_t k = 0; k < n; ++k) {
            const int64_t a = rank_mean[k] - rm[k], b = rank_variance[k] - rv[k];
            score += a * a + b * b;
        }
        if (score < result.best_score) {
            result.best_score = score;
            result.best_x = long(ox);
            result.best_y = long(oy);
        }
    };
    // Every position whose region misses the picture has the same empty blocks and so the
    // same score: only the first of them in scan order can win.
    bool outside_seen = false;
    auto outside = [&](int64_t ox, int64_t oy) {
        if (!outside_seen) evaluate(ox, oy);
        outside_seen = true;
    };
    auto misses = [](int64_t at, int64_t extent, int64_t size) {
        return at >= size || at + extent <= 0;
    };

    for (int64_t ox = 0; ox < range; ox += g.step) {
        const int64_t ax = skip + ox;
        if (misses(ax, reg_w, width)) {
            outside(ox, 0);
            if (ax >= width) break;
            ox = NextOnGrid(-skip - reg_w + 1, g.step) - g.step;
            continue;
        }
        for (int64_t oy = 0; oy < range; oy += g.step) {
            const int64_t ay = skip + oy;
            if (misses(ay, reg_h, height)) {
                outside(ox, oy);
                if (ay >= height) break;
                oy = NextOnGrid(-skip - reg_h + 1, g.step) - g.step;
                continue;
            }
            evaluate(ox, oy);
        }
    }
    return result;
}

}  // namespace vexa_imaging

namespace {

// A BMP picture held whole in memory, checked before any pixel is looked at.
struct LoadedImage {
    unsigned char* bytes = nullptr;
    long width = 0, height = 0, bpp = 0;
    const unsigned char* pixels = nullptr;

    ~LoadedImage() { std::free(bytes); }
    bool Load(char* path) {
        long size = 0;
        bytes = DumpFile(path, nullptr, &size);
        if (bytes == nullptr || size < long(kBmpHeaderBytes)) return false;
        BmpFileHeader file;
        BmpInfoHeader info;
        std::memcpy(&file, bytes, sizeof(file));
        std::memcpy(&info, bytes + sizeof(file), sizeof(info));
        PictureForm form;
        if (!ReadPictureForm(file, info, size, &form)) return false;
        width = long(form.width);
        height = long(form.rows);
        bpp = long(form.bytes * 8);
        const int64_t start = form.pixel_start;
        pixels = bytes + start;
        return true;
    }
};

// Writes a region turned grey as a top-down debug picture; failures are ignored.
void WriteDebugPicture(const std::string& name, unsigned char* region, long w, long h, long bpp) {
    ChangeToBlackWhite(region, w, h, bpp, 0, 0, w, h);
    (void)CreateBMP(const_cast<char*>(name.c_str()), w, -h, bpp, region);
}

// a + b without overflow traps: the texts show the caller's numbers, however odd.
long Wrapped(long a, long b) {
    return static_cast<long>(static_cast<unsigned long>(a) + static_cast<unsigned long>(b));
}

std::string DebugName(const char* prefix, const char* form, long a, long b) {
    char tail[64];
    std::snprintf(tail, sizeof(tail), form, a, b);
    return std::string(prefix) + tail;
}

}  // namespace

long FindSimilarImagePosition(char* tmpl, long tx, long ty, long bw, long bh, char* image,
                              long cols, long rows, long range, long step, long skip,
                              char* debug_prefix) {
    // errno tells a failed read apart from a result of 0: its cause then, else as it was.
    const int caller_errno = errno;
    const uint64_t noted = ReadFailuresNoted();
    auto read_failed = [&] { return ReadFailuresNoted() != noted; };
    auto result = [&](long packed) {
        const ReadFailure& f = LastReadFailure();
        errno = read_failed() ? (f.error != 0 ? f.error : EIO) : caller_errno;
        return packed;
    };
    LoadedImage img;
    if (!img.Load(image)) return result(0);
    if (bw == 0) bw = 64;
    if (bh == 0) bh = 64;
    if (cols == 0) cols = 4;
    if (rows == 0) rows = 4;
    if (step < 1) step = 1;
    // Every factor is bounded before a product is formed.
    const bool grid_sound =
        bw > 0 && bh > 0 && cols > 0 && rows > 0 && bw <= kMaxRegionSide && bh <= kMaxRegionSide &&
        cols <= kMaxBlocks && rows <= kMaxBlocks && int64_t(bw) * cols <= kMaxRegionSide &&
        int64_t(bh) * rows <= kMaxRegionSide && int64_t(cols) * rows <= kMaxBlocks;
    const int64_t reg_w = grid_sound ? int64_t(bw) * cols : 0;
    const int64_t reg_h = grid_sound ? int64_t(bh) * rows : 0;
    SearchResult found;

    if ((tx != 0 || ty != 0) && grid_sound) {
        long info = 0;
        unsigned char* region = LoadBMPEx(tmpl, tx, ty, long(reg_w), long(reg_h), &info);
        // A template that could not be read gives no result, not the one of an empty search.
        if (read_failed()) return result(0);
        if (region && (info >> 24) == img.bpp) {
            const size_t n = size_t(cols) * size_t(rows);
            std::vector<long> mean(n), variance(n);
            for (long bx = 0; bx < cols; ++bx) {
                for (long by = 0; by < rows; ++by) {
                    const size_t k = size_t(bx) * rows + by;
                    mean[k] = GetBitmapColorMean(region, long(reg_w), long(reg_h), -img.bpp,
                                                 bx * bw, by * bh, bw, bh);
                    long word = mean[k];
                    unsigned char mw[4] = {static_cast<unsigned char>(word), 0, 0, 0};
                    variance[k] = GetBitmapColorSquare(region, long(reg_w), long(reg_h), -img.bpp,
                                                       bx * bw, by * bh, bw, bh, mw);
                }
            }
            if (debug_prefix) {
                WriteDebugPicture(DebugName(debug_prefix, "_[%ld x %ld].BMP", tx, ty), region,
                                  long(reg_w), long(reg_h), img.bpp);
            }
            const std::vector<long> rm = Ranks(mean), rv = Ranks(variance);
            std::printf("Square =>");
            for (long v : rv) std::printf(" %4ld", v);
            std::printf("\nMean =>");
            for (long v : rm) std::printf(" %4ld", v);
            std::printf("\n\n");
            try {
                found = SearchImage(img.pixels, img.width, img.height, img.bpp,
                                    {bw, bh, cols, rows, range, step, skip}, rm, rv);
            } catch (const std::bad_alloc&) {
                found = SearchResult();
            }
            const long packed = (found.best_y << 16) | found.best_x;
            std::printf("Result (%ld,0x%08x) => [skip_size:%ld, %ld,%ld) => [%ld,%ld]", packed,
                        static_cast<unsigned>(packed), skip, found.best_x, found.best_y,
                        Wrapped(tx, -found.best_x), Wrapped(ty, -found.best_y));
        }
        std::free(region);
    }

    long at_x = 0, at_y = 0;
    if (debug_prefix && grid_sound && !__builtin_add_overflow(skip, found.best_x, &at_x) &&
        !__builtin_add_overflow(skip, found.best_y, &at_y)) {
        unsigned char* region = LoadBMPEx(image, at_x, at_y, long(reg_w), long(reg_h), nullptr);
        if (region) {
            WriteDebugPicture(DebugName(debug_prefix, "_(%ld x %ld).BMP", at_x, at_y), region,
                              long(reg_w), long(reg_h), img.bpp);
        }
        std::free(region);
    }
    // A debug picture is left out on any failure, a failed read of it too: the result stands.
    errno = caller_errno;
    return (found.best_y << 16) | found.best_x;
}
