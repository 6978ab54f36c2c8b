// Pan/tilt remap: position maps for known factors, remapping of known pictures, the hole
// rules of every pass order, and bounds for any factors and any map.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "pan-tilt.h"

namespace {

using Map = std::vector<long>;
using Bytes = std::vector<unsigned char>;

// A map has two halves of w * h entries, one for each destination pixel: first the index of its
// source pixel, then the offset of that source's chroma pair. -1 marks a hole. The fill of 7 is
// neither zero nor the hole mark, so an entry the builder skips does not pass for either.
Map Build2(long w, long h, long c, long d, long x0, long y0, bool reverse) {
    Map map(2 * w * h, 7);
    GetCorrectPositionWithPanTilt2(map.data(), w, h, c, d, x0, y0, reverse);
    return map;
}

Map Identity(long w, long h) {
    return Build2(w, h, 0, 0, w / 2, h / 2, false);
}

// A picture whose every byte differs from its neighbours'.
Bytes Picture(size_t size) {
    Bytes b(size);
    // 37 is odd, so the values repeat only after 256 bytes: 11, 48, 85 and so on. Bytes one pixel
    // apart differ at every depth used here, and a shifted copy shows up.
    for (size_t k = 0; k < size; ++k) b[k] = static_cast<unsigned char>(k * 37 + 11);
    return b;
}

TEST(PanTiltMap, ZeroFactorsGiveTheIdentityBothWays) {
    // Width, height and centre. With zero factors the centre must not matter, even on a corner or
    // outside the picture as in the last row.
    const long sizes[][4] = {{8, 6, 4, 3}, {5, 7, 0, 0}, {1, 1, 0, 0}, {9, 1, 20, -3}};
    for (const auto& s : sizes) {
        for (bool reverse : {false, true}) {
            const long w = s[0], h = s[1];
            Map map = Build2(w, h, 0, 0, s[2], s[3], reverse);
            for (long i = 0; i < h; ++i) {
                for (long j = 0; j < w; ++j) {
                    ASSERT_EQ(map[w * i + j], w * i + j) << w << "x" << h << " " << j << "," << i;
                    // One chroma pair serves 2 x 2 pixels, so row and column are both rounded down
                    // to even. At width 5 the pixel (3, 2) has offset 4 * 1 + 2 = 6.
                    ASSERT_EQ(map[w * h + w * i + j], (w & ~1L) * (i / 2) + (j & ~1L));
                }
            }
        }
    }
}

TEST(PanTiltMap, HorizontalPercentFactor) {
    const long w = 64, h = 9, hw = 32;
    Map map(2 * w * h);
    GetCorrectPositionWithPanTilt(map.data(), w, h, 0, 100);
    const long last = w * (h - 1);
    // The shift grows with the distance from the first row and reaches the full 100 percent in the
    // last: a source 10 columns right of the centre lands 20 columns right of it.
    EXPECT_EQ(map[last + hw + 20], last + hw + 10);
    // The left half counts its distance from column hw - 1, not hw, so distances 20 and 10 are
    // columns hw - 21 and hw - 11.
    EXPECT_EQ(map[last + hw - 21], last + hw - 11);
    // The source is in row 8, column 42: chroma row 4 and an even column, so the offset is 4 * 64
    // + 42 = 298.
    EXPECT_EQ(map[w * h + last + hw + 20], (h - 1) / 2 * w + hw + 10);
    for (long j = 0; j < w; ++j) EXPECT_EQ(map[j], j) << "first row stays";
    // Stretched: columns next to the centre get no source in the last row.
    EXPECT_EQ(map[last + hw + 1], -1);
    // Negative factor: the first row moves, the last stays.
    GetCorrectPositionWithPanTilt(map.data(), w, h, 0, -100);
    EXPECT_EQ(map[hw + 20], hw + 10);
    EXPECT_EQ(map[hw - 21], hw - 11);
    for (long j = 0; j < w; ++j) EXPECT_EQ(map[last + j], last + j);
}

TEST(PanTiltMap, VerticalPercentFactor) {
    const long w = 9, h = 64, hh = 32;
    Map map(2 * w * h);
    GetCorrectPositionWithPanTilt(map.data(), w, h, 100, 0);
    // The same doubling with the axes exchanged: the shift is full in the last column and zero in
    // the first. The upper half counts from row hh - 1.
    EXPECT_EQ(map[w * (hh + 20) + w - 1], w * (hh + 10) + w - 1);
    EXPECT_EQ(map[w * (hh - 21) + w - 1], w * (hh - 11) + w - 1);
    for (long i = 0; i < h; ++i) EXPECT_EQ(map[w * i], w * i) << "first column stays";
}

TEST(PanTiltMap, PerMilleForwardHandWorked) {
    // 5 x 5 about (2, 2), d = 1000: (0,0) moves to (1,0) and is overwritten by (1,0);
    // (4,0) moves to (3,0) and overwrites (3,0); the centre row and column stay.
    Map map = Build2(5, 5, 0, 1000, 2, 2, false);
    // The shift is 1000 * dx * dy / (h - 1) / 1000 in whole numbers. At (0,0) that is 1000 * 2 * 2
    // / 4 / 1000 = 1, at (1,0) it is 500 / 1000 = 0. Sources are taken in raster order and the
    // later one wins, which is why entry 1 names source 1 but entry 3 names source 4.
    EXPECT_EQ(map[0], -1);
    EXPECT_EQ(map[1], 1);
    EXPECT_EQ(map[2], 2);
    EXPECT_EQ(map[3], 4);
    EXPECT_EQ(map[4], -1);
    EXPECT_EQ(map[25 + 3], 4) << "chroma offset of the source (4, 0)";
    for (long j = 0; j < 5; ++j) EXPECT_EQ(map[10 + j], 10 + j);
    // Backward: every destination names its own source. The top corners look inwards;
    // the bottom corners' sources, (-1,4) and (5,4), lie outside: the only holes.
    Map back = Build2(5, 5, 0, 1000, 2, 2, true);
    // Backward adds the same shift to the destination to find its source, so it is not the inverse
    // of the forward map: (0,0) moves to (1,0) in one and reads from (1,0) in the other.
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[4], 3);
    EXPECT_EQ(back[25 + 4], 2) << "chroma offset of the source (3, 0)";
    for (long p = 0; p < 25; ++p) EXPECT_EQ(back[p] < 0, p == 20 || p == 24) << p;
}

