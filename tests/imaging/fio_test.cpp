// BMP file I/O: loading still pictures, writing snapshots and dumps, and their failures.
#include <csignal>
#include <sys/resource.h>

#include "bmp_test_util.h"
#include "fio.h"
#include "pan-tilt.h"

using namespace bmptest;

namespace {

// Start of the console lines LoadBMP prints, both on success and on failure, so the tests can
// compare whole lines.
const char kSig[] = "int LoadBMP(const char*, unsigned char**, int)";

// Fixture for loads and saves in a scratch directory. Tests of LoadBMP write a file with Put and
// pass a block from malloc or a null pointer, which they free themselves, since the load may keep,
// replace or create it.
class FioTest : public testing::Test {
protected:
    std::string dir = ScratchDir();
    std::string Path(const char* name) { return dir + "/" + name; }
    std::string Put(const char* name, const Bytes& data) {
        std::string p = Path(name);
        WriteFile(p, data);
        return p;
    }
};

// Runs `fn` with files limited to `bytes`, as a disk that fills up would.
template <typename Fn>
void WithFileLimit(rlim_t bytes, Fn fn) {
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit tight = old;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    tight.rlim_cur = bytes;
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with EFBIG, which is the failure the savers must report. It has to be ignored
    // before the limit applies.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &tight);
    fn();
    // The limit holds for the whole process, so it must be lifted before later tests write files.
    // The old signal handling comes back only after that.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
}

TEST_F(FioTest, TwentyFourBitPixelsGainAlphaInFileOrder) {
    // Width 3, height 2: rows of 12 bytes, 9 pixel bytes and 3 padding bytes each.
    Bytes px = {1,  2,  3,  4,  5,  6,  7,  8,  9,  0xEE, 0xEE, 0xEE,
                11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE, 0xEE, 0xEE};
    std::string p = Put("a.bmp", MakeBmp({3, 2}, px));
    unsigned char* buf = nullptr;
    std::string out = Console([&] { EXPECT_EQ(0, LoadBMP(p.c_str(), &buf, 0)); });
    ASSERT_NE(nullptr, buf);
    // 3 x 2 pixels become 4 bytes each, 24 in all. The three colour bytes keep their order, 255
    // follows them, and the 0xEE padding must not show up.
    Bytes got(buf, buf + 24);
    Bytes want = {1,  2,  3,  255, 4,  5,  6,  255, 7,  8,  9,  255,
                  11, 12, 13, 255, 14, 15, 16, 255, 17, 18, 19, 255};
    EXPECT_EQ(want, got);
    EXPECT_EQ(std::string(kSig) + " => BMP fie convert2 ok!!!!!, fsize:24, bsize:21\n", out);
    std::free(buf);
}

TEST_F(FioTest, ThirtyTwoBitPixelsKeepBytesButAlpha) {
    // The negative height checks that rows stay in file order: the load does not turn the picture
    // over.
    Bytes px = Pattern(5, -3, 32);
    std::string p = Put("b.bmp", MakeBmp({5, -3, 32}, px));
    unsigned char* buf = nullptr;
    ASSERT_EQ(0, LoadBMP(p.c_str(), &buf, 0));
    for (size_t i = 0; i < px.size(); ++i) {
        // The fourth byte is forced to 0xFF whatever the file says, so a file with zero alpha
        // still loads as opaque.
        EXPECT_EQ(i % 4 == 3 ? 0xFF : px[i], buf[i]) << i;
    }
    std::free(buf);
}

TEST_F(FioTest, DataOffsetPlacesThePixels) {
    struct Case {
        uint32_t offset;
        size_t pixels_at;
    };
    // An offset of 138 leaves 84 filler bytes between headers and pixels. An offset of 40 would
    // point into the headers, so the pixels are then read from byte 54.
    for (Case c : {Case{138, 138}, Case{40, 54}, Case{54, 54}}) {
        Bytes px = Pattern(2, 2, 32);
        Form f{2, 2, 32};
        Bytes file = MakeBmp(f, {});
        file.resize(c.pixels_at, 0x55);
        Put32(file, 10, c.offset);
        file.insert(file.end(), px.begin(), px.end());
        std::string p = Put("off.bmp", file);
        unsigned char* buf = nullptr;
        ASSERT_EQ(0, LoadBMP(p.c_str(), &buf, 0)) << c.offset;
        // Indexes 4 and 14 are colour bytes, not alpha, so they come from the file and show a
        // wrong start.
        EXPECT_EQ(px[4], buf[4]) << c.offset;
        EXPECT_EQ(px[14], buf[14]) << c.offset;
        std::free(buf);
    }
}

TEST_F(FioTest, CallerBlockKeptOnlyWhenLargeEnough) {
    Bytes px = Pattern(4, 4, 32);
    std::string p = Put("c.bmp", MakeBmp({4, 4, 32}, px));
    // Sufficient: same block.
    auto* block = static_cast<unsigned char*>(std::malloc(64));
    unsigned char* buf = block;
    ASSERT_EQ(0, LoadBMP(p.c_str(), &buf, 64));
    EXPECT_EQ(block, buf);
    EXPECT_EQ(px[17], buf[17]);
    // Too small, and unknown capacity: replaced, still read in full.
    for (int capacity : {63, 0}) {
        // Clearing the block makes sure the byte checked below comes from this load and not from
        // the one before.
        std::memset(buf, 0, 64);
        ASSERT_EQ(0, LoadBMP(p.c_str(), &buf, capacity));
        EXPECT_EQ(px[61], buf[61]);
    }
    std::free(buf);
}

TEST_F(FioTest, BlockMadeHereHoldsTheStatedCapacity) {
    // The daemon hands every still buffer in with the still size as its capacity, also
    // when the buffer is still NULL: a later, larger picture must fit the block kept.
    std::string small = Put("small.bmp", MakeBmp({8, 6, 24}, Pattern(8, 6, 24)));
    Bytes big_px = Pattern(1280, 720, 32, 3);
    std::string big = Put("big.bmp", MakeBmp({1280, 720, 32}, big_px));
    unsigned char* buf = nullptr;
    // The picture needs only 8 * 6 * 4 = 192 bytes, but the block must get the stated 3686400. The
    // next load trusts that number and writes 1280 * 720 * 4 = 3686400 bytes into it.
    ASSERT_EQ(0, LoadBMP(small.c_str(), &buf, 3686400));
    unsigned char* first = buf;
    ASSERT_EQ(0, LoadBMP(big.c_str(), &buf, 3686400));
    EXPECT_EQ(first, buf);
    // The last colour byte and the last alpha byte show that the block was filled to its very end.
    EXPECT_EQ(big_px[3686400 - 2], buf[3686400 - 2]);
    EXPECT_EQ(0xFF, buf[3686400 - 1]);
    std::free(buf);
}

TEST_F(FioTest, RefusedFormatsLeaveThePointer) {
    Bytes px = Pattern(2, 2, 32);
    // These include depths of 8 and 16 bits and a file that starts with "BX" instead of "BM". The
    // pixel bytes are the same throughout, so only the header can cause the refusal.
    Form bad[] = {{2, 2, 8},        {2, 2, 16},    {2, 2, 32, 1, 1},
                  {2, 2, 32, 1, 3}, {2, 2, 32, 2}, {2, 2, 32, 1, 0, 40, 0, "BX"}};
    for (const Form& f : bad) {
        std::string p = Put("bad.bmp", MakeBmp(f, px));
        // A made-up address that belongs to no block. The load must neither free nor write it
        // before the format has been accepted.
        unsigned char* buf = reinterpret_cast<unsigned char*>(0x1234);
        std::string out = Console([&] { EXPECT_EQ(-1, LoadBMP(p.c_str(), &buf, 0)); });
        EXPECT_EQ(std::string(kSig) + " => Error : unknown BMP format\n", out);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(0x1234), buf);
    }
}

