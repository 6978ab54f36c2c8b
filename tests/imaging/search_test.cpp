// Template search: found exactly on textures, also after a brightness and contrast change;
// the fast path agrees with a direct, pixel-by-pixel implementation of the definition.
#include <climits>
#include <ctime>
#include <random>

#include "block_stats.h"
#include "bmp_test_util.h"
#include "pan-tilt.h"

using namespace bmptest;

namespace {

// ---- The definition, pixel by pixel, with its own tables ----

struct Picture {
    // Pixels are stored blue, green, red, with a fourth byte at 32 bits, and y counts stored rows
    // from the start of px, whichever way up the file shows them. at() takes bpp / 8 as the pixel
    // size and checks no bounds, so callers clip their coordinates first.
    long width = 0, rows = 0, bpp = 24;
    Bytes px;  // stored rows
    size_t stride() const { return Stride(width, bpp); }
    const unsigned char* at(long x, long y) const {
        return &px[size_t(y) * stride() + size_t(x * (bpp / 8))];
    }
    unsigned char* at(long x, long y) { return &px[size_t(y) * stride() + size_t(x * (bpp / 8))]; }
};

// Fixed-point grey with 16 fraction bits and an offset of 16. Each product is truncated on its own
// before the sum, so rounding only once at the end could give another grey. White gives 4274599 +
// 8391939 + 1629780 + 1048576 = 15344894, which shifts down to 234; black gives 16.
long DirectGrey(const unsigned char* p) {
    auto t = [](int i, double c) { return long(i * 256 * c); };
    return (t(p[2], 65.481) + t(p[1], 128.553) + t(p[0], 24.966) + 16 * 65536) >> 16;
}

// Mean and variance of the block clipped to the picture; no pixels: 0 and 0.
void DirectBlock(const Picture& pic, long x, long y, long bw, long bh, long* mean, long* var) {
    // n counts only the pixels inside the picture, so a block that hangs over an edge is averaged
    // over what is left of it rather than over bw * bh.
    long long sum = 0, n = 0;
    for (long r = std::max(y, 0L); r < std::min(y + bh, pic.rows); ++r)
        for (long c = std::max(x, 0L); c < std::min(x + bw, pic.width); ++c) {
            sum += DirectGrey(pic.at(c, r));
            ++n;
        }
    if (n == 0) {
        *mean = *var = 0;
        return;
    }
    // The mean is rounded half up, and the variance is taken about this rounded mean and then
    // truncated. Greys 16 and 17 give (33 + 1) / 2 = 17, squares 1 + 0, and a variance of 1 / 2 =
    // 0.
    const long m = long((sum + n / 2) / n);
    long long sq = 0;
    for (long r = std::max(y, 0L); r < std::min(y + bh, pic.rows); ++r)
        for (long c = std::max(x, 0L); c < std::min(x + bw, pic.width); ++c) {
            long d = DirectGrey(pic.at(c, r)) - m;
            sq += d * d;
        }
    *mean = m;
    *var = long(sq / n);
}

// Each pair gives one point to the larger value, and to the earlier one when both are equal. The
// result is thus a permutation of 0 to n - 1 even with ties: {10, 20, 20, 5} becomes {1, 3, 2, 0}.
// Ranks keep only the order of the values, which is why a brightness or contrast change can leave
// them as they were.
std::vector<long> DirectRanks(const std::vector<long>& s) {
    std::vector<long> count(s.size(), 0);
    for (size_t i = 0; i < s.size(); ++i)
        for (size_t j = i + 1; j < s.size(); ++j) (s[i] < s[j] ? count[j] : count[i])++;
    return count;
}

// A template has cols x rows blocks of bw x bh pixels. On both axes the search tries the offsets
// 0, step, 2 * step and so on below range, each added to skip; step must be positive or the loops
// of DirectSearch would not advance.
struct Grid {
    long bw, bh, cols, rows, range, step, skip;
};

// Blocks are visited column by column, top to bottom within each. The order matters twice: ranks
// are compared index by index, and equal values are ranked by their position. Both sides of a
// comparison must therefore use this same order.
void DirectRankVectors(const Picture& pic, long x0, long y0, const Grid& g, std::vector<long>* rm,
                       std::vector<long>* rv) {
    std::vector<long> m, v;
    for (long bx = 0; bx < g.cols; ++bx)
        for (long by = 0; by < g.rows; ++by) {
            long a, b;
            DirectBlock(pic, x0 + bx * g.bw, y0 + by * g.bh, g.bw, g.bh, &a, &b);
            m.push_back(a);
            v.push_back(b);
        }
    *rm = DirectRanks(m);
    *rv = DirectRanks(v);
}

vexa_imaging::SearchResult DirectSearch(const Picture& image, const Grid& g,
                                        const std::vector<long>& rm, const std::vector<long>& rv) {
    vexa_imaging::SearchResult best;
    // When range is 0 no offset is tried and this score remains in the result; the comparison with
    // the fast path covers that case too.
    best.best_score = INT64_MAX;
    for (long ox = 0; ox < g.range; ox += g.step)
        for (long oy = 0; oy < g.range; oy += g.step) {
            std::vector<long> m2, v2;
            DirectRankVectors(image, g.skip + ox, g.skip + oy, g, &m2, &v2);
            // The sum of squared rank differences over means and variances, 0 when both orders
            // match. Two neighbouring ranks swapped in the means alone add 1 + 1 = 2.
            int64_t score = 0;
            for (size_t k = 0; k < rm.size(); ++k)
                score += (rm[k] - m2[k]) * (rm[k] - m2[k]) + (rv[k] - v2[k]) * (rv[k] - v2[k]);
            // The strict comparison keeps the first of equal scores, with x offsets in the outer
            // loop and y offsets in the inner one. The stored offsets do not include skip.
            if (score < best.best_score) best = {ox, oy, score};
        }
    return best;
}

// A template region of the picture, zero outside it, as the search loads it.
Picture Region(const Picture& pic, long x, long y, long w, long h) {
    // The zero bytes outside the picture count as pixels of grey 16 when the region is ranked.
    // That differs from ranking the same place within the picture, where DirectBlock leaves
    // outside pixels out, so expected template ranks for files must come from a Region.
    Picture r{w, h, pic.bpp, Bytes(Stride(w, pic.bpp) * size_t(h), 0)};
    for (long yy = 0; yy < h; ++yy)
        for (long xx = 0; xx < w; ++xx)
            if (x + xx >= 0 && x + xx < pic.width && y + yy >= 0 && y + yy < pic.rows)
                std::memcpy(r.at(xx, yy), pic.at(x + xx, y + yy), size_t(pic.bpp / 8));
    return r;
}

// ---- Pictures ----

// Cells of 16 x 16 with their own level and noise amplitude; the 4 x 4 cells from cell
// (cx0, cy0) get well separated levels and amplitudes.
Picture Texture(long w, long h, long bpp, long cx0, long cy0, unsigned seed) {
    // The generator starts from the given seed, so a repeated call with the same arguments in one
    // build draws the same picture.
    std::mt19937 rng(seed);
    Picture p{w, h, bpp, Bytes(Stride(w, bpp) * size_t(h), 0)};
    std::vector<int> order(16), order2(16);
    for (int i = 0; i < 16; ++i) order[i] = order2[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::shuffle(order2.begin(), order2.end(), rng);
    const long cells_x = (w + 15) / 16, cells_y = (h + 15) / 16;
    std::vector<int> level(size_t(cells_x * cells_y)), amp(level.size());
    for (long cy = 0; cy < cells_y; ++cy)
        for (long cx = 0; cx < cells_x; ++cx) {
            size_t i = size_t(cy * cells_x + cx);
            // k is negative or too large for cells outside the 4 x 4 group, so it may index the
            // shuffled orders only after the test below. Inside the group it runs from 0 to 15,
            // giving 16 different levels from 40 to 190 and 16 different amplitudes from 2 to 32.
            long k = (cx - cx0) * 4 + (cy - cy0);
            if (cx >= cx0 && cx < cx0 + 4 && cy >= cy0 && cy < cy0 + 4) {
                level[i] = 40 + 10 * order[size_t(k)];
                amp[i] = 2 + 2 * order2[size_t(k)];
            } else {
                level[i] = 20 + int(rng() % 200);
                amp[i] = int(rng() % 30);
            }
        }
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x) {
            size_t i = size_t((y / 16) * cells_x + x / 16);
            // The noise is spread over -amp to +amp: an amplitude of 2 gives rng() % 5 - 2, that
            // is -2 to 2. The cast to int comes before the subtraction, which would otherwise wrap
            // around in unsigned arithmetic.
            int v = level[i] + (amp[i] ? int(rng() % (2 * amp[i] + 1)) - amp[i] : 0);
            unsigned char* q = p.at(x, y);
            q[0] = static_cast<unsigned char>(std::clamp(v - 6, 0, 255));
            q[1] = static_cast<unsigned char>(std::clamp(v, 0, 255));
            q[2] = static_cast<unsigned char>(std::clamp(v + 6, 0, 255));
            if (bpp == 32) q[3] = 0xFF;
        }
    return p;
}

Picture Crop(const Picture& p, long x, long y, long w, long h) {
    return Region(p, x, y, w, h);
}

// Works on its own copy and leaves a fourth byte alone. Adding 0.5 rounds to nearest for positive
// values: 190 with gain 0.75 and offset 40 gives 182.5 and so 183. Results outside 0 to 255 are
// clamped, so dark pixels may merge at 0 with gain 1.25 and offset -30.
Picture BrightnessContrast(Picture p, double gain, double offset) {
    for (long y = 0; y < p.rows; ++y)
        for (long x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c) {
                unsigned char* q = p.at(x, y) + c;
                *q = static_cast<unsigned char>(std::clamp(int(gain * *q + offset + 0.5), 0, 255));
            }
    return p;
}

class SearchTest : public testing::Test {
protected:
    std::string dir = ScratchDir();
    // Writes the picture with its rows stored as given; `top_down` only flips the sign.
    std::string Save(const char* name, const Picture& p, bool top_down = false) {
        // A second Save under the same name in one test replaces the first file, so a path is good
        // only until that name is used again.
        std::string path = dir + "/" + name;
        int32_t h = int32_t(p.rows);
        WriteFile(path, MakeBmp({int32_t(p.width), top_down ? -h : h, uint16_t(p.bpp)}, p.px));
        return path;
    }
    // Runs the search on two files and returns its packed result, the y offset in the upper bits
    // and the x offset in the low 16. Everything printed meanwhile is captured, and handed over
    // only if the caller passes a console string.
    long Find(std::string tmpl, long tx, long ty, std::string image, const Grid& g,
              std::string* console = nullptr, char* prefix = nullptr) {
        long r = 0;
        std::string out = Console([&] {
            r = FindSimilarImagePosition(C(tmpl), tx, ty, g.bw, g.bh, C(image), g.cols, g.rows,
                                         g.range, g.step, g.skip, prefix);
        });
        if (console) *console = out;
        return r;
    }
};

TEST_F(SearchTest, TextureFoundExactlyAlsoAfterBrightnessAndContrast) {
    for (long bpp : {24L, 32L}) {
        // The region at (96, 80) covers cells 6..9 x 5..8; the image starts at (24, 40).
        const Picture pic = Texture(320, 240, bpp, 6, 5, unsigned(bpp));
        const std::string tmpl = Save("t.bmp", pic);
        const Grid g{16, 16, 4, 4, 128, 4, 8};
        // In the crop the region lies at (96 - 24, 80 - 40) = (72, 40); less the skip of 8 the
        // offsets are 64 and 32. Both are multiples of the step 4 and below the range 128, so the
        // exact place is among those tried. Packed, 32 * 65536 + 64 = 2097216.
        const long want = ((80 - 40 - 8) << 16) | (96 - 24 - 8);
        // The image is stored with a negative height and the template with a positive one. The
        // expected position is the same as for equal signs, because the search counts stored rows
        // in both files.
        const std::string same = Save("same.bmp", Crop(pic, 24, 40, 256, 192), true);
        std::string out;
        EXPECT_EQ(want, Find(tmpl, 96, 80, same, g, &out)) << bpp;
        EXPECT_NE(std::string::npos,
                  out.find("Result (2097216,0x00200040) => [skip_size:8, 64,32) => [32,48]"))
            << out;
        // One pair flattens and brightens, the other sharpens and darkens. Both keep the order of
        // the block means and variances in the region, so the same offset is expected.
        for (auto [gain, offset] : {std::pair{0.75, 40.0}, std::pair{1.25, -30.0}}) {
            const std::string changed =
                Save("bc.bmp", BrightnessContrast(Crop(pic, 24, 40, 256, 192), gain, offset));
            EXPECT_EQ(want, Find(tmpl, 96, 80, changed, g)) << bpp << " gain " << gain;
        }
    }
}

TEST_F(SearchTest, ConsoleLinesOfTheTemplatePhase) {
    const Picture pic = Texture(64, 64, 24, 0, 0, 3);
    const std::string path = Save("p.bmp", pic);
    std::vector<long> rm, rv;
    // The expected ranks come from the 32 x 32 region cut out at (8, 8), hence the origin of (0,
    // 0) and skip 0 here. The skip of 5 in the search below shows up only in the result line.
    DirectRankVectors(Region(pic, 8, 8, 32, 32), 0, 0, {8, 8, 4, 4, 0, 1, 0}, &rm, &rv);
    std::string want = "Square =>";
    // Ranks run from 0 to 15, so four spaces before one digit or three before two make columns
    // five wide. The variance ranks are printed before the mean ranks.
    for (long v : rv) want += (v < 10 ? "    " : "   ") + std::to_string(v);
    want += "\nMean =>";
    for (long v : rm) want += (v < 10 ? "    " : "   ") + std::to_string(v);
    want += "\n\nResult (0,0x00000000) => [skip_size:5, 0,0) => [8,8]";
    std::string out;
    EXPECT_EQ(0, Find(path, 8, 8, path, {8, 8, 4, 4, 0, 1, 5}, &out));  // range 0: nothing tried
    EXPECT_EQ(want, out);
    // A corner of (0, 0) skips the template and the search.
    EXPECT_EQ(0, Find(path, 0, 0, path, {8, 8, 4, 4, 40, 1, 0}, &out));
    EXPECT_EQ("", out);
}

TEST_F(SearchTest, FastPathAgreesWithTheDefinition) {
    std::mt19937 rng(20261215);
    // Both ends are included: pick(-5, 20) draws from 26 values. The remainder becomes a long
    // before lo is added, so negative bounds work.
    auto pick = [&](long lo, long hi) { return lo + long(rng() % unsigned(hi - lo + 1)); };
    for (int round = 0; round < 300; ++round) {
        const long bpp = pick(0, 1) ? 32 : 24;
        Picture image{pick(1, 48), pick(1, 40), bpp, {}};
        image.px.resize(image.stride() * size_t(image.rows));
        const int levels = round % 3 == 0 ? 3 : 256;  // few levels give many ties
        // With 3 levels the bytes are 0, 127 and 254, since 255 / 2 is 127; with 256 levels the
        // factor is 1 and all byte values occur. Row padding is filled as well, so a search that
        // read it as pixels would disagree.
        for (auto& b : image.px)
            b = static_cast<unsigned char>((rng() % levels) * (255 / (levels - 1)));
        const Grid g{pick(1, 9),  pick(1, 9), pick(1, 4),   pick(1, 4),
                     pick(0, 40), pick(1, 6), pick(-30, 50)};
        std::vector<long> rm, rv;
        // The corner may lie left of, above or beyond the picture. The same rank vectors go to
        // both searches, so how they were made does not affect the comparison.
        DirectRankVectors(image, pick(-5, 20), pick(-5, 20), g, &rm, &rv);
        const auto want = DirectSearch(image, g, rm, rv);
        const auto got = vexa_imaging::SearchImage(
            image.px.data(), image.width, image.rows, bpp,
            {g.bw, g.bh, g.cols, g.rows, g.range, g.step, g.skip}, rm, rv);
        // Stops at the first round that differs, since the score and both offsets must all match.
        // Equal scores at another offset would mean a different scan order or tie rule.
        ASSERT_EQ(want.best_score, got.best_score) << "round " << round;
        ASSERT_EQ(want.best_x, got.best_x) << "round " << round;
        ASSERT_EQ(want.best_y, got.best_y) << "round " << round;
    }
}

TEST_F(SearchTest, FilesAgreeWithTheDefinition) {
    std::mt19937 rng(7);
    for (int round = 0; round < 12; ++round) {
        const long bpp = round % 2 ? 32 : 24;
        Picture pic{40 + long(rng() % 30), 30 + long(rng() % 30), bpp, {}};
        pic.px.resize(pic.stride() * size_t(pic.rows));
        for (auto& b : pic.px) b = static_cast<unsigned char>(rng());
        const Grid g{long(1 + rng() % 8), long(1 + rng() % 8), 3, 2, 24,
                     long(1 + rng() % 3), long(rng() % 20) - 5};
        // tx starts at 1 because a corner of (0, 0) skips the search, while ty alone may be 0.
        const long tx = 1 + long(rng() % 50), ty = long(rng() % 40);  // may reach past the edge
        std::vector<long> rm, rv;
        // The template is padded with zeros past the edge, but the image blocks in DirectSearch
        // are clipped. A template that overhangs may therefore score above 0 even at its own
        // position.
        DirectRankVectors(Region(pic, tx, ty, g.bw * g.cols, g.bh * g.rows), 0, 0, g, &rm, &rv);
        const auto want = DirectSearch(pic, g, rm, rv);
        const std::string path = Save("r.bmp", pic, round % 3 == 0);
        EXPECT_EQ((want.best_y << 16) | want.best_x, Find(path, tx, ty, path, g)) << round;
    }
}

TEST_F(SearchTest, FirstPositionInScanOrderWinsATie) {
    // The template's pattern stands twice in the image: at x 10 and 45 with the same y, or at
    // y 5 and 45 with the same x; both copies score 0 and the first in scan order wins.
    const Picture pattern = Texture(32, 32, 24, 0, 0, 11);
    auto canvas = [](long side) {
        return Picture{side, side, 24, Bytes(Stride(side, 24) * size_t(side), 128)};
    };
    // Copies pixel by pixel because pattern and canvas have rows of different length; one block
    // copy would shear the pattern.
    auto paste = [&](Picture& into, long x0, long y0) {
        for (long y = 0; y < 32; ++y)
            for (long x = 0; x < 32; ++x) std::memcpy(into.at(x0 + x, y0 + y), pattern.at(x, y), 3);
    };
    // The pattern sits at (1, 1) since a corner of (0, 0) would skip the search.
    Picture tmpl = canvas(40);
    paste(tmpl, 1, 1);
    const std::string tmpl_path = Save("tmpl.bmp", tmpl);
    for (bool along_x : {true, false}) {
        Picture image = canvas(90);
        paste(image, 10, 5);
        paste(image, along_x ? 45 : 10, along_x ? 5 : 45);
        const std::string img = Save("img.bmp", image);
        EXPECT_EQ((5L << 16) | 10, Find(tmpl_path, 1, 1, img, {8, 8, 4, 4, 40, 1, 0})) << along_x;
    }
}

TEST_F(SearchTest, StepAndRangeDecideTheOffsetsTried) {
    const Picture pic = Texture(200, 200, 24, 4, 4, 5);
    const std::string path = Save("p.bmp", pic);
    // The region at (64, 64); with skip 55 the true offset is 9 on both axes.
    EXPECT_EQ((9L << 16) | 9, Find(path, 64, 64, path, {16, 16, 4, 4, 10, 3, 55}));
    // Range 10 with step 3 tries 0, 3, 6 and 9. Range 9 ends at 6, as range itself is excluded,
    // and step 2 tries only even offsets, so neither can return 9.
    EXPECT_NE((9L << 16) | 9, Find(path, 64, 64, path, {16, 16, 4, 4, 9, 3, 55}));
    EXPECT_NE((9L << 16) | 9, Find(path, 64, 64, path, {16, 16, 4, 4, 10, 2, 55}));
}

TEST_F(SearchTest, RankVectorsBreakTiesTowardsTheLowerNumber) {
    // In the first list the two 20s get 3 and 2, the earlier one the higher rank; with four equal
    // values the ranks simply count down.
    EXPECT_EQ((std::vector<long>{1, 3, 2, 0}), vexa_imaging::Ranks({10, 20, 20, 5}));
    EXPECT_EQ((std::vector<long>{3, 2, 1, 0}), vexa_imaging::Ranks({7, 7, 7, 7}));
}

TEST_F(SearchTest, DefaultGridAndDebugPictures) {
    const Picture pic = Texture(300, 280, 32, 0, 0, 9);
    const std::string path = Save("p.bmp", pic);
    std::string prefix = dir + "/dbg";
    // Zero block sizes, counts and step ask for the defaults, of which the test pins down the
    // region of 256 x 256 pixels. From (20, 10) it reaches column 276 and row 266, so it fits into
    // the 300 x 280 picture without padding.
    Find(path, 20, 10, path, {0, 0, 0, 0, 30, 0, 10}, nullptr, C(prefix));
    const Bytes t = ReadFile(prefix + "_[20 x 10].BMP");
    ASSERT_EQ(54u + 256u * 256u * 4u, t.size());
    EXPECT_EQ(256u, Get32(t, 18));
    // The negative height marks the debug picture as top-down, in line with the region's first
    // stored row coming first after the 54 header bytes.
    EXPECT_EQ(uint32_t(-256), Get32(t, 22));
    EXPECT_EQ(32u, Get16(t, 28));
    // Grey: blue, green and red alike; the region's first stored row written first.
    const unsigned char* first = &t[54];
    EXPECT_EQ(first[0], first[1]);
    EXPECT_EQ(first[1], first[2]);
    EXPECT_EQ(DirectGrey(pic.at(20, 10)), first[0]);
    // The found region at (skip + 10, skip + 0).
    const Bytes f = ReadFile(prefix + "_(20 x 10).BMP");
    // Template and image are the same file and the found place is the template's own, so both
    // debug pictures must match byte for byte.
    EXPECT_EQ(t, f);
}

TEST_F(SearchTest, UnsoundInputGivesZeroQuickly) {
    const Picture pic = Texture(64, 48, 24, 0, 0, 2);
    const std::string good = Save("good.bmp", pic);
    const Grid g{8, 8, 4, 4, 30, 1, 0};
    struct Bad {
        const char* what;
        Bytes file;
    };
    // The header still claims all 48 rows while 100 bytes at the end are gone.
    Bytes cut = MakeBmp({64, 48, 24}, pic.px);
    cut.resize(cut.size() - 100);
    std::vector<Bad> bad = {
        {"signature", MakeBmp({64, 48, 24, 1, 0, 40, 0, "XM"}, pic.px)},
        {"16 bits", MakeBmp({64, 48, 16}, pic.px)},
        {"compressed", MakeBmp({64, 48, 24, 1, 1}, pic.px)},
        {"pixels cut short", cut},
        {"header only", Bytes(cut.begin(), cut.begin() + 54)},
        {"zero width", MakeBmp({0, 48, 24}, pic.px)},
        {"huge info header", MakeBmp({64, 48, 24, 1, 0, 0xFFFFFFF0u, 54}, pic.px)},
        // Rows times stride beyond 64 bits, as a picture of under 200 bytes may claim.
        {"sides near 2^31", MakeBmp({0x7FFFFFFF, INT32_MIN, 24}, Bytes(64, 5))},
        {"sides near 2^31, bottom-up", MakeBmp({0x5C720005, 0x7FFF1BF3, 32}, Bytes(64, 5))},
    };
    for (const Bad& b : bad) {
        std::string p = dir + "/bad.bmp";
        WriteFile(p, b.file);
        std::string out;
        // As the image, a bad file must stop the search before the template ranks are printed, so
        // the console stays empty. As the template, only the result line is ruled out.
        EXPECT_EQ(0, Find(good, 8, 8, p, g, &out)) << b.what;
        EXPECT_EQ("", out) << b.what;
        // As the template: skipped, result 0.
        EXPECT_EQ(0, Find(p, 8, 8, good, g, &out)) << b.what;
        EXPECT_EQ(std::string::npos, out.find("Result")) << b.what;
    }
    // Depths differ.
    Picture p32 = pic;
    // Changing the depth changes the stride, so the pixel bytes are sized anew after it. Each file
    // is sound by itself; only the pair is refused.
    p32.bpp = 32;
    p32.px.assign(p32.stride() * size_t(p32.rows), 77);
    EXPECT_EQ(0, Find(Save("t32.bmp", p32), 8, 8, good, g));
    // Grids that cannot be loaded or ranked.
    EXPECT_EQ(0, Find(good, 8, 8, good, {LONG_MAX / 2, 8, 4, 4, 30, 1, 0}));
    EXPECT_EQ(0, Find(good, 8, 8, good, {-8, 8, 4, 4, 30, 1, 0}));
    // Here the block size is harmless but the grid asks for 100 * 100 = 10000 blocks to rank.
    EXPECT_EQ(0, Find(good, 8, 8, good, {1, 1, 100, 100, 30, 1, 0}));
    // A huge range and far skips end at once, with the result of the range that matters
    // (the process's processor time: no load stretches it).
    const std::clock_t start = std::clock();
    // With skip -40 the 64 x 48 picture is left behind from x offset 104 and y offset 88 on.
    // Offsets beyond have no pixels and all score alike, and the first of equal scores wins, so a
    // range of 200 already decides the result.
    const long near = Find(good, 8, 8, good, {8, 8, 4, 4, 200, 1, -40});
    EXPECT_EQ(near, Find(good, 8, 8, good, {8, 8, 4, 4, LONG_MAX, 1, -40}));
    // Every offset lies past the picture here, so all score the same and a range of 3 must give
    // the same answer as the largest one.
    EXPECT_EQ(Find(good, 8, 8, good, {8, 8, 4, 4, 3, 1, LONG_MAX / 4}),
              Find(good, 8, 8, good, {8, 8, 4, 4, LONG_MAX, 1, LONG_MAX / 4}));
    EXPECT_EQ(0, Find(good, 8, 8, good, {8, 8, 4, 4, LONG_MAX, 1, -LONG_MAX / 4}));
    EXPECT_LT(double(std::clock() - start) / CLOCKS_PER_SEC, 60.0);
}

// Every read call of a search failed in turn (EIO, an early end): 0 with the cause in errno,
// nothing printed; interrupted calls and calls that return parts find what a clean run
// finds. Without a failed read errno stays as the caller left it, also for a result of 0.
TEST_F(SearchTest, EveryFailedReadFailsTheSearch) {
    const Picture pic = Texture(64, 48, 24, 0, 0, 5);
    const std::string tmpl = Save("t.bmp", pic);
    const std::string image = Save("i.bmp", Crop(pic, 4, 2, 64, 48));
    const Grid g{8, 8, 2, 2, 12, 1, 0};
    std::string clean_out;
    // ERANGE serves as a marker: a search without a failed read must leave it in place, and a
    // failed read must replace it with EIO.
    errno = ERANGE;
    const long clean = Find(tmpl, 8, 8, image, g, &clean_out);
    EXPECT_EQ(ERANGE, errno);
    // The clean result must differ from 0, or it could not be told from the 0 of a failed search
    // below.
    ASSERT_NE(0, clean);
    // The image whole (9270 bytes: 3 calls), the template's headers (2) and 16 rows.
    const int calls = ReadCallsOf([&] { Find(tmpl, 8, 8, image, g); });
    ASSERT_EQ(21, calls);
    for (int at = 1; at <= calls; ++at) {
        for (ReadPlan::Kind kind : {ReadPlan::kError, ReadPlan::kEnd}) {
            const std::string what = std::to_string(kind) + " at " + std::to_string(at);
            std::string out;
            long r = -1;
            int cause = 0;
            {
                FaultyReads faults({kind, at});
                errno = ERANGE;
                r = Find(tmpl, 8, 8, image, g, &out);
                // errno is saved while the faults are still in force, before their destructor or
                // the checks can change it.
                cause = errno;
            }
            EXPECT_EQ(0, r) << what;
            EXPECT_EQ(EIO, cause) << what;
            // Even a failure in the last of the 16 template rows, call 21, must leave the console
            // empty, so no rank line may be printed before the whole region has been read.
            EXPECT_EQ("", out) << what;
            // The image is read first, in calls 1 to 3; from call 4 on a failure belongs to the
            // template.
            EXPECT_EQ(at <= 3 ? image : tmpl, vexa_imaging::LastReadFailure().path) << what;
        }
    }
    // Call 2 falls within the image. Call 9 falls within the template, whose headers take calls 4
    // and 5 and whose fourth row is call 9.
    for (ReadPlan plan : {ReadPlan{ReadPlan::kInterrupt, 2}, ReadPlan{ReadPlan::kInterrupt, 9},
                          ReadPlan{ReadPlan::kPart, 0, 100}}) {
        std::string out;
        FaultyReads faults(plan);
        errno = ERANGE;
        EXPECT_EQ(clean, Find(tmpl, 8, 8, image, g, &out)) << plan.kind << " at " << plan.at;
        EXPECT_EQ(ERANGE, errno);
        EXPECT_EQ(clean_out, out);
    }
    // Nothing to search (a missing image, a template cut short as the system tells its size):
    // 0, and errno as it was.
    errno = ERANGE;
    EXPECT_EQ(0, Find(tmpl, 8, 8, dir + "/none.bmp", g));
    EXPECT_EQ(ERANGE, errno);
    Bytes cut = MakeBmp({64, 48, 24}, pic.px);
    // The cut reaches only into the last stored row of 192 bytes, while the region needs rows 8 to
    // 23. The template is refused all the same, and as no read failed errno keeps the marker.
    cut.resize(cut.size() - 100);
    WriteFile(dir + "/cut.bmp", cut);
    errno = ERANGE;
    EXPECT_EQ(0, Find(dir + "/cut.bmp", 8, 8, image, g));
    EXPECT_EQ(ERANGE, errno);
}

TEST(BlockStatsTest, FailedReadsGiveNoRegionAndNoDump) {
    const std::string dir = ScratchDir();
    std::string path = dir + "/r.bmp";
    WriteFile(path, MakeBmp({40, 30, 32}, Pattern(40, 30, 32, 6)));
    for (ReadPlan::Kind kind : {ReadPlan::kError, ReadPlan::kEnd}) {
        // Call 30 comes late in a region of 30 rows, so a partly loaded region must be given up
        // too. A new FaultyReads for each case starts the count of calls again.
        for (int at : {1, 2, 3, 30}) {
            FaultyReads faults({kind, at});
            errno = 0;
            EXPECT_EQ(nullptr, LoadBMPEx(C(path), 0, 0, 40, 30, nullptr)) << kind << " " << at;
            EXPECT_EQ(EIO, errno) << kind << " " << at;
        }
        // Into the caller's block: the block stays the caller's, the size as it was.
        for (int at : {1, 2}) {
            Bytes block(8192, 0x33);
            long size = 0;
            FaultyReads faults({kind, at});
            EXPECT_EQ(nullptr, DumpFile(C(path), block.data(), &size)) << kind << " " << at;
            EXPECT_EQ(0, size) << kind << " " << at;
            EXPECT_EQ(EIO, errno) << kind << " " << at;
        }
    }
}

TEST(BlockStatsTest, MeansAndVariancesPerDepthCode) {
    // 3 x 2 colour picture, 24 bits: stored rows of 12 bytes.
    Bytes px = {10, 20, 30, 12, 22, 32, 14, 24, 34, 0, 0, 0,
                40, 50, 60, 42, 52, 62, 44, 54, 64, 0, 0, 0};
    // A block size of 0 x 0 takes the whole picture. The means are packed with red highest and
    // blue lowest: blue is (10 + 12 + 14 + 40 + 42 + 44) / 6 = 27.
    EXPECT_EQ((47L << 16) | (37L << 8) | 27, GetBitmapColorMean(px.data(), 3, 2, 24, 0, 0, 0, 0));
    // Block (1, 0) of 1 x 1 on a bottom-up picture (negative height): stored row 1.
    EXPECT_EQ((62L << 16) | (52L << 8) | 42, GetBitmapColorMean(px.data(), 3, -2, 24, 1, 0, 1, 1));
    // Variance over the three channels, truncated.
    unsigned char m[4] = {27, 37, 47, 0};
    // The squares of all three channels are summed but divided by the 6 pixels, not by 18 samples:
    // 3 * 1366 / 6 = 683. The means are passed in the order blue, green, red.
    EXPECT_EQ((3 * (289 + 225 + 169 + 169 + 225 + 289)) / 6,
              GetBitmapColorSquare(px.data(), 3, 2, 24, 0, 0, 0, 0, m));
    // Grey values.
    const long g = GetBitmapColorMean(px.data(), 3, 2, -24, 2, 1, 5, 5);
    // The negative depth selects grey and a plain value instead of a packed one. The 5 x 5 block
    // at column 2, row 1 is clipped to a single pixel, so the mean is that pixel's grey and the
    // variance is 0.
    EXPECT_EQ(DirectGrey(&px[12 + 6]), g);
    EXPECT_EQ(0, GetBitmapColorSquare(px.data(), 3, 2, -24, 2, 1, 5, 5, nullptr));
    // An 8-bit plane with rows of the width rounded up to even.
    Bytes plane = {1, 2, 3, 99, 5, 6, 7, 99};
    // The 99s are row padding and must not count: (1 + 2 + 3 + 5 + 6 + 7) / 6 = 4.
    EXPECT_EQ(4, GetBitmapColorMean(plane.data(), 3, 2, 12, 0, 0, 0, 0));
    EXPECT_EQ((9 + 4 + 1 + 1 + 4 + 9) / 6,
              GetBitmapColorSquare(plane.data(), 3, 2, 12, 0, 0, 0, 0, nullptr));
    // No pixels in the block.
    EXPECT_EQ(0, GetBitmapColorMean(px.data(), 3, 2, 24, 3, 0, 2, 2));
    // The first block starts right at the width of 3 and this one ends left of column 0. Both give
    // 0, as does the depth of 16 below.
    EXPECT_EQ(0, GetBitmapColorSquare(px.data(), 3, 2, 24, -5, 0, 2, 2, nullptr));
    EXPECT_EQ(0, GetBitmapColorMean(px.data(), 3, 2, 16, 0, 0, 0, 0));
    EXPECT_EQ(4, Square_Table[2]);
    EXPECT_EQ(65025, Square_Table[255]);
}

TEST(BlockStatsTest, RegionLoadPadsWithZeroAndBlackWhiteKeepsTheFourthByte) {
    const std::string dir = ScratchDir();
    std::string path = dir + "/r.bmp";
    Bytes px = Pattern(4, 3, 32, 5);
    WriteFile(path, MakeBmp({4, 3, 32, 1, 0, 124}, px));  // a larger information header
    long info = 0;
    unsigned char* r = LoadBMPEx(C(path), 2, 1, 5, 4, &info);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ((32L << 24) | (2L << 12) | 5, info);
    // File rows are 16 bytes and region rows 20. Each of the two overlapping rows supplies 8 bytes
    // from column 2, and the remaining three columns and two rows are zero.
    EXPECT_EQ(0, std::memcmp(r, &px[16 + 8], 8));  // row 1, columns 2..3
    for (int i = 8; i < 20; ++i) EXPECT_EQ(0, r[i]) << i;
    EXPECT_EQ(0, std::memcmp(r + 20, &px[32 + 8], 8));
    for (int i = 40; i < 80; ++i) EXPECT_EQ(0, r[i]) << i;
    ChangeToBlackWhite(r, 5, 4, 32, 0, 0, 0, 0);
    EXPECT_EQ(r[0], r[1]);
    // The fourth byte must still be the file's own, as only the three colour bytes are turned to
    // grey.
    EXPECT_EQ(px[16 + 8 + 3], r[3]);
    // The region was allocated for the caller, who releases it with free; the same holds for
    // DumpFile when it is given no block.
    std::free(r);
    EXPECT_EQ(nullptr, LoadBMPEx(C(path), 0, 0, 0, 4, nullptr));
    std::string none = dir + "/none";
    EXPECT_EQ(nullptr, LoadBMPEx(C(none), 0, 0, 4, 4, nullptr));

    // The size works both ways: a positive value limits how much is read, and 0 asks for the whole
    // file and returns its length, here 14 + 124 + 48 = 186.
    long size = 10;
    unsigned char* d = DumpFile(C(path), nullptr, &size);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(10, size);
    EXPECT_EQ('B', d[0]);
    std::free(d);
    size = 0;
    d = DumpFile(C(path), nullptr, &size);
    EXPECT_EQ(long(14 + 124 + px.size()), size);
    std::free(d);
}

}  // namespace
