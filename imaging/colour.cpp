// Colour conversion between packed BGR pictures and the 4:2:0 YUV layouts (BT.601 studio
// swing in 16.16 and 8.8 fixed point), and YUY2 to 4:2:0.
#include "pan-tilt.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

long RGBtoYUV_Table[2048];
unsigned char RGBtoYUV_Flag = 0;
long YUVtoRGB_Table[1280];
unsigned char YUVtoRGB_Flag = 0;

namespace {

// R->Y, G->Y, B->Y, R->Cb, G->Cb, B->Cb (= R->Cr), G->Cr, B->Cr, times 256.
constexpr double kRgbToYuvCoefficients[8] = {65.481, 128.553, 24.966, 37.797,
                                             74.203, 112.0,   93.786, 18.214};

struct YuvToRgbRow {
    long centre;  // value subtracted from the clamped input
    long factor;  // 8.8 fixed-point coefficient
};
// Luma, Cr->R, Cr->G, Cb->G, Cb->B. The green rows are negated by centring the other way.
constexpr YuvToRgbRow kYuvToRgbRows[5] = {
    {16, 298}, {128, 408}, {128, -208}, {128, -100}, {128, 517}};

enum Sub { kRY = 0, kGY, kBY, kRCb, kGCb, kBCb, kGCr, kBCr };
enum { kLuma = 0, kCrR, kCrG, kCbG, kCbB };

struct ChromaLayout {
    bool interleaved;
    int cb_offset;  // interleaved: byte of Cb within the pair
    int cr_offset;
    unsigned char* cb_plane;  // planar layouts
    unsigned char* cr_plane;
};

// Where the chroma samples of a W x H picture stand, for layout `type`.
ChromaLayout ChromaOf(unsigned char* luma, unsigned char* chroma, long W, long H,
                      unsigned char type) {
    unsigned char* base = chroma ? chroma : luma + W * H;
    ChromaLayout c{};
    long plane = ((H + 1) / 2) * (W / 2);
    switch (type) {
        case 0:
            c = {true, 0, 1, base, base};
            break;
        case 1:
            c = {true, 1, 0, base, base};
            break;
        case 2:
            c = {false, 0, 0, base, base + plane};
            break;
        default:
            c = {false, 0, 0, base + plane, base};
            break;
    }
    return c;
}

// s / 256 for 0 <= s < 65536, 0 below, 255 above; without branches on the pixel values.
inline unsigned char ToByte(long s) {
    long v = s >> 8;
    v = v < 0 ? 0 : v;
    return static_cast<unsigned char>(v > 255 ? 255 : v);
}

}  // namespace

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

long* Init_YUVtoRGB(long* table) {
    long* t = table ? table : YUVtoRGB_Table;
    if (!table && YUVtoRGB_Flag) return t;
    for (int k = 0; k < 5; ++k) {
        for (int i = 0; i < 256; ++i) {
            long c = i < 16 ? 16 : (i > 240 ? 240 : i);
            t[k * 256 + i] = (c - kYuvToRgbRows[k].centre) * kYuvToRgbRows[k].factor;
        }
    }
    if (!table) YUVtoRGB_Flag = 1;
    return t;
}