TEST_F(FioTest, ShortHeaderAndMissingFileAndNullPointer) {
    // 30 bytes are fewer than the 54 of the headers, and the error line gives the number that was
    // read.
    std::string p = Put("short.bmp", Bytes(30, 'B'));
    unsigned char* buf = nullptr;
    EXPECT_EQ(std::string(kSig) + " => Error : BMP Header Read(30)\n",
              Console([&] { EXPECT_EQ(-1, LoadBMP(p.c_str(), &buf, 0)); }));
    EXPECT_EQ(std::string(kSig) + " Open Error\n",
              Console([&] { EXPECT_EQ(-1, LoadBMP(Path("none").c_str(), &buf, 0)); }));
    EXPECT_EQ(std::string(kSig) + ", ppbuf pointer is NULL\n",
              Console([&] { EXPECT_EQ(-1, LoadBMP(p.c_str(), nullptr, 0)); }));
    EXPECT_EQ(nullptr, buf);
}

// Pixels cut short are no picture: the load fails before the block is touched.
TEST_F(FioTest, ShortPixelDataFailsTheLoad) {
    Bytes px = Pattern(4, 4, 32);
    // The header claims 64 pixel bytes and 20 are there, so the file ends at 54 + 20 = 74 of 54 +
    // 64 = 118. The count in the line is 0 although 20 bytes exist, unlike with a pipe, where it
    // tells how many arrived.
    px.resize(20);
    std::string p = Put("cut.bmp", MakeBmp({4, 4, 32}, px));
    const std::string want =
        std::string(kSig) + " => Error : BMP Data Read(0): cut short at byte 74 of 118\n";
    auto* kept = static_cast<unsigned char*>(std::malloc(64));
    std::memset(kept, 0x77, 64);
    unsigned char* buf = kept;
    // Cleared first, so that the EIO checked below can't be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(want, Console([&] { EXPECT_EQ(-1, LoadBMP(p.c_str(), &buf, 64)); }));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(kept, buf);
    EXPECT_TRUE(std::all_of(buf, buf + 64, [](unsigned char v) { return v == 0x77; }));
    std::free(buf);
    // Without a block of the caller's, a failed load must hand out none, so the pointer stays
    // null.
    buf = nullptr;
    EXPECT_EQ(want, Console([&] { EXPECT_EQ(-1, LoadBMP(p.c_str(), &buf, 0)); }));
    EXPECT_EQ(nullptr, buf);
    const vexa_imaging::ReadFailure& f = vexa_imaging::LastReadFailure();
    EXPECT_EQ(p, f.path);
    // The record holds 0 because no system call failed, while errno is EIO for the caller. This
    // difference separates a short file from a read error.
    EXPECT_EQ(0, f.error);
    EXPECT_EQ(74, f.at);
    EXPECT_EQ(118, f.claimed);
}