TEST(PanTiltMap, BackwardHolesOnlyWhereTheSourceIsOutside) {
    const long w = 40, h = 30;
    Map fwd = Build2(w, h, 300, 500, w / 2, h / 2, false);
    Map back = Build2(w, h, 300, 500, w / 2, h / 2, true);
    long fwd_holes = 0;
    for (long p = 0; p < w * h; ++p) fwd_holes += fwd[p] < 0;
    // Forward maps write only where sources land, so this stretch must leave gaps; without them
    // the comparison with the backward map would show nothing.
    EXPECT_GT(fwd_holes, 0);
    for (long i = 0; i < h; ++i) {
        for (long j = 0; j < w; ++j) {
            // Distances are taken without sign so that both divisions truncate towards no shift on
            // either side of the centre. The order of the divisions counts too, as each one drops
            // its remainder.
            const long dx = std::labs(j - w / 2), dy = std::labs(i - h / 2);
            // One sign serves both axes: plus in the top left and bottom right quadrants, minus in
            // the other two.
            const long s = (j < w / 2) == (i < h / 2) ? 1 : -1;
            const long x = j + s * (500 * dx * dy / (h - 1) / 1000);
            const long y = i + s * (300 * dx * dy / (w - 1) / 1000);
            const bool inside = x >= 0 && x < w && y >= 0 && y < h;
            // At (0,0) dx is 20 and dy 15: x = 150000 / 29 / 1000 = 5 and y = 90000 / 39 / 1000 =
            // 2, so the entry is 40 * 2 + 5 = 85. At (39,29) x becomes 39 + 4 = 43, past the last
            // column, and the entry is a hole.
            ASSERT_EQ(back[w * i + j], inside ? w * y + x : -1) << j << "," << i;
        }
    }
}

