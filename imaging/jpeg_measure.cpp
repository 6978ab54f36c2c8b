// A JPEG-style block measure: luma of 8 x 8 tiles through an integer forward DCT and a
// quantisation table, and the spread of the tiles' quantised DC values.
#include <cstdlib>
#include <vector>

#include "block_stats.h"
#include "bmp_form.h"
#include "pan-tilt.h"

using namespace vexa_imaging;

namespace {

// Natural index of the k-th coefficient in zig-zag order.
constexpr int kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The multipliers in Dct8 are integers with 13 fraction bits, so 4433 stands for about 0.541.
constexpr int kConstBits = 13;
// The row pass keeps one extra fraction bit for precision, and the column pass shifts it out
// again.
constexpr int kPass1Bits = 1;

// Adds half the divisor before shifting, so halves round upwards: (5, 1) gives 3 and (-5, 1) gives
// -2. n must be at least 1.
inline long Descale(long x, int n) {
    return (x + (1L << (n - 1))) >> n;
}

// One 8-point pass of the integer DCT over p[0], p[step], ... p[7 * step].
void Dct8(long* p, int step, bool rows) {
    // All eight inputs are read first because the results overwrite the same places.
    const long d0 = p[0], d1 = p[step], d2 = p[2 * step], d3 = p[3 * step];
    const long d4 = p[4 * step], d5 = p[5 * step], d6 = p[6 * step], d7 = p[7 * step];
    // Sums of mirrored pairs feed the even outputs, their differences the odd ones.
    long tmp0 = d0 + d7, tmp7 = d0 - d7, tmp1 = d1 + d6, tmp6 = d1 - d6;
    long tmp2 = d2 + d5, tmp5 = d2 - d5, tmp3 = d3 + d4, tmp4 = d3 - d4;
    const long tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const long tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    // 12 for rows, 14 for columns, which also drops the row pass's extra bit.
    const int shift = rows ? kConstBits - kPass1Bits : kConstBits + kPass1Bits;

    if (rows) {
        // A multiplication, as left-shifting a negative value is undefined in older C++.
        p[0] = (tmp10 + tmp11) * (1L << kPass1Bits);
        p[4 * step] = (tmp10 - tmp11) * (1L << kPass1Bits);
    } else {
        p[0] = Descale(tmp10 + tmp11, kPass1Bits);
        p[4 * step] = Descale(tmp10 - tmp11, kPass1Bits);
    }
    const long z1 = (tmp12 + tmp13) * 4433;
    p[2 * step] = Descale(z1 + tmp13 * 6270, shift);
    p[6 * step] = Descale(z1 - tmp12 * 15137, shift);

    // These sums need the unscaled differences, so they come before the in-place products below.
    long y1 = tmp4 + tmp7, y2 = tmp5 + tmp6, y3 = tmp4 + tmp6, y4 = tmp5 + tmp7;
    const long z5 = (y3 + y4) * 9633;
    tmp4 *= 2446;
    tmp5 *= 16819;
    tmp6 *= 25172;
    tmp7 *= 12299;
    y1 *= -7373;
    y2 *= -20995;
    y3 = y3 * -16069 + z5;
    y4 = y4 * -3196 + z5;
    p[7 * step] = Descale(tmp4 + y1 + y3, shift);
    p[5 * step] = Descale(tmp5 + y2 + y4, shift);
    p[3 * step] = Descale(tmp6 + y2 + y3, shift);
    p[step] = Descale(tmp7 + y1 + y4, shift);
}

// Adds three 16.16 table entries and an offset of 16, then centres the result: entries adding up
// to 0 give -112.
long LumaOf(const long* t, long r, long g, long b) {
    return ((t[r] + t[256 + g] + t[512 + b] + 16 * 65536) >> 16) - 128;
}

}  // namespace

// The JPEG luminance table in zig-zag order, with this system's three entries: 66 at row 1
// column 7, 57 at row 2 column 7 and 36 at row 5 column 1 (natural order).
unsigned char QtbLumi[64] = {16,  11, 12, 14,  12,  10,  16,  14,  13, 14,  18,  17,  16,
                             19,  24, 40, 26,  24,  22,  22,  24,  49, 36,  37,  29,  40,
                             58,  51, 61, 60,  57,  51,  56,  55,  64, 72,  92,  78,  64,
                             68,  87, 69, 66,  57,  80,  109, 81,  87, 95,  98,  103, 104,
                             103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};

// Transforms the block in place, natural order in and zig-zag order out; the quantisers are in
// zig-zag order too. A flat tile of 10 has 640 as first value after both passes, 80 after the
// shift and 5 with a quantiser of 16.
void fdct(long* block, long* quantisers) {
    for (int r = 0; r < 8; ++r) Dct8(block + 8 * r, 1, true);
    for (int c = 0; c < 8; ++c) Dct8(block + c, 8, false);
    // A copy is needed because the reordering below would overwrite coefficients still to be read.
    long natural[64];
    for (int i = 0; i < 64; ++i) natural[i] = block[i] >> 3;
    for (int k = 0; k < 64; ++k) {
        const long q = quantisers[k];
        // A zero quantiser leaves its coefficient undivided.
        block[k] = q != 0 ? natural[kZigZag[k]] / q : natural[kZigZag[k]];
    }
}