// Every read call of a load failed in turn (EIO, an early end): -1 with the cause, and no
// picture handed out; an interrupted call and calls that return parts still load it whole.
TEST_F(FioTest, EveryFailedReadFailsTheLoad) {
    // 40 x 40 at 24 bits: the headers, then 4800 pixel bytes in two calls (4096 and 704).
    const Bytes px = Pattern(40, 40, 24, 4);
    std::string p = Put("r.bmp", MakeBmp({40, 40, 24}, px));
    unsigned char* clean = nullptr;
    const std::string clean_out = Console([&] { ASSERT_EQ(0, LoadBMP(p.c_str(), &clean, 0)); });
    // 6400 is 40 * 40 * 4, the size of the block made by the clean load, so this second load
    // reuses it. The call numbers in the table below depend on the count of 3.
    ASSERT_EQ(3, ReadCallsOf([&] { Console([&] { LoadBMP(p.c_str(), &clean, 6400); }); }));
    const std::string sig = kSig;
    struct Case {
        ReadPlan plan;
        std::string line;   // the console line; empty: loads
        const char* cause;  // as LastReadFailure words it
    };
    // The file has 54 + 4800 = 4854 bytes. The third read starts after the first 4096 pixel bytes,
    // so an early end there is reported at 54 + 4096 = 4150.
    const Case cases[] = {
        {{ReadPlan::kError, 1}, sig + " => Error : BMP Header Read(0)\n", "Input/output error"},
        {{ReadPlan::kEnd, 1},
         sig + " => Error : BMP Header Read(0)\n",
         "cut short at byte 0 of 54"},
        {{ReadPlan::kError, 2},
         sig + " => Error : BMP Data Read(0): Input/output error\n",
         "Input/output error"},
        {{ReadPlan::kEnd, 2},
         sig + " => Error : BMP Data Read(0): cut short at byte 54 of 4854\n",
         "cut short at byte 54 of 4854"},
        {{ReadPlan::kError, 3},
         sig + " => Error : BMP Data Read(4096): Input/output error\n",
         "Input/output error"},
        {{ReadPlan::kEnd, 3},
         sig + " => Error : BMP Data Read(4096): cut short at byte 4150 of 4854\n",
         "cut short at byte 4150 of 4854"},
        {{ReadPlan::kInterrupt, 1}, "", ""},
        {{ReadPlan::kInterrupt, 2}, "", ""},
        {{ReadPlan::kInterrupt, 3}, "", ""},
        {{ReadPlan::kPart, 0, 7}, "", ""},
        {{ReadPlan::kPart, 0, 1}, "", ""},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.plan.kind) + " at " + std::to_string(c.plan.at);
        // Each plan runs once with a null pointer, where the load makes the block, and once with a
        // block that is large enough, where the caller keeps it.
        for (int capacity : {0, 6400}) {
            auto* kept = capacity ? static_cast<unsigned char*>(std::malloc(6400)) : nullptr;
            unsigned char* buf = kept;
            int rc = 0;
            errno = 0;
            std::string out;
            {
                // The faults last only for this inner block, so the checks after it run with
                // normal reads.
                FaultyReads faults(c.plan);
                out = Console([&] { rc = LoadBMP(p.c_str(), &buf, capacity); });
            }
            const int cause = errno;
            if (c.line.empty()) {
                EXPECT_EQ(0, rc) << what;
                EXPECT_EQ(clean_out, out) << what;
                ASSERT_NE(nullptr, buf) << what;
                EXPECT_TRUE(std::equal(clean, clean + 6400, buf)) << what;
            } else {
                EXPECT_EQ(-1, rc) << what;
                EXPECT_EQ(c.line, out) << what;
                EXPECT_EQ(EIO, cause) << what;
                // A block made by the load goes again; a kept one stays the caller's.
                EXPECT_EQ(kept, buf) << what << ", capacity " << capacity;
                EXPECT_EQ(p, vexa_imaging::LastReadFailure().path) << what;
                EXPECT_EQ(c.cause, vexa_imaging::ReadFailureCause(vexa_imaging::LastReadFailure()))
                    << what;
            }
            // Fits every outcome: a block made by the load, the caller's own, or null, which free
            // ignores.
            std::free(buf);
        }
    }
    std::free(clean);
}