TEST(PanTiltMap, EveryEntryInRangeForAnyFactors) {
    // The extreme factors would overflow a plain product with the distances. Sides of 1 are in the
    // list below because they make the divisors w - 1 or h - 1 zero.
    const long factors[] = {0, 1, -1, 99, -100, 1000, -5000, 100000, LONG_MAX, LONG_MIN};
    const long sizes[][2] = {{1, 1}, {1, 6}, {7, 1}, {5, 3}, {16, 12}};
    for (const auto& s : sizes) {
        const long w = s[0], h = s[1];
        for (long c : factors) {
            for (long d : factors) {
                Map maps[3] = {Map(2 * w * h), Build2(w, h, c, d, w / 2, h / 2, false),
                               Build2(w, h, c, d, LONG_MIN, LONG_MAX, true)};
                GetCorrectPositionWithPanTilt(maps[0].data(), w, h, c, d);
                for (const Map& m : maps) {
                    for (long p = 0; p < w * h; ++p) {
                        ASSERT_GE(m[p], -1);
                        ASSERT_LT(m[p], w * h);
                        ASSERT_GE(m[w * h + p], -1);
                        // The extra one is for odd widths, whose last column starts a pair of its
                        // own: in 5 x 3 the pixel (4, 2) has offset 4 + 4 = 8, equal to the
                        // product 4 * 2. At width 1 the product is 0 and offset 0 must still pass.
                        ASSERT_LT(m[w * h + p], (w & ~1L) * ((h + 1) / 2) + 1);
                    }
                }
            }
        }
    }
}

TEST(PanTiltMap, RefusedSizesLeaveTheMapAlone) {
    // Eight entries are far fewer than the last size would need, so a refusal has to come before
    // the first write.
    Map map(8, 5);
    GetCorrectPositionWithPanTilt(map.data(), 0, 4, 10, 10);
    GetCorrectPositionWithPanTilt2(map.data(), 2, -2, 10, 10, 0, 0, false);
    GetCorrectPositionWithPanTilt2(map.data(), 1L << 25, 1, 10, 10, 0, 0, false);
    EXPECT_EQ(map, Map(8, 5));
}

// ---- Remappers ----

struct Layout {
    // The depth also selects the layout in FillPixelValueWithPanTilt; 12 stands for 4:2:0 with two
    // separate chroma planes.
    long bpp;
    size_t (*size)(long w, long h);
};

// Both sides are rounded up for the chroma planes: 5 x 3 takes 6 * 3 luma bytes and two planes of
// 3 * 2, 30 in all. SizeNv12 comes to the same number with the two planes interleaved.
size_t Size12(long w, long h) {
    return ((w + 1) & ~1L) * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}
size_t Size16(long w, long h) {
    return 2 * ((w + 1) & ~1L) * h;
}
size_t Size24(long w, long h) {
    return ((3 * w + 3) & ~3L) * h;
}
size_t Size32(long w, long h) {
    return 4 * w * h;
}
size_t SizeNv12(long w, long h) {
    return ((w + 1) & ~1L) * (h + (h + 1) / 2);
}

// Every remapper on exact-size heap buffers (the sanitizer build sees any stray read).
void RemapAll(const Map& map, long w, long h, long x0, long y0) {
    const Layout layouts[] = {{12, Size12}, {16, Size16}, {24, Size24}, {32, Size32}};
    for (const Layout& l : layouts) {
        Bytes src = Picture(l.size(w, h));
        Bytes dst(l.size(w, h));
        // Nothing is compared here: the call passes if no access leaves the buffers. The remappers
        // take the map as a plain pointer, hence the casts.
        FillPixelValueWithPanTilt(dst.data(), src.data(), const_cast<long*>(map.data()), w, h,
                                  l.bpp);
        if (l.bpp == 32)
            FillPixelValueWithPanTilt_RGB32(dst.data(), src.data(), const_cast<long*>(map.data()),
                                            w, h, x0, y0);
    }
    Bytes src = Picture(SizeNv12(w, h)), dst(SizeNv12(w, h));
    // Null chroma pointers mean that the chroma follows the luma in the same buffer.
    FillPixelValueWithPanTilt_YUV420(dst.data(), nullptr, src.data(), nullptr,
                                     const_cast<long*>(map.data()), w, h);
    FillPixelValueWithPanTilt_YV12(dst.data(), nullptr, src.data(), nullptr,
                                   const_cast<long*>(map.data()), w, h, x0, y0);
}

