// BMP creation and in-place merging: file layout, clipping and refusals.
#include <cerrno>
#include <csignal>
#include <sys/resource.h>

#include "bmp_test_util.h"
#include "pan-tilt.h"

using namespace bmptest;

namespace {

// Start of the console lines MergeBMP prints when an open or a row copy fails. The "Merge
// condition Error" lines come without it, so the tests add it only where it belongs.
const char kSig[] =
    "bool MergeBMP(char*, long int, long int, unsigned char*, long int, long int, long int, "
    "long int, long int, long int)";

// A picture of w x h pixels at 24 or 32 bits whose pixel (x, y) has byte values telling its
// picture, column and row.
Bytes Labelled(long w, long h, long bpp, unsigned char tag) {
    // Only 3 and 4 bytes per pixel work here. Column and row take one byte each, so labels repeat
    // beyond 256. Row padding keeps the zeros of the initial fill. Example: pixel (2, 1) of a
    // picture 6 wide at 24 bits starts at 20 + 6 = 26, as its 18-byte row is padded to 20.
    const long B = bpp / 8;
    Bytes px(Stride(w, bpp) * size_t(h), 0);
    for (long y = 0; y < h; ++y) {
        for (long x = 0; x < w; ++x) {
            unsigned char* p = &px[size_t(y) * Stride(w, bpp) + size_t(x * B)];
            p[0] = tag, p[1] = static_cast<unsigned char>(x), p[2] = static_cast<unsigned char>(y);
            if (B == 4) p[3] = 0x44;
        }
    }
    return px;
}

// Fixture for tests that write pictures to a scratch directory, change them by path and read the
// bytes back. Put gives each picture its own tag, so At can tell whether a pixel of the result
// came from the source or was there before, and from which position.
class EditTest : public testing::Test {
protected:
    std::string dir = ScratchDir();
    std::string Put(const char* name, long w, long h, long bpp, unsigned char tag) {
        std::string p = dir + "/" + name;
        WriteFile(p, MakeBmp({int32_t(w), int32_t(h), uint16_t(bpp)}, Labelled(w, h, bpp, tag)));
        return p;
    }
    // Tag, column and row stored at pixel (x, y) of a 32-bit file.
    static std::array<int, 3> At(const Bytes& f, long w, long x, long y, long bpp = 32) {
        // The pixels start at byte 54, behind the 14-byte and 40-byte headers, and y counts rows
        // as stored in the file. Example: (3, 3) at width 10 and 24 bits is 54 + 3 * 32 + 9 = 159.
        const unsigned char* p = &f[54 + size_t(y) * Stride(w, bpp) + size_t(x * bpp / 8)];
        return {p[0], p[1], p[2]};
    }
};

TEST_F(EditTest, CreateBlankPicture) {
    std::string p = dir + "/blank.bmp";
    ASSERT_TRUE(CreateBMP(C(p), 640, 480, 32, nullptr));
    Bytes f = ReadFile(p);
    // 640 * 480 * 4 = 1228800 pixel bytes plus 54 header bytes. The field at offset 2 holds this
    // total, the one at offset 34 the pixel bytes alone.
    ASSERT_EQ(1228854u, f.size());
    EXPECT_EQ(1228854u, Get32(f, 2));
    EXPECT_EQ(54u, Get32(f, 10));
    EXPECT_EQ(40u, Get32(f, 14));
    EXPECT_EQ(640u, Get32(f, 18));
    EXPECT_EQ(480u, Get32(f, 22));
    EXPECT_EQ(1u, Get16(f, 26));
    EXPECT_EQ(32u, Get16(f, 28));
    EXPECT_EQ(0u, Get32(f, 30));
    EXPECT_EQ(1228800u, Get32(f, 34));
    // Every fourth byte counted from the first pixel is alpha, so a blank 32-bit picture is opaque
    // black rather than all zeros.
    for (size_t i = 54; i < f.size(); ++i) ASSERT_EQ((i - 54) % 4 == 3 ? 0xFF : 0, f[i]) << i;
}

TEST_F(EditTest, CreateBlank24BitRowsArePaddedZeros) {
    std::string p = dir + "/blank24.bmp";
    ASSERT_TRUE(CreateBMP(C(p), 3, 2, 24, nullptr));
    Bytes f = ReadFile(p);
    // Three pixels take 9 bytes, padded to 12 per row, so two rows make 24. There is no alpha at
    // this depth, hence pixels and padding are all zero.
    ASSERT_EQ(54u + 24u, f.size());
    EXPECT_EQ(24u, Get32(f, 34));
    EXPECT_TRUE(std::all_of(f.begin() + 54, f.end(), [](unsigned char b) { return b == 0; }));
}

TEST_F(EditTest, CreateFromRowsKeepsStrideAndSign) {
    std::string p = dir + "/rows.bmp";
    Bytes rows = Pattern(3, 2, 24);
    ASSERT_EQ(24u, rows.size());
    // The sign of the height only marks the row order. The byte count uses its absolute value, and
    // the rows go to the file in the order given, padding included.
    ASSERT_TRUE(CreateBMP(C(p), 3, -2, 24, rows.data()));
    Bytes f = ReadFile(p);
    ASSERT_EQ(54u + 24u, f.size());
    EXPECT_EQ(uint32_t(-2), Get32(f, 22));
    EXPECT_EQ(24u, Get32(f, 34));
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), f.begin() + 54));
}

