// Colour conversion: table values, both directions, row orders and the planar layouts.
#include "bmp_test_util.h"
#include "pan-tilt.h"

using namespace bmptest;

namespace {

struct Bgr {
    int b, g, r;
    bool operator==(const Bgr& o) const { return b == o.b && g == o.g && r == o.r; }
};
std::ostream& operator<<(std::ostream& os, const Bgr& p) {
    return os << "(" << p.b << "," << p.g << "," << p.r << ")";
}

// One uniform 2 x 2 NV12 picture converted to 32-bit BGR.
Bgr FromYuv(int y, int cb, int cr) {
    unsigned char nv12[6] = {(unsigned char)y, (unsigned char)y,  (unsigned char)y,
                             (unsigned char)y, (unsigned char)cb, (unsigned char)cr};
    unsigned char rgb[16] = {};
    YV12toRGB(rgb, 2, 2, 32, nv12, nullptr, 0);
    return {rgb[0], rgb[1], rgb[2]};
}

struct Yuv {
    int y, cb, cr;
    bool operator==(const Yuv& o) const { return y == o.y && cb == o.cb && cr == o.cr; }
};
std::ostream& operator<<(std::ostream& os, const Yuv& p) {
    return os << "(" << p.y << "," << p.cb << "," << p.cr << ")";
}

Yuv FromRgb(int r, int g, int b) {
    unsigned char rgb[2 * 2 * 3 + 4] = {};
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            unsigned char* p = rgb + i * 8 + j * 3;  // 24-bit rows of 8 bytes
            p[0] = b, p[1] = g, p[2] = r;
        }
    }
    unsigned char out[6] = {};
    EXPECT_EQ(0, RGBtoYV12(rgb, 2, 2, 24, out, nullptr, 0));
    EXPECT_EQ(out[0], out[3]);
    return {out[0], out[4], out[5]};
}