// Fills the outputs row by row with centred values. Pixels outside the picture get luma -128 and
// chroma 0, so a tile may hang over an edge. A bytes_per_pixel of 0 selects the 4:2:0 layout; null
// outputs are skipped.
void GetYUV_for_JPEG(unsigned char* buf, long width, long height, long bytes_per_pixel, long row,
                     long col, long block_rows, long block_cols, long* y, long* cb, long* cr,
                     long* fourth) {
    const long* t = Init_RGBtoYUV(nullptr);
    const bool chroma = cb != nullptr && cr != nullptr;
    const int64_t rows = Magnitude(height);
    // Width rounded up to even, 5 to 6, as Cb and Cr bytes come in pairs.
    const int64_t W = (int64_t(width) + 1) & ~int64_t{1};
    const int64_t stride = bytes_per_pixel == 0 ? W : RowStride(width, bytes_per_pixel);
    for (long i = 0; i < block_rows; ++i) {
        for (long j = 0; j < block_cols; ++j) {
            const long k = i * block_cols + j;
            const int64_t pr = int64_t(row) + i, pc = int64_t(col) + j;
            long Y = -128, U = 0, V = 0, A = 0;
            const bool inside = buf && pr >= 0 && pr < rows && pc >= 0 && pc < width;
            // Row 0 is the last stored row.
            const int64_t stored = rows - 1 - pr;
            if (inside && (bytes_per_pixel == 3 || bytes_per_pixel == 4)) {
                const unsigned char* p = buf + stored * stride + pc * bytes_per_pixel;
                const long R = p[2], G = p[1], B = p[0];
                Y = LumaOf(t, R, G, B);
                U = ((t[5 * 256 + B] - t[3 * 256 + R] - t[4 * 256 + G] + 128 * 65536) >> 16) - 128;
                V = ((t[5 * 256 + R] - t[6 * 256 + G] - t[7 * 256 + B] + 128 * 65536) >> 16) - 128;
                if (bytes_per_pixel == 4) A = LumaOf(t, p[3], p[3], p[3]);
            } else if (inside && bytes_per_pixel == 0) {
                // A 4:2:0 picture: the luma plane, then the interleaved CbCr plane.
                Y = long(buf[stored * W + pc]) - 128;
                // Two rows and two columns share one pair: stored row 5, column 3 reads bytes 2
                // and 3 of chroma row 2.
                const unsigned char* c = buf + rows * W + (stored / 2) * W + (pc & ~int64_t{1});
                U = long(c[0]) - 128;
                V = long(c[1]) - 128;
            }
            if (y) y[k] = Y;
            if (chroma) {
                cb[k] = U;
                cr[k] = V;
            }
            // Left untouched for other pixel sizes.
            if (fourth && bytes_per_pixel == 4) fourth[k] = A;
        }
    }
}

// Returns the mean absolute deviation of the tiles' quantised DC values. 0 means an even region,
// but also a null buffer, a refused region or failed memory.
long GetBitmapColorSquare2(unsigned char* buf, long width, long height, long depth, long x, long y,
                           long bw, long bh, long quality) {
    BlockWalk walk;
    if (buf == nullptr || !walk.Set(width, height, depth, x, y, bw, bh)) return 0;
    long q[64];
    // Higher quality gives smaller quantisers: 50 gives a divisor of 28, turning 99 into 3 and 16
    // into 0, which is raised to 1. A quality of -2 gives divisor 0, hence the test below.
    const long divisor = quality * 55 / 100 + 1;
    for (int i = 0; i < 64; ++i) {
        const long v = divisor != 0 ? QtbLumi[i] / divisor : QtbLumi[i];
        q[i] = v < 1 ? 1 : v;
    }
    const long bytes = depth < 0 ? -depth / 8 : depth / 8;
    std::vector<long> dc;
    try {
        // Partial tiles count as whole, so 20 x 9 pixels reserve 3 x 2 entries and push_back needs
        // no further memory outside the try.
        dc.reserve(size_t(((walk.x1 - walk.x0 + 7) / 8) * ((walk.y1 - walk.y0 + 7) / 8)));
    } catch (...) {
        return 0;
    }
    long tile[64];
    for (int64_t ty = walk.y0; ty < walk.y1; ty += 8) {
        for (int64_t tx = walk.x0; tx < walk.x1; tx += 8) {
            // Row comes before column here. The last tile is read in full even where it passes the
            // region's end.
            GetYUV_for_JPEG(buf, width, height, bytes, long(ty), long(tx), 8, 8, tile, nullptr,
                            nullptr, nullptr);
            fdct(tile, q);
            dc.push_back(tile[0]);
        }
    }
    if (dc.empty()) return 0;
    const long n = long(dc.size());
    long sum = 0;
    for (long v : dc) sum += v;
    // Both divisions truncate: DC values 2, 5 and 9 have mean 5, deviations adding up to 7, and
    // result 2.
    const long mean = sum / n;
    long dev = 0;
    for (long v : dc) dev += v > mean ? v - mean : mean - v;
    return dev / n;
}