TEST_F(EditTest, CreateWritesEveryRowOfLargePictures) {
    // Pictures of many rows and odd strides, blank or from rows: the file is the headers and
    // exactly the rows (blank: zeros, with an opaque fourth byte at 32 bits).
    struct Case {
        long width, height, bpp;
        bool from_rows;
    };
    // Most 24-bit widths here need padding: 1001 pixels are 3003 bytes in a row of 3004, and 999
    // are 2997 in 3000. The 16-bit case shows that creation takes a depth which merging refuses.
    const Case cases[] = {
        {1001, -300, 24, true}, {333, 77, 32, true}, {1920, 1080, 32, false},
        {999, 77, 24, false},   {50, -3, 16, false}, {2561, 5, 24, true},
    };
    for (const Case& c : cases) {
        std::string p = dir + "/large.bmp";
        const long rows = c.height < 0 ? -c.height : c.height;
        // The expected rows also serve as the input when from_rows is set. Otherwise CreateBMP
        // gets a null pointer and must produce the same bytes by itself.
        Bytes px = c.from_rows ? Noise(Stride(c.width, c.bpp) * size_t(rows), uint32_t(c.width))
                               : Bytes(Stride(c.width, c.bpp) * size_t(rows), 0);
        if (!c.from_rows && c.bpp == 32) {
            for (size_t i = 3; i < px.size(); i += 4) px[i] = 0xFF;
        }
        ASSERT_TRUE(CreateBMP(C(p), c.width, c.height, c.bpp, c.from_rows ? px.data() : nullptr));
        Bytes f = ReadFile(p);
        ASSERT_EQ(54 + px.size(), f.size()) << c.width << "x" << c.height;
        EXPECT_EQ(f.size(), Get32(f, 2));
        EXPECT_EQ(uint32_t(c.height), Get32(f, 22));
        EXPECT_EQ(px.size(), Get32(f, 34));
        EXPECT_TRUE(std::equal(px.begin(), px.end(), f.begin() + 54)) << c.width << "x" << c.height;
    }
}