TEST(ColourTest, YuvToRgbCases) {
    struct Case {
        Yuv in;
        Bgr out;
    };
    const Case cases[] = {
        {{16, 128, 128}, {0, 0, 0}},        {{235, 128, 128}, {254, 254, 254}},
        {{240, 128, 128}, {255, 255, 255}}, {{240, 240, 240}, {255, 126, 255}},
        {{0, 128, 128}, {0, 0, 0}},         {{255, 255, 255}, {255, 126, 255}},
        {{255, 0, 0}, {34, 255, 82}},       {{16, 16, 16}, {0, 134, 0}},
        {{120, 90, 200}, {44, 77, 235}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, FromYuv(c.in.y, c.in.cb, c.in.cr)) << c.in;
}

TEST(ColourTest, RgbToYuvCases) {
    struct Case {
        int r, g, b;
        Yuv out;
    };
    const Case cases[] = {
        {255, 255, 255, {234, 128, 128}}, {0, 0, 0, {16, 128, 128}},
        {255, 0, 0, {81, 90, 239}},       {0, 255, 0, {144, 54, 34}},
        {0, 0, 255, {40, 239, 109}},      {125, 125, 125, {122, 128, 128}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, FromRgb(c.r, c.g, c.b)) << c.r << c.g << c.b;
}

TEST(ColourTest, TablesBuiltOnceOrFilledEachTime) {
    long* global = Init_RGBtoYUV(nullptr);
    EXPECT_EQ(RGBtoYUV_Table, global);
    EXPECT_EQ(1, RGBtoYUV_Flag);
    EXPECT_EQ(long(255 * 256 * 65.481), global[255]);
    EXPECT_EQ(112 * 256 * 10, global[5 * 256 + 10]);
    const long saved = global[7];
    global[7] = -1;
    EXPECT_EQ(-1, Init_RGBtoYUV(nullptr)[7]);  // not built again
    global[7] = saved;
    std::vector<long> mine(2048, -5);
    EXPECT_EQ(mine.data(), Init_RGBtoYUV(mine.data()));
    EXPECT_EQ(saved, mine[7]);
    mine[7] = -5;
    Init_RGBtoYUV(mine.data());
    EXPECT_EQ(saved, mine[7]);  // filled every time

    long* yuv = Init_YUVtoRGB(nullptr);
    EXPECT_EQ(YUVtoRGB_Table, yuv);
    EXPECT_EQ(1, YUVtoRGB_Flag);
    // Inputs below 16 and above 240 behave like 16 and 240 in every sub-table.
    for (int k = 0; k < 5; ++k) {
        for (int i = 0; i < 16; ++i) EXPECT_EQ(yuv[k * 256 + 16], yuv[k * 256 + i]);
        for (int i = 241; i < 256; ++i) EXPECT_EQ(yuv[k * 256 + 240], yuv[k * 256 + i]);
    }
    EXPECT_EQ(224 * 298, yuv[240]);
    EXPECT_EQ(-112 * 408, yuv[256 + 16]);
    EXPECT_EQ(112 * 208, yuv[512 + 16]);
    EXPECT_EQ(112 * 100, yuv[768 + 16]);
    EXPECT_EQ(112 * 517, yuv[1024 + 240]);
}

TEST(ColourTest, RowOrderFollowsTheHeightSign) {
    // Two luma rows: 16 (black) on top, 235 below.
    unsigned char nv12[6] = {16, 16, 235, 235, 128, 128};
    unsigned char rgb[16];
    YV12toRGB(rgb, 2, -2, 32, nv12, nullptr, 0);
    EXPECT_EQ(0, rgb[0]);  // source row 0 -> row 0
    EXPECT_EQ(254, rgb[8]);
    YV12toRGB(rgb, 2, 2, 32, nv12, nullptr, 0);
    EXPECT_EQ(254, rgb[0]);  // source row 0 -> row 1
    EXPECT_EQ(0, rgb[8]);

    // Back again: a positive height reads the RGB rows bottom-up.
    unsigned char y[6] = {};
    ASSERT_EQ(0, RGBtoYV12(rgb, 2, 2, 32, y, nullptr, 0));
    EXPECT_EQ(16, y[0]);
    EXPECT_EQ(233, y[2]);  // (254, 254, 254)
    ASSERT_EQ(0, RGBtoYV12(rgb, 2, -2, 32, y, nullptr, 0));
    EXPECT_EQ(233, y[0]);
}

TEST(ColourTest, OddWidthReadsAlignedLumaRows) {
    // Width 5: luma rows 6 bytes apart; the sixth byte of each row is never shown.
    unsigned char planes[6 * 2 + 6] = {16,  16, 16, 16,  235, 99,  235, 235, 235,
                                       235, 16, 99, 128, 128, 128, 128, 128, 128};
    Bytes rgb(Stride(5, 24) * 2, 0xAB);
    YV12toRGB(rgb.data(), 5, -2, 24, planes, nullptr, 0);
    EXPECT_EQ(0, rgb[0]);
    EXPECT_EQ(254, rgb[12]);   // column 4 of row 0
    EXPECT_EQ(0xAB, rgb[15]);  // padding untouched
    EXPECT_EQ(254, rgb[16]);   // row 1 column 0
    EXPECT_EQ(0, rgb[16 + 12]);
}

TEST(ColourTest, ConvertedBytesArePinned) {
    // Noise frames (luma and chroma beyond 16..240, sums beyond both ends of a byte) of odd
    // and even sizes, narrower and wider than any piece the conversion works in, every
    // layout and both depths. The output starts as 0xA5 everywhere, so the bytes a
    // conversion must leave alone (the fourth byte, the row padding) are pinned as well.
    struct Case {
        long width, height, bpp;
        unsigned char type;
        uint64_t hash;
    };
    const Case cases[] = {
        {1, 1, 32, 0, 0xcb9987b683f7e580ull},        {2, -2, 24, 0, 0x9a687589e20ab5cdull},
        {5, 3, 24, 0, 0xe669b2ca55f4b1eeull},        {5, -3, 32, 0, 0xc0b919f374ee1ceeull},
        {6, 4, 32, 1, 0x74130f25f64d5defull},        {7, 5, 24, 2, 0xa46c78d0462febf5ull},
        {7, -5, 32, 3, 0xed14ded763fa9118ull},       {17, -9, 32, 0, 0x8caf73d9338bfd0aull},
        {33, 17, 24, 1, 0xb14a3d1a3b6e09ddull},      {130, -7, 24, 0, 0x7cc3bfa1420d5458ull},
        {257, -5, 32, 0, 0x219df1294003fe52ull},     {513, 6, 24, 2, 0xace19319c4b7c28aull},
        {641, -361, 32, 0, 0x3e5b59d6ebead8feull},   {641, 361, 24, 0, 0xd0b89118a560b66eull},
        {1920, -1080, 32, 0, 0x27362cb27bbd820aull}, {1920, 1080, 24, 3, 0x9606e3cfc2f1ef5cull},
    };
    for (const Case& c : cases) {
        const long W = (c.width + 1) & ~1L, H = c.height < 0 ? -c.height : c.height;
        Bytes frame = Noise(size_t(W * H + W * ((H + 1) / 2)), uint32_t(c.width * 7 + H));
        Bytes rgb(Stride(c.width, c.bpp) * size_t(H), 0xA5);
        YV12toRGB(rgb.data(), c.width, c.height, c.bpp, frame.data(), nullptr, c.type);
        EXPECT_EQ(c.hash, Fnv1a(rgb))
            << c.width << "x" << c.height << " at " << c.bpp << " type " << int(c.type);
    }
}

TEST(ColourTest, EveryLayoutCarriesTheSameChroma) {
    // A 4 x 4 picture with different colours per 2 x 2 block.
    const long w = 4, h = 4;
    Bytes rgb(Stride(w, 32) * h);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i * 37) % 251);
    Bytes nv12(w * h * 3 / 2);
    ASSERT_EQ(0, RGBtoYV12(rgb.data(), w, h, 32, nv12.data(), nullptr, 0));
    Bytes back_nv12(rgb.size());
    YV12toRGB(back_nv12.data(), w, h, 32, nv12.data(), nullptr, 0);
    for (unsigned char type : {1, 2, 3, 9}) {
        Bytes planes(nv12.size());
        ASSERT_EQ(0, RGBtoYV12(rgb.data(), w, h, 32, planes.data(), nullptr, type));
        Bytes back(rgb.size());
        YV12toRGB(back.data(), w, h, 32, planes.data(), nullptr, type);
        for (size_t i = 0; i < back.size(); ++i) {
            if (i % 4 != 3) {
                EXPECT_EQ(back_nv12[i], back[i]) << int(type) << " " << i;
            }
        }
        const unsigned char cb0 = nv12[16], cr0 = nv12[17];
        switch (type) {
            case 1:
                EXPECT_EQ(cr0, planes[16]);
                EXPECT_EQ(cb0, planes[17]);
                break;
            case 2:
                EXPECT_EQ(cb0, planes[16]);
                EXPECT_EQ(cr0, planes[20]);
                break;
            default:
                EXPECT_EQ(cr0, planes[16]);
                EXPECT_EQ(cb0, planes[20]);
        }
    }
}