// A pipe named by path: its reads come in parts and end at its end; it cannot seek, so a
// data offset beyond the headers cannot be reached.
TEST_F(FioTest, PipeReadsAndSeeks) {
    auto through_pipe = [&](const Bytes& file, unsigned char** buf, std::string* out) {
        int fds[2];
        EXPECT_EQ(0, ::pipe(fds));
        // The whole picture is written before anyone reads, so it must fit the pipe's own buffer
        // or this call would block. The pictures here stay below 1 KiB.
        EXPECT_EQ(ssize_t(file.size()), ::write(fds[1], file.data(), file.size()));
        ::close(fds[1]);
        // The write end is closed by now, so the reader meets an end instead of waiting for more.
        // The read end stays open until the load is done, as this path leads to the pipe through
        // it.
        const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
        int rc = 0;
        *out = Console([&] { rc = LoadBMP(path.c_str(), buf, 0); });
        ::close(fds[0]);
        return rc;
    };
    const Bytes px = Pattern(16, 8, 32, 2);
    unsigned char* buf = nullptr;
    std::string out;
    ASSERT_EQ(0, through_pipe(MakeBmp({16, 8, 32}, px), &buf, &out));
    for (size_t i = 0; i < px.size(); ++i) ASSERT_EQ(i % 4 == 3 ? 0xFF : px[i], buf[i]) << i;
    std::free(buf);
    buf = nullptr;
    Bytes cut = MakeBmp({16, 8, 32}, px);
    // 54 + 16 * 8 * 4 = 566 bytes become 466, of which 466 - 54 = 412 are pixels. These are read
    // before the end is met, and the count in the line says so.
    cut.resize(cut.size() - 100);
    EXPECT_EQ(-1, through_pipe(cut, &buf, &out));
    EXPECT_EQ(std::string(kSig) + " => Error : BMP Data Read(412): cut short at byte 466 of 566\n",
              out);
    EXPECT_EQ(nullptr, buf);
    Form offset{16, 8, 32};
    // Reaching byte 138 needs a seek past the headers, which a pipe answers with ESPIPE. The line
    // shows that cause rather than a short file.
    offset.data_offset = 138;
    EXPECT_EQ(-1, through_pipe(MakeBmp(offset, px), &buf, &out));
    EXPECT_EQ(std::string(kSig) + " => Error : BMP Data Read(0): " + std::strerror(ESPIPE) + "\n",
              out);
    EXPECT_EQ(nullptr, buf);
}