TEST_F(EditTest, CreateRefusesWhatCannotBeWritten) {
    std::string p = dir + "/no.bmp";
    // A negative width has no meaning in a BMP, unlike a negative height, which marks rows stored
    // top down.
    EXPECT_FALSE(CreateBMP(C(p), -5, 10, 32, nullptr));
    EXPECT_FALSE(CreateBMP(C(p), 70000, 70000, 32, nullptr));  // beyond the 32-bit size field
    // Sides near 2^31, whose rows times stride does not fit 64 bits.
    for (long height : {-long(INT32_MAX), long(INT32_MAX), long(INT32_MIN)}) {
        // The stride is about 2^33 bytes and the height about 2^31 rows, so the product is close
        // to 2^64 and overflows a signed 64-bit value. A size check done after such a wrap could
        // pass.
        EXPECT_FALSE(CreateBMP(C(p), INT32_MAX, height, 32, nullptr)) << height;
    }
    // About 34 GB: this product fits 64 bits but not the 32-bit size field, so it needs the range
    // check rather than the overflow check.
    EXPECT_FALSE(CreateBMP(C(p), INT32_MAX, 4, 32, nullptr));
    // All refusals above used this path, so its absence shows that the sizes are checked before
    // the file is created.
    EXPECT_EQ(-1, access(p.c_str(), F_OK));
    std::string missing = dir + "/none/x.bmp";
    EXPECT_FALSE(CreateBMP(C(missing), 4, 4, 32, nullptr));
    std::string full = "/dev/full";
    // On Linux this device opens normally and fails each write with ENOSPC, so the failure has to
    // be noticed after a successful open.
    EXPECT_FALSE(CreateBMP(C(full), 4, 4, 32, nullptr));
}

TEST_F(EditTest, MergeClipsToBothPictures) {
    // Each case holds the picture sizes, the arguments of MergeBMP and the rectangle expected to
    // change. A width or height of 0 asks for all that fits.
    struct Case {
        const char* what;
        long dst_w, dst_h, src_w, src_h;
        long dx, dy, sx, sy, w, h;
        long first_dst_x, first_src_x, columns;  // copied columns on every copied row
        long first_dst_y, first_src_y, rows_copied;
    };
    // Clipping one corner shifts the other by the same amount. With dy -5, sy 3 and 10 rows, five
    // rows fall above the destination, so copying starts at source row 8 and 5 rows remain. With
    // sx -4, dx 10 and 8 columns, 4 columns land at column 14. An sx of 30 in a source 20 wide is
    // pulled back to column 19, leaving one column.
    const Case cases[] = {
        {"clipped at dx 50", 120, 120, 100, 100, 50, 0, 0, 0, 0, 0, 50, 0, 70, 0, 0, 100},
        {"negative dx", 120, 120, 100, 100, -10, 0, 0, 0, 0, 0, 0, 10, 90, 0, 0, 100},
        {"sx beyond the source", 50, 50, 20, 20, 5, 5, 30, 0, 0, 3, 5, 19, 1, 5, 0, 3},
        {"negative dy and rows", 40, 30, 40, 30, 2, -5, 1, 3, 10, 10, 2, 1, 10, 0, 8, 5},
        {"negative source corner", 40, 40, 30, 30, 10, 10, -4, -2, 8, 6, 14, 0, 4, 12, 0, 4},
    };
    for (const Case& c : cases) {
        std::string dst = Put("dst.bmp", c.dst_w, c.dst_h, 32, 1);
        std::string src = Put("src.bmp", c.src_w, c.src_h, 32, 2);
        const Bytes before = ReadFile(dst);
        // The two zero sizes make MergeBMP take the pointer as the name of a source file, hence
        // the cast.
        ASSERT_TRUE(MergeBMP(C(dst), c.dx, c.dy, reinterpret_cast<unsigned char*>(C(src)), 0, 0,
                             c.sx, c.sy, c.w, c.h))
            << c.what;
        const Bytes after = ReadFile(dst);
        ASSERT_EQ(before.size(), after.size()) << c.what;
        long changed = 0;
        for (long y = 0; y < c.dst_h; ++y) {
            for (long x = 0; x < c.dst_w; ++x) {
                const bool inside = x >= c.first_dst_x && x < c.first_dst_x + c.columns &&
                                    y >= c.first_dst_y && y < c.first_dst_y + c.rows_copied;
                const auto got = At(after, c.dst_w, x, y);
                if (inside) {
                    // The tag must be the source's 2, and the labels must name the source position
                    // that maps to this pixel. This catches a shift that a check of the tag alone
                    // would miss.
                    const std::array<int, 3> want = {2, int(x - c.first_dst_x + c.first_src_x),
                                                     int(y - c.first_dst_y + c.first_src_y)};
                    EXPECT_EQ(want, got) << c.what << " at " << x << "," << y;
                    ++changed;
                } else {
                    EXPECT_EQ(At(before, c.dst_w, x, y), got) << c.what << " at " << x << "," << y;
                }
            }
        }
        // The loop sees only pixels inside the destination. The count proves that the expected
        // rectangle lies wholly within it, so a wrong table entry can't pass unnoticed.
        EXPECT_EQ(c.columns * c.rows_copied, changed) << c.what;
        EXPECT_EQ(0, std::memcmp(before.data(), after.data(), 54)) << c.what;
    }
}

