// The row converter's kernels (table look-ups, and the vector kernels this machine has)
// against the table's sums for every input, and against each other at every edge.
#include "bmp_test_util.h"
#include "colour_rows.h"
#include "pan-tilt.h"

using namespace bmptest;
using namespace vexa_imaging;

namespace {

struct Kernel {
    RowKernel kernel;
    const char* name;
};
const Kernel kKernels[] = {
    {RowKernel::kLookUp, "look-up"}, {RowKernel::kSse2, "SSE2"}, {RowKernel::kAvx2, "AVX2"}};

// The byte the table gives for a sum of entries.
unsigned char TableByte(long s) {
    return static_cast<unsigned char>(s < 0 ? 0 : (s >= 65536 ? 255 : s >> 8));
}

TEST(ColourRowsTest, EveryKernelGivesTheTableSumOfEveryInput) {
    // A 512 x 512 NV12 picture whose blocks hold every Cb (across) and Cr (down); the four
    // pixels of each block have luma 4k .. 4k + 3, so 64 pictures hold every (Y, Cb, Cr).
    const long* t = Init_YUVtoRGB(nullptr);
    const long w = 512, h = 512;
    Bytes frame(size_t(w * h + w * h / 2));
    for (long by = 0; by < h / 2; ++by) {
        for (long bx = 0; bx < w / 2; ++bx) {
            frame[size_t(w * h + by * w + 2 * bx)] = static_cast<unsigned char>(bx);
            frame[size_t(w * h + by * w + 2 * bx + 1)] = static_cast<unsigned char>(by);
        }
    }
    const YuvSource src = SourceOf(frame.data(), nullptr, w, -h, 0);
    Bytes want(size_t(w * h * 4)), got(want.size());
    std::vector<std::string> ran;
    for (int k = 0; k < 64; ++k) {
        for (long y = 0; y < h; ++y) {
            for (long x = 0; x < w; ++x) {
                const int luma = 4 * k + 2 * int(y % 2) + int(x % 2);
                frame[size_t(y * w + x)] = static_cast<unsigned char>(luma);
                const long l = t[kLuma * 256 + luma];
                const int cb = int(x / 2), cr = int(y / 2);
                unsigned char* p = &want[size_t((y * w + x) * 4)];
                p[0] = TableByte(l + t[kCbToBlue * 256 + cb]);
                p[1] = TableByte(l + t[kCrToGreen * 256 + cr] + t[kCbToGreen * 256 + cb]);
                p[2] = TableByte(l + t[kCrToRed * 256 + cr]);
                p[3] = 0xFF;
            }
        }
        for (const Kernel& kernel : kKernels) {
            std::fill(got.begin(), got.end(), 0xA5);
            if (!ConvertRowsWith(kernel.kernel, src, t, h,
                                 {got.data(), 0, w * 4, 4, FourthByte::kOpaque})) {
                continue;
            }
            if (k == 0) ran.push_back(kernel.name);
            ASSERT_EQ(want, got) << kernel.name << ", luma from " << 4 * k;
        }
    }
    ASSERT_FALSE(ran.empty());
    std::string names;
    for (const auto& n : ran) names += " " + n;
    std::printf("kernels checked:%s\n", names.c_str());
}

TEST(ColourRowsTest, EveryKernelGivesTheLookUpsBytesAtEveryEdge) {
    // Noise frames; widths around every chunk size, rows from any first row (the snapshot
    // converts strips), both row orders, every layout, both depths and both fourth bytes.
    // The output has guard bytes around it: a kernel must write exactly what look-ups do.
    struct Case {
        long width, rows, first, count;
        bool upwards;
        unsigned char type;
        int bytes;
        FourthByte fourth;
    };
    const FourthByte keep = FourthByte::kKeep, opaque = FourthByte::kOpaque;
    const Case cases[] = {
        {1, 1, 0, 1, false, 0, 4, opaque},    {2, 3, 0, 3, true, 0, 4, keep},
        {15, 5, 1, 4, false, 0, 4, opaque},   {16, 4, 0, 4, false, 1, 4, opaque},
        {17, 7, 3, 3, true, 2, 4, keep},      {31, 6, 0, 6, false, 3, 3, keep},
        {32, 2, 0, 2, false, 0, 3, keep},     {33, 9, 0, 9, true, 1, 3, keep},
        {47, 5, 2, 3, false, 0, 4, opaque},   {63, 3, 1, 1, false, 2, 4, keep},
        {64, 4, 0, 4, true, 3, 4, opaque},    {100, 11, 5, 6, false, 0, 3, keep},
        {1921, 5, 0, 5, false, 0, 4, opaque}, {1921, 5, 1, 4, true, 0, 4, keep},
        {1920, 6, 0, 6, false, 0, 3, keep},   {130, 13, 0, 13, false, 9, 4, opaque},
    };
    const long* t = Init_YUVtoRGB(nullptr);
    for (const Case& c : cases) {
        const long W = (c.width + 1) & ~1L;
        Bytes frame = Noise(size_t(W * c.rows + W * ((c.rows + 1) / 2)), uint32_t(c.width));
        const YuvSource src = SourceOf(frame.data(), nullptr, c.width, c.rows, c.type);
        const long stride = (c.bytes * c.width + 3) & ~3L, guard = 64;
        const Bytes start = Noise(size_t(stride * c.count + 2 * guard), 7);
        Bytes want = start;
        // Rows go downwards from the first row's place, or upwards from the last one's.
        const long row0 = guard + (c.upwards ? (c.count - 1) * stride : 0);
        const RowTarget to = {nullptr, c.first, c.upwards ? -stride : stride, c.bytes, c.fourth};
        RowTarget mine = to;
        mine.out = want.data() + row0;
        ASSERT_TRUE(ConvertRowsWith(RowKernel::kLookUp, src, t, c.count, mine));
        for (const Kernel& kernel : kKernels) {
            Bytes got = start;
            mine.out = got.data() + row0;
            if (!ConvertRowsWith(kernel.kernel, src, t, c.count, mine)) continue;
            EXPECT_EQ(want, got) << kernel.name << ": " << c.width << " x " << c.rows << " from "
                                 << c.first << ", " << c.count << " rows, type " << int(c.type)
                                 << ", " << c.bytes << " bytes";
        }
        // The fastest kernel, as the library calls it.
        Bytes got = start;
        mine.out = got.data() + row0;
        ConvertRows(src, t, c.count, mine);
        EXPECT_EQ(want, got) << c.width << " x " << c.rows;
    }
}

TEST(ColourRowsTest, AnotherTableIsLookedUp) {
    // The vector kernels serve only the table Init_YUVtoRGB builds; any other is followed.
    std::vector<long> table(1280);
    Init_YUVtoRGB(table.data());
    table[kLuma * 256 + 100] += 3000;
    table[kCrToGreen * 256 + 17] -= 700;
    const long w = 34, h = 4;
    Bytes frame = Noise(size_t(w * h * 3 / 2), 5);
    for (long i = 0; i < w * h; i += 3) frame[size_t(i)] = 100;
    for (long i = w * h; i < w * h * 3 / 2; i += 2) frame[size_t(i + 1)] = 17;
    const YuvSource src = SourceOf(frame.data(), nullptr, w, h, 0);
    Bytes want(size_t(w * h * 4)), got(want.size());
    ASSERT_TRUE(ConvertRowsWith(RowKernel::kLookUp, src, table.data(), h,
                                {want.data(), 0, w * 4, 4, FourthByte::kOpaque}));
    ConvertRows(src, table.data(), h, {got.data(), 0, w * 4, 4, FourthByte::kOpaque});
    EXPECT_EQ(want, got);
    EXPECT_FALSE(ConvertRowsWith(RowKernel::kSse2, src, table.data(), h,
                                 {got.data(), 0, w * 4, 4, FourthByte::kOpaque}));
    // And the bytes differ from those of the built table.
    Bytes built(want.size());
    ConvertRows(src, Init_YUVtoRGB(nullptr), h, {built.data(), 0, w * 4, 4, FourthByte::kOpaque});
    EXPECT_NE(want, built);
}

TEST(ColourRowsTest, OtherDepthsWriteNothing) {
    // 3 bytes into pixels of 1 or 2 ran past the last row; only 24 and 32 bits convert.
    unsigned char nv12[4 * 2 + 4] = {16, 235, 100, 200, 50, 60, 70, 80, 128, 128, 200, 60};
    for (long bpp : {0L, 8L, 16L, 12L, 40L, -32L}) {
        Bytes rgb(64, 0xA5);
        YV12toRGB(rgb.data(), 4, 2, bpp, nv12, nullptr, 0);
        EXPECT_EQ(Bytes(64, 0xA5), rgb) << bpp;
    }
}

}  // namespace