TEST(PanTiltRemap, IdentityMapCopiesEveryLayout) {
    // Even sides with a width divisible by four leave no padding in any layout, so whole buffers
    // can be compared.
    const long w = 8, h = 6;
    Map map = Identity(w, h);
    const Layout layouts[] = {{12, Size12}, {16, Size16}, {24, Size24}, {32, Size32}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.bpp);
        Bytes src = Picture(l.size(w, h));
        Bytes dst(l.size(w, h), 0);
        FillPixelValueWithPanTilt(dst.data(), src.data(), map.data(), w, h, l.bpp);
        EXPECT_EQ(dst, src);
    }
    Bytes src = Picture(SizeNv12(w, h));
    for (bool quadrants : {false, true}) {
        Bytes dst(SizeNv12(w, h), 0);
        if (quadrants)
            FillPixelValueWithPanTilt_YV12(dst.data(), dst.data() + w * h, src.data(),
                                           src.data() + w * h, map.data(), w, h, 3, 3);
        else
            FillPixelValueWithPanTilt_YUV420(dst.data(), nullptr, src.data(), nullptr, map.data(),
                                             w, h);
        EXPECT_EQ(dst, src) << quadrants;
    }
    Bytes rgb = Picture(Size32(w, h)), out(Size32(w, h), 0);
    FillPixelValueWithPanTilt_RGB32(out.data(), rgb.data(), map.data(), w, h, 2, 1);
    EXPECT_EQ(out, rgb);
}

TEST(PanTiltRemap, HolesInOneRasterPass) {
    // 2 x 2 in 32 bits: only (0,1) has a source. (0,0) seed; (1,0) copies it; (1,1) the mean
    // of (0,1) and (1,0) with 0 as fourth byte.
    Map map = {-1, -1, 3, -1, -1, -1, -1, -1};
    Bytes src = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x21, 0xF0, 0x77};
    Bytes dst(16, 0xEE);
    FillPixelValueWithPanTilt(dst.data(), src.data(), map.data(), 2, 2, 32);
    // The mean rounds up: (0x21 + 0x80 + 1) >> 1 = 0x51. The fourth byte of (1,1) is 0 and not the
    // mean of 0x77 and 0, so it is set apart from the colours.
    EXPECT_EQ(dst, (Bytes{0x80, 0x80, 0x80, 0, 0x80, 0x80, 0x80, 0, 0x10, 0x21, 0xF0, 0x77, 0x48,
                          0x51, 0xB8, 0}));
    // 24 bits: three bytes 0x80 as the seed, padded rows of 8 bytes untouched at the end.
    Bytes src24(16, 0), dst24(16, 0xEE);
    // Rows are 8 bytes long, so pixel (1,1) starts at 8 + 3 = 11. Its values 1, 2, 3 averaged with
    // 0x80 give 0x41, 0x41, 0x42 at the end of the second row.
    src24[11] = 1, src24[12] = 2, src24[13] = 3;  // source pixel 3: (1,1)
    FillPixelValueWithPanTilt(dst24.data(), src24.data(), map.data(), 2, 2, 24);
    EXPECT_EQ(dst24, (Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xEE, 0xEE, 1, 2, 3, 0x41, 0x41,
                            0x42, 0xEE, 0xEE}));
}