TEST(ColourTest, ChromaAveragingRounds) {
    // 3 x 3 picture of grey rows with one red pixel: Cb/Cr come from full-resolution values.
    const Yuv grey = FromRgb(128, 128, 128), red = FromRgb(255, 0, 0);
    const int g_cb = grey.cb, g_cr = grey.cr, r_cb = red.cb, r_cr = red.cr;
    Bytes rgb(Stride(3, 24) * 3, 0);
    auto set = [&](int row, int col, int r, int g, int b) {
        unsigned char* p = &rgb[size_t(row) * Stride(3, 24) + size_t(col) * 3];
        p[0] = b, p[1] = g, p[2] = r;
    };
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) set(r, c, 128, 128, 128);
    set(0, 0, 255, 0, 0);  // first output row is read from the top: height -3
    set(0, 2, 255, 0, 0);  // odd last column: top and bottom averaged
    set(2, 0, 255, 0, 0);  // odd last row: left and right averaged
    set(2, 2, 255, 0, 0);  // corner copied
    Bytes out(4 * 3 + 4 * 2 * 2);
    ASSERT_EQ(0, RGBtoYV12(rgb.data(), 3, -3, 24, out.data(), nullptr, 0));
    const unsigned char* c = out.data() + 4 * 3;  // chroma rows of W = 4 bytes
    EXPECT_EQ((r_cb + g_cb * 3 + 2) >> 2, c[0]);
    EXPECT_EQ((r_cr + g_cr * 3 + 2) >> 2, c[1]);
    EXPECT_EQ((r_cb + g_cb + 1) >> 1, c[2]);
    EXPECT_EQ((r_cr + g_cr + 1) >> 1, c[3]);
    EXPECT_EQ((r_cb + g_cb + 1) >> 1, c[4]);
    EXPECT_EQ((r_cr + g_cr + 1) >> 1, c[5]);
    EXPECT_EQ(r_cb, c[6]);
    EXPECT_EQ(r_cr, c[7]);
}