TEST_F(FioTest, SizesFromTheFileAreCheckedBeforeAllocating) {
    struct Case {
        int32_t width, height;
        uint16_t bpp;
        int want;
    };
    // 1280 x 720 is accepted in both row orders, and one more column is refused even without a
    // stated capacity. 65536 * 65536 * 4 is 2^34, which would wrap to 0 in 32 bits. A height of
    // INT32_MIN has no positive counterpart in 32 bits.
    const Case cases[] = {
        {0, 4, 32, -1},          {-4, 4, 32, -1},        {4, 0, 32, -1},
        {0x7FFFFFFF, 2, 24, -1}, {65536, 65536, 32, -1}, {1281, 720, 32, -1},
        {1280, 720, 32, 0},      {1280, -720, 24, 0},    {2, INT32_MIN, 24, -1},
    };
    for (const Case& c : cases) {
        // A picture that loads has its pixels; the others are refused before a read.
        const size_t px = c.want == 0 ? Stride(c.width, c.bpp) * size_t(std::abs(c.height)) : 64;
        std::string p = Put("big.bmp", MakeBmp({c.width, c.height, c.bpp}, Bytes(px, 9)));
        unsigned char* buf = nullptr;
        std::string out = Console([&] { EXPECT_EQ(c.want, LoadBMP(p.c_str(), &buf, 0)); });
        if (c.want != 0) {
            EXPECT_EQ(nullptr, buf) << c.width << "x" << c.height;
            EXPECT_NE(std::string::npos, out.find("Error")) << out;
        }
        std::free(buf);
    }
}

// Sides near 2^31: the still's byte count (width x height x 4) does not fit 64 bits. Such a
// header is refused before the caller's block is touched; the kept block is not written.
TEST_F(FioTest, SidesNearTwoToTheThirtyFirstAreRefusedBeforeTheBlock) {
    struct Case {
        int32_t width, height;
        uint16_t bpp;
    };
    const Case cases[] = {
        {0x7FFFFFFF, INT32_MIN, 32}, {0x7FFFFFFF, 0x7FFFFFFF, 24}, {0x7FFFFFFF, INT32_MIN, 24}};
    for (const Case& c : cases) {
        std::string p = Put("wide.bmp", MakeBmp({c.width, c.height, c.bpp}, Bytes(16, 9)));
        // The block is as large as the capacity passed below. Its fill pattern shows any write
        // made before the size was refused.
        Bytes before(64, 0x5A);
        auto* block = static_cast<unsigned char*>(std::malloc(before.size()));
        std::memcpy(block, before.data(), before.size());
        unsigned char* buf = block;
        std::string out = Console([&] { EXPECT_EQ(-1, LoadBMP(p.c_str(), &buf, 64)); });
        EXPECT_EQ(block, buf) << c.width << "x" << c.height;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), buf)) << c.width << "x" << c.height;
        char want[160];
        // The line prints both sides as the signed values in the header, not as a wrapped product.
        std::snprintf(want, sizeof want, "%s => Error : BMP size %dx%d\n", kSig, c.width, c.height);
        EXPECT_EQ(want, out);
        std::free(buf);
    }
}