TEST_F(EditTest, MergeFromMemoryBuffer) {
    std::string dst = Put("dst.bmp", 10, 10, 24, 1);
    Bytes src = Labelled(6, 4, 24, 3);
    // Copies 3 x 2 pixels from (2, 1) of the 6 x 4 buffer to (1, 2). Buffer rows are padded like
    // file rows, 20 bytes each for 18 bytes of pixels.
    ASSERT_TRUE(MergeBMP(C(dst), 1, 2, src.data(), 6, 4, 2, 1, 3, 2));
    Bytes f = ReadFile(dst);
    EXPECT_EQ((std::array<int, 3>{3, 2, 1}), At(f, 10, 1, 2, 24));
    EXPECT_EQ((std::array<int, 3>{3, 4, 2}), At(f, 10, 3, 3, 24));
    // Column 4 is the first one right of the copied columns 1 to 3, so it keeps the destination's
    // own tag and labels.
    EXPECT_EQ((std::array<int, 3>{1, 4, 2}), At(f, 10, 4, 2, 24));
    // Only both sizes non-zero select the buffer: sh = 0 reads the source as a file.
    std::string src_file = Put("src.bmp", 5, 5, 24, 4);
    ASSERT_TRUE(
        MergeBMP(C(dst), 0, 0, reinterpret_cast<unsigned char*>(C(src_file)), 640, 0, 0, 0, 1, 1));
    EXPECT_EQ((std::array<int, 3>{4, 0, 0}), At(ReadFile(dst), 10, 0, 0, 24));
}

TEST_F(EditTest, MergeFailureTexts) {
    std::string src = Put("src.bmp", 8, 8, 32, 2);
    std::string dst = Put("dst.bmp", 8, 8, 32, 1);
    int cause = -1;  // errno as MergeBMP left it
    auto merge = [&](std::string d, std::string s, long dx, long dy) {
        bool ok = true;
        std::string out = Console([&] {
            ok = MergeBMP(C(d), dx, dy, reinterpret_cast<unsigned char*>(C(s)), 0, 0, 0, 0, 0, 0);
            // Taken right after the call, before the work that ends the capture can change errno.
            cause = errno;
        });
        EXPECT_FALSE(ok);
        // If the output has no line break, find gives npos, and adding 1 wraps to 0, so the whole
        // text is returned.
        return out.substr(out.find('\n') + 1);  // behind the "Merge Param" line
    };
    std::string none = dir + "/none.bmp";
    // This call goes without the helper because a destination that can't be opened fails before
    // the "Merge Param" line is printed. The helper would cut off the error line itself.
    EXPECT_EQ(std::string(kSig) + " Open 1 Error\n", Console([&] {
                  EXPECT_FALSE(MergeBMP(C(none), 0, 0, reinterpret_cast<unsigned char*>(C(src)), 0,
                                        0, 0, 0, 0, 0));
                  cause = errno;
              }));
    EXPECT_EQ(cause, ENOENT);  // the system's cause stays for the caller
    EXPECT_EQ(std::string(kSig) + " Open 2 Error\n", merge(dst, none, 0, 0));
    EXPECT_EQ(cause, ENOENT);
    // The last two numbers are the columns and rows left after clipping: 8 - 10 = -2 columns and 8
    // rows. Zero is refused too, as the case with dy 8 shows.
    EXPECT_EQ("Merge condition Error 40,-2,8 \n", merge(dst, src, 10, 0));
    // The merge before this one left ENOENT and the test does not reset errno, so a stale cause
    // would show here.
    EXPECT_EQ(cause, 0);  // a refusal, no call failed
    EXPECT_EQ("Merge condition Error 40,8,0 \n", merge(dst, src, 0, 8));
    const std::string param = Console([&] {
        MergeBMP(C(dst), 3, 4, reinterpret_cast<unsigned char*>(C(src)), 0, 0, 1, 2, 5, 6);
    });
    // The line shows the arguments as passed, not as clipped: it says 6 rows although only 4 fit
    // below dy 4. Nothing else is printed by a merge that works.
    EXPECT_EQ("Merge Param [3,4],[0,0],[1,2],[5,6],[" + dst + "," + src + "]\n", param);
}