TEST(ColourTest, YuyvOrdersAndAveraging) {
    struct Case {
        unsigned char order;
        unsigned char row0[4], row1[4];
        int y00, y01, y10, y11, cb, cr;
    };
    const Case cases[] = {
        {0, {10, 100, 20, 200}, {30, 101, 40, 203}, 10, 20, 30, 40, 100, 201},
        {1, {10, 100, 20, 200}, {30, 101, 40, 203}, 10, 20, 30, 40, 201, 100},
        {2, {100, 10, 200, 20}, {101, 30, 203, 40}, 10, 20, 30, 40, 100, 201},
        {3, {100, 10, 200, 20}, {101, 30, 203, 40}, 10, 20, 30, 40, 201, 100},
        {7, {10, 100, 20, 200}, {30, 101, 40, 203}, 10, 20, 30, 40, 100, 201},
    };
    for (const Case& c : cases) {
        unsigned char src[8];
        std::memcpy(src, c.row0, 4);
        std::memcpy(src + 4, c.row1, 4);
        unsigned char out[6] = {};
        YUY2toYV12(src, 2, 2, c.order, 0, out, nullptr, 0);
        EXPECT_EQ(c.y00, out[0]) << int(c.order);
        EXPECT_EQ(c.y01, out[1]);
        EXPECT_EQ(c.y10, out[2]);
        EXPECT_EQ(c.y11, out[3]);
        EXPECT_EQ(c.cb, out[4]) << int(c.order);
        EXPECT_EQ(c.cr, out[5]) << int(c.order);
    }
    // Odd width with extra bytes per row: the half macropixel takes the upper row's chroma.
    // Rows: 4 bytes (2 * 3 + 3 rounded down) + 2 extra = 8... stride (6+3)&~3 = 8, plus 2.
    unsigned char src[2 * 10] = {1, 50, 2, 60, 3, 70, 0, 0, 0, 0, 4, 52, 5, 64, 6, 90, 0, 0, 0, 0};
    unsigned char out[4 * 2 + 4] = {};
    YUY2toYV12(src, 3, 2, 0, 2, out, nullptr, 0);
    const unsigned char want_y[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    EXPECT_EQ(0, std::memcmp(want_y, out, 8));
    EXPECT_EQ(51, out[8]);
    EXPECT_EQ(62, out[9]);
    EXPECT_EQ(70, out[10]);
}

}  // namespace