TEST_F(FioTest, SaveBMPFileHeaderAndRows) {
    const unsigned w = 3;
    Bytes px = Pattern(w, 480, 32);
    std::string p = Path("s.bmp");
    // The height parameter is unsigned, so -480 arrives wrapped and must be stored with the same
    // bits. The byte counts have to use 480 rows, not the wrapped number.
    ASSERT_EQ(0, SaveBMPFile(p.c_str(), w, static_cast<unsigned>(-480), px.data()));
    Bytes f = ReadFile(p);
    ASSERT_EQ(54 + px.size(), f.size());
    Bytes head(f.begin(), f.begin() + 54);
    Bytes want(54, 0);
    want[0] = 'B', want[1] = 'M';
    // 54 + 4 * 3 * 480 = 5814. The comparison covers the whole header, so the fields not set here
    // must be zero, including the pixel byte count at offset 34, which CreateBMP does fill in.
    Put32(want, 2, 54 + 4 * w * 480);
    Put32(want, 10, 54);
    Put32(want, 14, 40);
    Put32(want, 18, w);
    Put32(want, 22, uint32_t(-480));
    Put16(want, 26, 1);
    Put16(want, 28, 32);
    EXPECT_EQ(want, head);
    EXPECT_TRUE(std::equal(px.begin(), px.end(), f.begin() + 54));
}

TEST_F(FioTest, FullDiskIsAFailure) {
    Bytes px = Pattern(64, 64, 32);
    // The device opens but refuses writes, so already the 54 header bytes fail, with 0 of them
    // written.
    EXPECT_EQ("===> File Write1 Error [/dev/full]-0/54 \n",
              Console([&] { EXPECT_EQ(-1, SaveBMPFile("/dev/full", 64, 64, px.data())); }));
    std::string p = Path("full.bmp");
    // The headers fit into 1000 bytes but the pixels do not: 64 * 64 * 4 = 16384 for the BMP and
    // raw files, 4096 for the Y plane alone. The failure thus comes in the middle of a file.
    WithFileLimit(1000, [&] {
        EXPECT_EQ(-1, SaveBMPFile(p.c_str(), 64, 64, px.data()));
        EXPECT_EQ(-1, SaveRAWFile(p.c_str(), px.data(), unsigned(px.size())));
        EXPECT_EQ(-1, SaveNV12File(p.c_str(), 64, 64, Bytes(65536 * 2).data()));
        EXPECT_EQ(-1, SaveNV12toBMPFile(p.c_str(), 64, 64, Bytes(65536 * 2).data()));
    });
    EXPECT_EQ("===> Save File[/no/such/dir/x.bmp] Open Failed!\n",
              Console([&] { EXPECT_EQ(-1, SaveBMPFile("/no/such/dir/x.bmp", 1, 1, px.data())); }));
}

TEST_F(FioTest, SaveRAWFileWritesTheBytes) {
    std::string p = Path("raw");
    // A null pointer is fine with size 0: the call succeeds and leaves an empty file.
    ASSERT_EQ(0, SaveRAWFile(p.c_str(), nullptr, 0));
    EXPECT_TRUE(ReadFile(p).empty());
    Bytes data = Pattern(3000, 3, 8);
    ASSERT_EQ(0, SaveRAWFile(p.c_str(), data.data(), unsigned(data.size())));
    EXPECT_EQ(data, ReadFile(p));
}

TEST_F(FioTest, SaveNV12FileLayout) {
    // Width 5 (aligned 6), height 3: Y 6 x 3, chroma 6 x 2 from the 64 KiB boundary.
    Bytes nv12(65536 + 64, 0);
    for (int i = 0; i < 18; ++i) nv12[i] = static_cast<unsigned char>(i + 1);
    for (int i = 0; i < 12; ++i) nv12[65536 + i] = static_cast<unsigned char>(100 + i);
    std::string p = Path("n.bmp");
    std::string out = Console([&] { ASSERT_EQ(0, SaveNV12File(p.c_str(), 5, 3, nv12.data())); });
    Bytes f = ReadFile(p);
    // 18 Y bytes and 12 chroma bytes follow the headers directly. The gap up to the 64 KiB
    // boundary is not copied, so chroma starts at 54 + 18 = 72.
    ASSERT_EQ(54u + 30u, f.size());
    EXPECT_EQ(84u, Get32(f, 2));
    EXPECT_EQ(54u, Get32(f, 10));
    // The header keeps the real width 5, although each stored row has the aligned 6 bytes.
    EXPECT_EQ(5u, Get32(f, 18));
    EXPECT_EQ(3u, Get32(f, 22));
    EXPECT_EQ(12u, Get16(f, 28));
    EXPECT_EQ(0, std::memcmp(&f[30], "YV12", 4));
    EXPECT_EQ(30u, Get32(f, 34));
    EXPECT_EQ(1, f[54]);
    EXPECT_EQ(18, f[71]);
    EXPECT_EQ(100, f[72]);
    EXPECT_EQ(111, f[83]);
    EXPECT_EQ(
        "===> File Write3 Done [" + p + "]-18/18 \n===> File Write4 Done [" + p + "]-12/12 \n",
        out);
}