// Every read call of a merge failed in turn (EIO, an early end): false, the cause in errno
// and noted for the file it was read from, with the console texts; an interrupted call and
// calls that return parts merge as a clean run does.
TEST_F(EditTest, EveryFailedReadFailsTheMerge) {
    std::string src = Put("src.bmp", 8, 8, 32, 2);
    std::string dst = Put("dst.bmp", 8, 8, 32, 1);
    const Bytes before = ReadFile(dst);
    auto merge = [&](std::string* out) {
        bool ok = false;
        *out = Console([&] {
            // Destination rows 1 to 7 leave room for 7 rows, but the source has only 6 from row 2
            // on, so 6 rows are copied.
            ok = MergeBMP(C(dst), 0, 1, reinterpret_cast<unsigned char*>(C(src)), 0, 0, 0, 2, 0, 0);
        });
        *out = out->substr(out->find('\n') + 1);  // behind the "Merge Param" line
        return ok;
    };
    std::string out;
    // Source headers (calls 1, 2), destination headers (3, 4), six source rows (5 to 10).
    const int calls = ReadCallsOf([&] { ASSERT_TRUE(merge(&out)); });
    ASSERT_EQ(10, calls);
    const Bytes merged = ReadFile(dst);
    ASSERT_NE(before, merged);
    const std::string copy_error = std::string(kSig) + " Copy Error: ";
    for (int at = 1; at <= calls; ++at) {
        for (ReadPlan::Kind kind : {ReadPlan::kError, ReadPlan::kEnd}) {
            const std::string what = std::to_string(kind) + " at " + std::to_string(at);
            // Each round starts from the untouched destination, as a failure in a later row can
            // leave earlier rows already merged.
            WriteFile(dst, before);
            bool ok = true;
            int cause = 0;
            {
                FaultyReads faults({kind, at});
                ok = merge(&out);
                cause = errno;
            }
            EXPECT_FALSE(ok) << what;
            // An early end sets no errno by itself, yet the caller must find EIO there as well.
            EXPECT_EQ(EIO, cause) << what;
            const vexa_imaging::ReadFailure& f = vexa_imaging::LastReadFailure();
            EXPECT_EQ(at == 3 || at == 4 ? dst : src, f.path) << what;
            // Header reads stop at byte 0 or 14 of 54. Row reads stop where the row starts: call 5
            // reads source row 2, so it ends at 54 + 2 * 32 = 118 of 54 + 8 * 32 = 310.
            const std::string end =
                "cut short at byte " +
                std::to_string(at <= 4 ? (at == 1 || at == 3 ? 0 : 14) : 54 + (at - 5 + 2) * 32) +
                " of " + std::to_string(at <= 4 ? 54 : 310);
            const std::string why = kind == ReadPlan::kError ? "Input/output error" : end;
            EXPECT_EQ(why, vexa_imaging::ReadFailureCause(f)) << what;
            if (at <= 2) {
                EXPECT_EQ("Merge condition Error 0,0,0 \n", out) << what;
            } else if (at <= 4) {
                // The source headers were read by then, so the line already shows its 8 columns
                // and 8 - 2 = 6 rows. A failure in the source headers leaves zeros.
                EXPECT_EQ("Merge condition Error 0,8,6 \n", out) << what;
            } else {
                EXPECT_EQ(copy_error + why + "\n", out) << what;
            }
            // Up to the first row read nothing is written.
            if (at <= 5) {
                EXPECT_EQ(before, ReadFile(dst)) << what;
            }
        }
    }
    // The interrupts hit a source header read, a destination header read and the third row read,
    // so each kind of read must be retried.
    for (ReadPlan plan : {ReadPlan{ReadPlan::kInterrupt, 1}, ReadPlan{ReadPlan::kInterrupt, 4},
                          ReadPlan{ReadPlan::kInterrupt, 7}, ReadPlan{ReadPlan::kPart, 0, 5}}) {
        WriteFile(dst, before);
        FaultyReads faults(plan);
        EXPECT_TRUE(merge(&out)) << plan.kind << " at " << plan.at;
        EXPECT_EQ(merged, ReadFile(dst)) << plan.kind << " at " << plan.at;
    }
}