TEST(PanTiltRemap, AllHolesGiveTheSeeds) {
    const long w = 4, h = 4;
    Map map(2 * w * h, -1);
    Bytes src = Picture(SizeNv12(w, h)), dst(SizeNv12(w, h), 0x33);
    FillPixelValueWithPanTilt_YUV420(dst.data(), nullptr, src.data(), nullptr, map.data(), w, h);
    // The seed depends on the remapper. The single raster pass starts from 0x80 in every plane,
    // while the quadrant passes below start from 0 for luma and 0x80 for chroma, and from four
    // zero bytes in 32 bits.
    EXPECT_EQ(dst, Bytes(SizeNv12(w, h), 0x80));
    FillPixelValueWithPanTilt_YV12(dst.data(), nullptr, src.data(), nullptr, map.data(), w, h, 2,
                                   2);
    Bytes want(w * h, 0);
    want.resize(SizeNv12(w, h), 0x80);
    EXPECT_EQ(dst, want);
    Bytes rgb = Picture(Size32(w, h)), out(Size32(w, h), 0x33);
    FillPixelValueWithPanTilt_RGB32(out.data(), rgb.data(), map.data(), w, h, 1, 1);
    EXPECT_EQ(out, Bytes(Size32(w, h), 0));
    Bytes p16 = Picture(Size16(w, h)), o16(Size16(w, h), 0x33);
    FillPixelValueWithPanTilt(o16.data(), p16.data(), map.data(), w, h, 16);
    EXPECT_EQ(o16, Bytes(Size16(w, h), 0x80));
}

TEST(PanTiltRemap, Rgb32QuadrantPassesStartAtTheOuterCorners) {
    // 4 x 2 about (1, 0): passes rows {0} and {1} (upwards), columns 0..1 and 3..2.
    // Only (3,0) and (0,1) have sources.
    const long w = 4, h = 2;
    Map map(2 * w * h, -1);
    map[3] = 0;      // (3,0) <- source pixel 0
    map[w + 0] = 1;  // (0,1) <- source pixel 1
    Bytes src = {10, 20, 30, 40, 50, 60, 70, 80};
    src.resize(Size32(w, h), 0);
    Bytes dst(Size32(w, h), 0xEE);
    FillPixelValueWithPanTilt_RGB32(dst.data(), src.data(), map.data(), w, h, 1, 0);
    // The second row belongs to passes of its own and takes nothing from the first. Averaged with
    // (1,0) above it, (1,1) would start with 25 instead of 50.
    const Bytes want = {
        0,  0,  0,  0,  0,  0,  0,  0,   // (0,0) seed, (1,0) copies it
        10, 20, 30, 40, 10, 20, 30, 40,  // (2,0) copies (3,0), (3,0) from the source
        50, 60, 70, 80, 50, 60, 70, 80,  // (0,1) source, (1,1) copies it (first row of its pass)
        0,  0,  0,  0,  0,  0,  0,  0};  // (3,1) seed of its own pass, (2,1) copies it
    EXPECT_EQ(dst, want);
}

TEST(PanTiltRemap, Yv12FirstColumnHolesTakeTheSeed) {
    // 4 x 4 about (2, 2); top-left quadrant pass over (0..1, 0..1) from (0,0).
    const long w = 4, h = 4;
    Map map = Identity(w, h);
    map[0] = -1;      // (0,0) corner
    map[w] = -1;      // (0,1) first column: seed, not a copy of (0,0)
    map[w + 1] = -1;  // (1,1) mean of (0,1) and (1,0)
    Bytes src(SizeNv12(w, h), 200);
    Bytes dst(SizeNv12(w, h), 0x33);
    FillPixelValueWithPanTilt_YV12(dst.data(), nullptr, src.data(), nullptr, map.data(), w, h, 2,
                                   2);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 200);
    EXPECT_EQ(dst[w], 0);
    // The left neighbour holds the seed 0 and the upper one 200, so the mean is (0 + 200 + 1) >> 1
    // = 100. This fails if the first column copies from above.
    EXPECT_EQ(dst[w + 1], 100);
    // Block chroma: Cb of (0,0), (1,0), (0,1), (1,1) = 0x80, 200, 0x80, (0x80+200+1)>>1=164.
    EXPECT_EQ(dst[w * h], (0x80 + 200 + 0x80 + 164 + 2) >> 2);
    // Top-right pass from (3,0) leftwards; a hole in its first row copies the pixel before.
    map = Identity(w, h);
    map[2] = -1;
    // Only the pixel right of the hole differs from 200, so the 9 proves that the pass runs from
    // the right edge inwards.
    src[3] = 9;
    FillPixelValueWithPanTilt_YV12(dst.data(), nullptr, src.data(), nullptr, map.data(), w, h, 2,
                                   2);
    EXPECT_EQ(dst[2], 9);
}

