// Colour conversion between packed BGR pictures and the 4:2:0 YUV layouts (BT.601 studio
// swing in 16.16 and 8.8 fixed point), and YUY2 to 4:2:0.
#include "pan-tilt.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "colour_rows.h"

// Converts pictures between packed BGR and 4:2:0 YUV with integer table lookups, and repacks YUY2
// as 4:2:0. The Init functions fill the shared tables on first use, so the BGR converters call
// them before anything else. YV12toRGB hands its rows to ConvertRows, while RGBtoYV12 and
// YUY2toYV12 do their work here and write one Cb and one Cr sample per block of two by two pixels,
// placed by ChromaOf. In each converter the sign of height sets the row order.
long RGBtoYUV_Table[2048];
// Set once the shared table is complete; filling a caller's own table leaves it alone.
unsigned char RGBtoYUV_Flag = 0;
// Five sub-tables of 256 entries, one after another.
long YUVtoRGB_Table[1280];
unsigned char YUVtoRGB_Flag = 0;

using namespace vexa_imaging;

namespace {

// R->Y, G->Y, B->Y, R->Cb, G->Cb, B->Cb (= R->Cr), G->Cr, B->Cr, times 256.
constexpr double kRgbToYuvCoefficients[8] = {65.481, 128.553, 24.966, 37.797,
                                             74.203, 112.0,   93.786, 18.214};

// Order of the sub-tables: the entry for sample v of sub-table k is at k * 256 + v. kBCb also
// serves red to Cr, since both factors are 112.
enum Sub { kRY = 0, kGY, kBY, kRCb, kGCb, kBCb, kGCr, kBCr };

}  // namespace

// Fills `table`, or the shared one when it is null, and returns the one used. The shared table is
// kept after the first call; a caller's table needs room for 2048 entries and is filled again on
// each call.
long* Init_RGBtoYUV(long* table) {
    long* t = table ? table : RGBtoYUV_Table;
    if (!table && RGBtoYUV_Flag) return t;
    for (int k = 0; k < 8; ++k) {
        for (int i = 0; i < 256; ++i) {
            // Truncated toward zero, as the double product gives it.
            t[k * 256 + i] = static_cast<long>(i * 256 * kRgbToYuvCoefficients[k]);
        }
    }
    if (!table) RGBtoYUV_Flag = 1;
    return t;
}

// Follows the same rules as Init_RGBtoYUV, with 1280 entries.
long* Init_YUVtoRGB(long* table) {
    long* t = table ? table : YUVtoRGB_Table;
    if (!table && YUVtoRGB_Flag) return t;
    for (int k = 0; k < 5; ++k) {
        for (int i = 0; i < 256; ++i) {
            t[k * 256 + i] = YuvToRgbEntry(k, i);
        }
    }
    if (!table) YUVtoRGB_Flag = 1;
    return t;
}

void YV12toRGB(unsigned char* rgb, long width, long height, long bpp, unsigned char* y,
               unsigned char* chroma, unsigned char type) {
    const long* table = Init_YUVtoRGB(nullptr);
    // Other depths would put 3 bytes into pixels of 1 or 2 and write past the last row.
    if (width <= 0 || height == 0 || (bpp != 24 && bpp != 32)) return;
    const long bytes = bpp / 8;
    // Rows are padded to 4 bytes: 5 pixels of 3 bytes take 16, not 15.
    const long stride = (bytes * width + 3) & ~3L;
    const long H = height < 0 ? -height : height;
    const YuvSource src = SourceOf(y, chroma, width, height, type);
    // A height of 0 or more writes bottom-up: source row 0 to the last row.
    unsigned char* row0 = height < 0 ? rgb : rgb + (H - 1) * stride;
    // A negative step walks up from the last row. kKeep leaves the fourth byte of 32-bit pixels as
    // the caller had it.
    ConvertRows(src, table, H,
                {row0, 0, height < 0 ? stride : -stride, int(bytes), FourthByte::kKeep});
}