TEST_F(FioTest, SnapshotIsTopDownOpaqueAndConverted) {
    // 4 x 2 NV12 picture: the chroma plane sits at the 64 KiB boundary.
    const unsigned w = 4, h = 2;
    Bytes nv12(65536 + 8, 0);
    const unsigned char luma[8] = {16, 235, 100, 200, 50, 60, 70, 80};
    std::memcpy(nv12.data(), luma, 8);
    const unsigned char chroma[4] = {128, 128, 200, 60};  // Cb Cr for two 2 x 2 blocks
    std::memcpy(nv12.data() + 65536, chroma, 4);
    std::string p = Path("snap.bmp");
    ASSERT_EQ(0, SaveNV12toBMPFile(p.c_str(), w, h, nv12.data()));
    Bytes f = ReadFile(p);
    ASSERT_EQ(54u + 32u, f.size());
    EXPECT_EQ(uint32_t(-2), Get32(f, 22));
    Bytes want(32);
    // The expected pixels come from the converter itself, called with the same negative height.
    // This test therefore checks what the snapshot adds, its header and the alpha bytes, and only
    // the single values below check the colours.
    YV12toRGB(want.data(), w, -long(h), 32, nv12.data(), nv12.data() + 65536, 0);
    for (size_t i = 3; i < want.size(); i += 4) want[i] = 0xFF;
    EXPECT_EQ(want, Bytes(f.begin() + 54, f.end()));
    EXPECT_EQ(0, f[54]);     // luma 16, neutral chroma: black
    EXPECT_EQ(254, f[58]);   // luma 235: 254
    EXPECT_EQ(0xFF, f[57]);  // opaque
}

TEST_F(FioTest, SnapshotFilesArePinned) {
    // Whole files of noise frames (the chroma plane at the Y size rounded up to 64 KiB),
    // odd and even sizes up to the camera's largest in use, and rows longer than the
    // snapshot's strip of rows.
    struct Case {
        unsigned width, height;
        uint64_t hash;
    };
    const Case cases[] = {
        {1, 1, 0x11fce489ac41dd1bull},       {4, 2, 0x90cd43d1af7dc51dull},
        {5, 3, 0xa03c8d0f5481854bull},       {33, 17, 0xc9de214eb772317full},
        {641, 361, 0xa88b714fe74b20c0ull},   {640, 480, 0x13e86d6b514ad83full},
        {1920, 1080, 0xe63285734fb9b53eull}, {1280, 720, 0x40c13d8bfa0bfd33ull},
        {70001, 3, 0xec8c1e478ac32d5dull},
    };
    for (const Case& c : cases) {
        // Chroma rows have an even length, so a width of 5 gives 6 bytes per row, and an odd
        // height rounds up to one more chroma row.
        const size_t W = (c.width + 1) & ~1u;
        // Example: 1920 * 1080 = 2073600 is rounded up to 32 * 65536 = 2097152, where the chroma
        // plane starts.
        const size_t chroma_at = (size_t(c.width) * c.height + 0xFFFF) & ~size_t{0xFFFF};
        Bytes nv12 = Noise(chroma_at + W * ((c.height + 1) / 2), c.width * 3 + c.height);
        std::string p = Path("pinned.bmp");
        std::string out = Console(
            [&] { EXPECT_EQ(0, SaveNV12toBMPFile(p.c_str(), c.width, c.height, nv12.data())); });
        EXPECT_EQ("Call YV12toRGB\nCall SaveBMPFile\n", out);
        Bytes f = ReadFile(p);
        EXPECT_EQ(54 + 4 * size_t(c.width) * c.height, f.size());
        // The hash covers headers and pixels, so any changed byte shows, but not where. The size
        // check above tells a wrong length from wrong content.
        EXPECT_EQ(c.hash, Fnv1a(f)) << c.width << "x" << c.height;
    }
}

}  // namespace