TEST(PanTiltRemap, KeystoneOfAKnownPicture) {
    // A backward map never leaves an inner hole: each pixel shows its source's value.
    const long w = 16, h = 12;
    Map map = Build2(w, h, 400, 400, 8, 6, true);
    Bytes src = Picture(Size32(w, h)), dst(Size32(w, h));
    FillPixelValueWithPanTilt(dst.data(), src.data(), map.data(), w, h, 32);
    for (long p = 0; p < w * h; ++p) {
        // Holes are passed over because their value comes from neighbours and not from a source.
        if (map[p] < 0) continue;
        for (int c = 0; c < 4; ++c) ASSERT_EQ(dst[4 * p + c], src[4 * map[p] + c]) << p;
    }
    // Without this check a map that moved nothing would pass the loop above.
    EXPECT_NE(dst, src);
}

TEST(PanTiltRemap, NoReadOutsideTheSourceForAnyFactorsOrMap) {
    const long factors[] = {0, 700, -700, 100000, LONG_MIN};
    const long sizes[][2] = {{1, 1}, {3, 1}, {1, 3}, {5, 3}, {6, 4}};
    for (const auto& s : sizes) {
        const long w = s[0], h = s[1];
        for (long c : factors) {
            for (long d : factors) {
                Map m1(2 * w * h);
                GetCorrectPositionWithPanTilt(m1.data(), w, h, c, d);
                RemapAll(m1, w, h, w / 2, h / 2);
                // The centre given to the quadrant passes lies outside the picture and differs
                // from the one the map was built with, so their row and column ranges have to be
                // limited to the picture.
                RemapAll(Build2(w, h, c, d, w / 2, h / 2, true), w, h, -5, LONG_MAX / 2);
            }
        }
        // Maps that no builder makes: out-of-range sources and chroma offsets are holes.
        Map wild(2 * w * h);
        // Two kinds of bad entry: values near LONG_MAX, which overflow once multiplied by the
        // bytes of a pixel, and values shortly past the last pixel, which a loose bound would let
        // through.
        for (size_t k = 0; k < wild.size(); ++k)
            wild[k] = (k % 3 == 0) ? LONG_MAX - static_cast<long>(k) : w * h + static_cast<long>(k);
        RemapAll(wild, w, h, LONG_MAX, LONG_MIN);
    }
}

TEST(PanTiltRemap, OtherDepthsAndMissingBuffersDoNothing) {
    Map map = Identity(2, 2);
    // 64 bytes are more than any of these calls would need for 2 x 2, so a call that did write
    // would change bytes inside the buffer. One comparison at the end then covers them all.
    Bytes src = Picture(64), dst(64, 0x33);
    FillPixelValueWithPanTilt(dst.data(), src.data(), map.data(), 2, 2, 8);
    FillPixelValueWithPanTilt(dst.data(), src.data(), nullptr, 2, 2, 32);
    FillPixelValueWithPanTilt(dst.data(), nullptr, map.data(), 2, 2, 24);
    FillPixelValueWithPanTilt_RGB32(dst.data(), src.data(), map.data(), 0, 2, 0, 0);
    FillPixelValueWithPanTilt_YUV420(dst.data(), nullptr, src.data(), nullptr, nullptr, 2, 2);
    EXPECT_EQ(dst, Bytes(64, 0x33));
}

}  // namespace
