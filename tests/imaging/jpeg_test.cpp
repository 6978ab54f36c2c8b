// The JPEG-style block measure: quantisation table, integer DCT against a floating-point
// DCT, luma sampling of tiles and the DC spread.
#include <cmath>
#include <random>

#include "bmp_test_util.h"
#include "pan-tilt.h"

using namespace bmptest;

namespace {

const int kZig[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

TEST(JpegMeasureTest, QuantisationTableIsAnnexKWithThreeEntries) {
    const int annex_k[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                             14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                             18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                             49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    int natural[64];
    for (int k = 0; k < 64; ++k) natural[kZig[k]] = QtbLumi[k];
    for (int i = 0; i < 64; ++i) {
        int want = annex_k[i];
        if (i == 1 * 8 + 7) want = 66;
        if (i == 2 * 8 + 7) want = 57;
        if (i == 5 * 8 + 1) want = 36;
        EXPECT_EQ(want, natural[i]) << "row " << i / 8 << " column " << i % 8;
    }
}

TEST(JpegMeasureTest, IntegerDctFollowsTheFloatingPointDct) {
    std::mt19937 rng(8);
    long ones[64];
    for (long& q : ones) q = 1;
    for (int round = 0; round < 50; ++round) {
        long block[64];
        double x[64];
        for (int i = 0; i < 64; ++i) x[i] = double(block[i] = long(rng() % 256) - 128);
        long quantised[64], q[64];
        std::copy(block, block + 64, quantised);
        for (int i = 0; i < 64; ++i) q[i] = QtbLumi[i];
        fdct(block, ones);
        fdct(quantised, q);
        for (int k = 0; k < 64; ++k) {
            const int u = kZig[k] / 8, v = kZig[k] % 8;
            double sum = 0;
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    sum += x[r * 8 + c] * std::cos((2 * r + 1) * u * M_PI / 16) *
                           std::cos((2 * c + 1) * v * M_PI / 16);
            const double cu = u ? 1 : M_SQRT1_2, cv = v ? 1 : M_SQRT1_2;
            // The final shift truncates: within one and a half of the exact value.
            EXPECT_NEAR(sum * cu * cv / 4, double(block[k]), 1.5) << round << " " << k;
            EXPECT_EQ(block[k] / q[k], quantised[k]) << round << " " << k;
        }
    }
    long flat[64];
    for (long& v : flat) v = -37;
    fdct(flat, ones);
    EXPECT_EQ(-296, flat[0]);
    for (int k = 1; k < 64; ++k) EXPECT_EQ(0, flat[k]) << k;
}

TEST(JpegMeasureTest, TileSamplesCountRowsFromTheLastStoredRow) {
    // 2 x 2 picture at 4 bytes: stored row 0 black, stored row 1 white; fourth byte 255.
    Bytes px = {0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    long y[9], cb[9], cr[9], a[9];
    GetYUV_for_JPEG(px.data(), 2, 2, 4, 0, 0, 3, 3, y, cb, cr, a);
    EXPECT_EQ(234 - 128, y[0]);  // row 0: the last stored row (white)
    EXPECT_EQ(16 - 128, y[3]);   // row 1: black
    EXPECT_EQ(0, cb[0]);
    EXPECT_EQ(0, cr[4]);
    EXPECT_EQ(234 - 128, a[0]);
    EXPECT_EQ(-128, y[2]);  // outside the picture
    EXPECT_EQ(-128, y[6]);
    EXPECT_EQ(0, cb[8]);
    EXPECT_EQ(0, a[8]);
    long only_y[1] = {99}, lone_cb[1] = {99};
    GetYUV_for_JPEG(px.data(), 2, 2, 4, 1, 1, 1, 1, only_y, lone_cb, nullptr, nullptr);
    EXPECT_EQ(16 - 128, only_y[0]);
    EXPECT_EQ(99, lone_cb[0]);  // no pair asked for
    GetYUV_for_JPEG(px.data(), 2, 2, 2, 0, 0, 1, 1, only_y, nullptr, nullptr, nullptr);
    EXPECT_EQ(-128, only_y[0]);  // 2 bytes per pixel: padding only
}

TEST(JpegMeasureTest, SpreadOfTheQuantisedDcValues) {
    // 16 x 8 at 24 bits: the left tile black, the right one white.
    const long w = 16, h = 8;
    Bytes px(Stride(w, 24) * h, 0);
    for (long r = 0; r < h; ++r)
        for (long c = 8; c < 16; ++c)
            for (int k = 0; k < 3; ++k) px[size_t(r) * Stride(w, 24) + size_t(c * 3 + k)] = 255;
    // Q 0: quantiser 16 for DC; DC values 8 * (16 - 128) / 16 = -56 and 8 * 106 / 16 = 53,
    // mean -1, deviation (55 + 54) / 2.
    EXPECT_EQ(54, GetBitmapColorSquare2(px.data(), w, h, 24, 0, 0, 0, 0, 0));
    // Q 100: quantisers divided by 56, the DC one becomes 1: -896 and 848, mean -24.
    EXPECT_EQ(872, GetBitmapColorSquare2(px.data(), w, h, 24, 0, 0, 0, 0, 100));
    Bytes flat(Stride(w, 24) * h, 90);
    EXPECT_EQ(0, GetBitmapColorSquare2(flat.data(), w, h, 24, 0, 0, 0, 0, 50));
    EXPECT_EQ(0, GetBitmapColorSquare2(px.data(), w, h, 24, 20, 0, 4, 4, 0));  // no pixels
}

}  // namespace