// Works in two passes: luma and full-size chroma for each pixel, then chroma averaged over blocks.
// A negative bpp means that red comes first in a pixel. Returns 0 when done or when the picture is
// empty, and -1 for depths under 24 bits or when memory runs out.
int RGBtoYV12(unsigned char* rgb, long width, long height, long bpp, unsigned char* y,
              unsigned char* chroma, unsigned char type) {
    const long* t = Init_RGBtoYUV(nullptr);
    if (width <= 0 || height == 0) return 0;
    const long bytes = (bpp < 0 ? -bpp : bpp) / 8;
    if (bytes < 3) return -1;
    const int red_at = bpp < 0 ? 0 : 2;
    const int blue_at = bpp < 0 ? 2 : 0;
    const long stride = (bytes * width + 3) & ~3L;
    const long H = height < 0 ? -height : height;
    // Luma rows start an even number of bytes apart: width 5 gives 6, and the sixth byte is not
    // written.
    const long W = (width + 1) & ~1L;

    std::vector<unsigned char> work;
    try {
        work.resize(static_cast<size_t>(2 * width * H));
    } catch (...) {
        return -1;
    }
    unsigned char* cb_full = work.data();
    unsigned char* cr_full = work.data() + width * H;

    for (long r = 0; r < H; ++r) {
        long src_row = height < 0 ? r : H - 1 - r;
        const unsigned char* in = rgb + src_row * stride;
        for (long x = 0; x < width; ++x) {
            const unsigned char* p = in + x * bytes;
            long R = p[red_at], G = p[1], B = p[blue_at];
            // The three factors add up to 219, so black gives 16 and white 218.1 + 16, stored as
            // 234; the sum needs no clamp.
            y[r * W + x] = static_cast<unsigned char>(
                (t[kRY * 256 + R] + t[kGY * 256 + G] + t[kBY * 256 + B] + 16 * 65536) >> 16);
            // The two subtracted factors add up to the added 112, so greys give 128 and results
            // stay within 16..239. The same holds for Cr below.
            cb_full[r * width + x] = static_cast<unsigned char>(
                (t[kBCb * 256 + B] - t[kRCb * 256 + R] - t[kGCb * 256 + G] + 128 * 65536) >> 16);
            cr_full[r * width + x] = static_cast<unsigned char>(
                (t[kBCb * 256 + R] - t[kGCr * 256 + G] - t[kBCr * 256 + B] + 128 * 65536) >> 16);
        }
    }

    const ChromaLayout c = ChromaOf(y, chroma, W, H, type);
    for (long r = 0; r < H; r += 2) {
        const bool two_rows = r + 1 < H;
        for (long x = 0; x < width; x += 2) {
            const bool two_cols = x + 1 < width;
            // Averages the pixels of the block that exist, rounding halves up: 100, 101, 102 and
            // 103 give (406 + 2) >> 2 = 102. Odd sizes leave blocks of two pixels or one at the
            // right and last edges, where reading a neighbour would leave the row or the plane.
            auto average = [&](const unsigned char* plane) -> unsigned char {
                const unsigned char* a = plane + r * width + x;
                if (two_rows && two_cols) return (a[0] + a[1] + a[width] + a[width + 1] + 2) >> 2;
                if (two_rows) return (a[0] + a[width] + 1) >> 1;
                if (two_cols) return (a[0] + a[1] + 1) >> 1;
                return a[0];
            };
            const long crow = (r / 2) * c.stride;
            if (c.interleaved) {
                // x is even, so it is also the byte offset of the block's pair; the two offsets
                // decide which sample comes first.
                unsigned char* pair = c.cb_plane + crow + x;
                pair[c.cb_offset] = average(cb_full);
                pair[c.cr_offset] = average(cr_full);
            } else {
                c.cb_plane[crow + x / 2] = average(cb_full);
                c.cr_plane[crow + x / 2] = average(cr_full);
            }
        }
    }
    return 0;
}

void YUY2toYV12(unsigned char* yuy2, long width, long height, unsigned char order,
                long extra_per_row, unsigned char* y, unsigned char* chroma, unsigned char type) {
    if (width <= 0 || height == 0) return;
    struct Order {
        int y0, y1, cb, cr;
    };
    // Byte positions within a group of two pixels. Order 0 is Y Cb Y Cr, 1 swaps the chroma, and 2
    // and 3 put chroma before luma; values above 3 are taken as 0.
    static constexpr Order kOrders[4] = {{0, 2, 1, 3}, {0, 2, 3, 1}, {1, 3, 0, 2}, {1, 3, 2, 0}};
    const Order o = kOrders[order < 4 ? order : 0];
    const long H = height < 0 ? -height : height;
    const long W = (width + 1) & ~1L;
    // Rounding keeps the last group whole for odd widths: 5 pixels take 12 bytes, not 10. The
    // extra bytes are added after the rounding.
    const long stride = ((2 * width + 3) & ~3L) + extra_per_row;
    const ChromaLayout c = ChromaOf(y, chroma, W, H, type);
    // Here a negative height reads the stored rows from last to first, whereas in RGBtoYV12 a
    // positive one does.
    auto source_row = [&](long r) { return yuy2 + (height < 0 ? H - 1 - r : r) * stride; };

    for (long r = 0; r < H; r += 2) {
        const unsigned char* up = source_row(r);
        // A lone last row stands in for its missing partner.
        const unsigned char* down = r + 1 < H ? source_row(r + 1) : up;
        const long crow = (r / 2) * c.stride;
        for (long x = 0; x < width; x += 2) {
            const unsigned char* a = up + x * 2;
            const unsigned char* b = down + x * 2;
            const bool half = x + 1 >= width;
            // YUY2 already shares chroma between two columns, so only the two rows are averaged,
            // rounding down: 100 and 101 give 100. In the half group of an odd width the upper
            // row's sample is used alone.
            unsigned char cb =
                half ? a[o.cb] : static_cast<unsigned char>((a[o.cb] + b[o.cb]) >> 1);
            unsigned char cr =
                half ? a[o.cr] : static_cast<unsigned char>((a[o.cr] + b[o.cr]) >> 1);
            y[r * W + x] = a[o.y0];
            if (!half) y[r * W + x + 1] = a[o.y1];
            // With an odd height the last block has no second luma row to write.
            if (r + 1 < H) {
                y[(r + 1) * W + x] = b[o.y0];
                if (!half) y[(r + 1) * W + x + 1] = b[o.y1];
            }
            if (c.interleaved) {
                c.cb_plane[crow + x + c.cb_offset] = cb;
                c.cb_plane[crow + x + c.cr_offset] = cr;
            } else {
                c.cb_plane[crow + x / 2] = cb;
                c.cr_plane[crow + x / 2] = cr;
            }
        }
    }
}