TEST_F(EditTest, MergeRefusesUnsoundPictures) {
    std::string dst = Put("dst.bmp", 8, 8, 32, 1);
    const Bytes before = ReadFile(dst);
    // Depths differ: the source would be read with the wrong pixel size.
    std::string s24 = Put("s24.bmp", 8, 8, 24, 2);
    EXPECT_FALSE(
        MergeBMP(C(dst), 0, 0, reinterpret_cast<unsigned char*>(C(s24)), 0, 0, 0, 0, 0, 0));
    // A source whose rows are not all in the file, a source with a bad depth.
    Bytes cut = MakeBmp({8, 8, 32}, Labelled(8, 8, 32, 2));
    // The file is now 300 bytes while its header claims 310, so only the last row is incomplete.
    cut.resize(cut.size() - 10);
    std::string s_cut = dir + "/cut.bmp";
    WriteFile(s_cut, cut);
    EXPECT_FALSE(
        MergeBMP(C(dst), 0, 0, reinterpret_cast<unsigned char*>(C(s_cut)), 0, 0, 0, 0, 0, 0));
    std::string s16 = dir + "/s16.bmp";
    WriteFile(s16, MakeBmp({8, 8, 16}, Bytes(128, 1)));
    EXPECT_FALSE(
        MergeBMP(C(dst), 0, 0, reinterpret_cast<unsigned char*>(C(s16)), 0, 0, 0, 0, 0, 0));
    // One comparison covers the three refusals above: none of them wrote to the destination.
    EXPECT_EQ(before, ReadFile(dst));
    // Headers whose rows times stride does not fit 64 bits, as destination and as source.
    std::string huge = dir + "/huge.bmp";
    // The headers claim nearly 2^64 pixel bytes over a file of 64, so a wrapped product could make
    // the size look small enough.
    const Bytes huge_file = MakeBmp({0x7FFFFFFF, INT32_MIN, 32}, Bytes(64, 3));
    WriteFile(huge, huge_file);
    std::string src8 = Put("src8.bmp", 8, 8, 32, 2);
    EXPECT_FALSE(
        MergeBMP(C(huge), 0, 0, reinterpret_cast<unsigned char*>(C(src8)), 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(huge_file, ReadFile(huge));
    EXPECT_FALSE(
        MergeBMP(C(dst), 0, 0, reinterpret_cast<unsigned char*>(C(huge)), 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(before, ReadFile(dst));
    // A destination shorter than its header says is not grown.
    std::string src = Put("src.bmp", 8, 8, 32, 2);
    std::string d_cut = dir + "/dcut.bmp";
    // The cut picture now serves as destination. Merging all 8 rows would write up to byte 310 and
    // lengthen the 300-byte file.
    WriteFile(d_cut, cut);
    EXPECT_FALSE(
        MergeBMP(C(d_cut), 0, 0, reinterpret_cast<unsigned char*>(C(src)), 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(cut, ReadFile(d_cut));
    // Memory mode with a negative size.
    Bytes buf(64);
    // Both sizes are non-zero, so the pointer counts as a buffer and not as a file name. The sign
    // must be refused before any offset is worked out from it.
    EXPECT_FALSE(MergeBMP(C(dst), 0, 0, buf.data(), -4, 4, 0, 0, 0, 0));
}

}  // namespace