void YV12toRGB(unsigned char* rgb, long width, long height, long bpp, unsigned char* y,
               unsigned char* chroma, unsigned char type) {
    const long* t = Init_YUVtoRGB(nullptr);
    const long* luma = t + kLuma * 256;
    const long* cr_r = t + kCrR * 256;
    const long* cr_g = t + kCrG * 256;
    const long* cb_g = t + kCbG * 256;
    const long* cb_b = t + kCbB * 256;
    if (width <= 0 || height == 0) return;
    const long bytes = bpp / 8;
    const long stride = (bytes * width + 3) & ~3L;
    const long H = height < 0 ? -height : height;
    const long W = (width + 1) & ~1L;
    const ChromaLayout c = ChromaOf(y, chroma, W, H, type);
    const long chroma_stride = c.interleaved ? W : W / 2;

    // Pairs of rows, pairs of columns: each 2 x 2 block's chroma is looked up once.
    for (long r = 0; r < H; r += 2) {
        const long rows = r + 1 < H ? 2 : 1;
        unsigned char* out[2];
        const unsigned char* src[2];
        for (long k = 0; k < rows; ++k) {
            out[k] = rgb + (height < 0 ? r + k : H - 1 - (r + k)) * stride;
            src[k] = y + (r + k) * W;
        }
        const long crow = (r / 2) * chroma_stride;
        for (long x = 0; x < width; x += 2) {
            long cb, cr;
            if (c.interleaved) {
                const unsigned char* pair = c.cb_plane + crow + x;
                cb = pair[c.cb_offset];
                cr = pair[c.cr_offset];
            } else {
                cb = c.cb_plane[crow + x / 2];
                cr = c.cr_plane[crow + x / 2];
            }
            const long blue = cb_b[cb];
            const long green = cr_g[cr] + cb_g[cb];
            const long red = cr_r[cr];
            const long cols = x + 1 < width ? 2 : 1;
            for (long k = 0; k < rows; ++k) {
                for (long i = 0; i < cols; ++i) {
                    const long l = luma[src[k][x + i]];
                    unsigned char* p = out[k] + (x + i) * bytes;
                    p[0] = ToByte(l + blue);
                    p[1] = ToByte(l + green);
                    p[2] = ToByte(l + red);
                }
            }
        }
    }
}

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
            y[r * W + x] = static_cast<unsigned char>(
                (t[kRY * 256 + R] + t[kGY * 256 + G] + t[kBY * 256 + B] + 16 * 65536) >> 16);
            cb_full[r * width + x] = static_cast<unsigned char>(
                (t[kBCb * 256 + B] - t[kRCb * 256 + R] - t[kGCb * 256 + G] + 128 * 65536) >> 16);
            cr_full[r * width + x] = static_cast<unsigned char>(
                (t[kBCb * 256 + R] - t[kGCr * 256 + G] - t[kBCr * 256 + B] + 128 * 65536) >> 16);
        }
    }

    const ChromaLayout c = ChromaOf(y, chroma, W, H, type);
    const long chroma_stride = c.interleaved ? W : W / 2;
    for (long r = 0; r < H; r += 2) {
        const bool two_rows = r + 1 < H;
        for (long x = 0; x < width; x += 2) {
            const bool two_cols = x + 1 < width;
            auto average = [&](const unsigned char* plane) -> unsigned char {
                const unsigned char* a = plane + r * width + x;
                if (two_rows && two_cols) return (a[0] + a[1] + a[width] + a[width + 1] + 2) >> 2;
                if (two_rows) return (a[0] + a[width] + 1) >> 1;
                if (two_cols) return (a[0] + a[1] + 1) >> 1;
                return a[0];
            };
            const long crow = (r / 2) * chroma_stride;
            if (c.interleaved) {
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
    static constexpr Order kOrders[4] = {{0, 2, 1, 3}, {0, 2, 3, 1}, {1, 3, 0, 2}, {1, 3, 2, 0}};
    const Order o = kOrders[order < 4 ? order : 0];
    const long H = height < 0 ? -height : height;
    const long W = (width + 1) & ~1L;
    const long stride = ((2 * width + 3) & ~3L) + extra_per_row;
    const ChromaLayout c = ChromaOf(y, chroma, W, H, type);
    const long chroma_stride = c.interleaved ? W : W / 2;
    auto source_row = [&](long r) { return yuy2 + (height < 0 ? H - 1 - r : r) * stride; };

    for (long r = 0; r < H; r += 2) {
        const unsigned char* up = source_row(r);
        // A lone last row stands in for its missing partner.
        const unsigned char* down = r + 1 < H ? source_row(r + 1) : up;
        const long crow = (r / 2) * chroma_stride;
        for (long x = 0; x < width; x += 2) {
            const unsigned char* a = up + x * 2;
            const unsigned char* b = down + x * 2;
            const bool half = x + 1 >= width;
            unsigned char cb =
                half ? a[o.cb] : static_cast<unsigned char>((a[o.cb] + b[o.cb]) >> 1);
            unsigned char cr =
                half ? a[o.cr] : static_cast<unsigned char>((a[o.cr] + b[o.cr]) >> 1);
            y[r * W + x] = a[o.y0];
            if (!half) y[r * W + x + 1] = a[o.y1];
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
