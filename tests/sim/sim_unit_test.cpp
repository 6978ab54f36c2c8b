// The simulator's building blocks: settings, the test picture, the physical arena.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/physmem.h"
#include "sim/png.h"
#include "sim/settings.h"
#include "sim/testpicture.h"
#include "sim_fixture.h"

using namespace vexa::sim;

namespace {

// A number is taken only if the entire text, less surrounding blanks, is one value that fits 32
// bits. 0xFFFFFFFF is the largest; 0x100000000 needs a 33rd bit and is refused rather than wrapped
// to 0.
TEST(Settings, NumbersParseWholeOrNotAtAll) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0x80000000", true, 0x80000000u},
        {"4096", true, 4096},
        {" 12 ", true, 12},
        {"0xFFFFFFFF", true, 0xFFFFFFFFu},
        {"0x100000000", false, 0},
        {"-1", false, 0},
        {"12abc", false, 0},
        {"", false, 0},
        {"0x", false, 0},
    };
    for (const Case& c : cases) {
        auto v = parse_u32(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        // A wrong refusal is already reported above; reading the value of an empty optional would
        // be undefined.
        if (c.ok && v) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
}

// A rule is a request name, then optionally @index, :errno and *count. Rules that cannot be read
// do not spoil the others: they are left out and handed back, joined by commas, for the caller's
// message.
TEST(Settings, FaultListsNameRequestIndexErrnoAndCount) {
    std::string bad;
    auto faults =
        parse_faults("S_PARM:EAGAIN, PADDR_CB@2:EIO,DQBUF:EINTR*2,BOGUS,QBUF:99999,MMAP", &bad);
    // Six rules went in and four stay: BOGUS is no request, and 99999 is no errno that the parser
    // takes.
    ASSERT_EQ(faults.size(), 4u);
    EXPECT_EQ(bad, "BOGUS,QBUF:99999");
    // take_fault returns the errno to fail with, or 0 for no fault, and uses up counts in the list
    // itself, so the order of these calls matters.
    EXPECT_EQ(take_fault(faults, Request::S_PARM), EAGAIN);
    EXPECT_EQ(take_fault(faults, Request::S_PARM), EAGAIN);  // no count: always
    // An indexed rule fires for its own index only: @2 leaves 1 alone.
    EXPECT_EQ(take_fault(faults, Request::PADDR_CB, 1), 0);
    EXPECT_EQ(take_fault(faults, Request::PADDR_CB, 2), EIO);
    EXPECT_EQ(take_fault(faults, Request::DQBUF), EINTR);
    EXPECT_EQ(take_fault(faults, Request::DQBUF), EINTR);
    // The count of 2 was used up by the two calls before.
    EXPECT_EQ(take_fault(faults, Request::DQBUF), 0);
    // A bare name gives EIO, and without an index the rule matches whichever one is asked for,
    // here 3.
    EXPECT_EQ(take_fault(faults, Request::MMAP, 3), EIO);
    EXPECT_EQ(take_fault(faults, Request::QBUF), 0);
}

TEST(Png, AFileCutShortIsRefusedWithWhereItEnds) {
    const std::string root = std::getenv("VEXA_ROOT");
    Picture pic;
    pic.width = 40;
    pic.height = 30;
    pic.channels = 4;
    pic.pixels.resize(size_t(40) * 30 * 4);
    // The pattern repeats after 251 bytes while a row is 160, so each row starts differently (row
    // 0 with 0, row 1 with 5920 % 251 = 147) and shifted or swapped rows would show in the final
    // comparison.
    for (size_t i = 0; i < pic.pixels.size(); ++i) pic.pixels[i] = uint8_t(i * 37 % 251);
    std::vector<uint8_t> scratch;
    std::string error;
    const std::string whole = root + "/whole.png";
    ASSERT_TRUE(write_png(whole, pic, &scratch, &error)) << error;
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With more than 100 bytes, the cut at half falls at byte 50 or later, beyond the 8-byte
    // signature and the 25-byte header chunk, so it tests a different place from the cuts at 5 and
    // 20.
    ASSERT_GT(bytes.size(), 100u);
    // A short file counts as cut short only while its bytes agree with the signature; one that
    // already differs is no PNG, however short it is.
    const struct {
        std::string data, cause;
    } cases[] = {
        {bytes.substr(0, 5), "cut short at byte 5"},    // inside the signature
        {bytes.substr(0, 20), "cut short at byte 20"},  // inside the header chunk
        {bytes.substr(0, bytes.size() / 2),
         "cut short at byte " + std::to_string(bytes.size() / 2)},
        {bytes.substr(0, bytes.size() - 1),
         "cut short at byte " + std::to_string(bytes.size() - 1)},  // the end chunk's last byte
        {"", "is empty"},
        {"\x89PNx", "not a PNG file"},
        {std::string("\x8f\x13\xa7\x02\xe4\x5b\xc9", 7), "not a PNG file"},
    };
    const std::string cut = root + "/cut.png";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        // The temporary stream is flushed and closed at the end of this statement, so read_png
        // finds all the bytes. Truncation matters as well, since some cases are shorter than the
        // one before.
        std::ofstream(cut, std::ios::binary | std::ios::trunc) << c.data;
        Picture got;
        EXPECT_FALSE(read_png(cut, &got, &error));
        EXPECT_EQ(error, cut + ": " + c.cause);
    }
    // The uncut file must still read back unchanged, which shows that the refusals came from the
    // cuts and not from the writer.
    Picture got;
    ASSERT_TRUE(read_png(whole, &got, &error)) << error;
    EXPECT_EQ(got.width, 40u);
    EXPECT_EQ(got.height, 30u);
    EXPECT_EQ(got.pixels, pic.pixels);
}

TEST(TestPicture, StampNamesCameraAndFrameAtEverySize) {
    struct Size {
        int w, h;
    } sizes[] = {{1920, 1080}, {640, 480}, {64, 16}, {2560, 1920}, {720, 576}};
    for (const Size& s : sizes) {
        std::vector<uint8_t> pic(nv12_picture_size(s.w, s.h));
        for (int camera = 0; camera < 2; ++camera) {
            // The number differs for each camera and size: at width 1920 it is 76485 for camera 0
            // and 151050 for camera 1. Both cameras draw into the same buffer, so a stamp left
            // over from the first would be noticed.
            const uint32_t frame = 0x12345u * (camera + 1) + s.w;
            draw_test_nv12(pic.data(), pic.data() + nv12_cbcr_offset(s.w, s.h), s.w, s.h, camera,
                           frame);
            FrameStamp st;
            ASSERT_TRUE(read_stamp(pic.data(), s.w, s.h, 1, &st)) << s.w << "x" << s.h;
            EXPECT_EQ(st.camera, camera);
            EXPECT_EQ(st.frame, frame);
            const uint8_t* cbcr = pic.data() + nv12_cbcr_offset(s.w, s.h);
            EXPECT_EQ(cbcr[0], kTestCb[camera]);
            // The interleaved plane holds w * (h / 2) bytes, Cb at even and Cr at odd offsets, so
            // its last byte is a Cr: offset 511 at 64x16.
            EXPECT_EQ(cbcr[s.w * (s.h / 2) - 1], kTestCr[camera]);
        }
    }
}

TEST(TestPicture, DamagedOrForeignPicturesCarryNoStamp) {
    // Flat grey must not be taken for a stamp with some arbitrary number.
    std::vector<uint8_t> pic(nv12_picture_size(640, 480), 128);
    FrameStamp st;
    EXPECT_FALSE(read_stamp(pic.data(), 640, 480, 1, &st));
    draw_test_nv12(pic.data(), pic.data() + nv12_cbcr_offset(640, 480), 640, 480, 1, 77);
    EXPECT_TRUE(read_stamp(pic.data(), 640, 480, 1, &st));
    // Overwrites columns 300 to 309 of row 8. The reader has to reject the stamp as a whole, as a
    // wrong frame number would be worse than none.
    std::memset(pic.data() + 8 * 640 + 30 * 10, 235, 10);  // one frame-number bit flipped
    EXPECT_FALSE(read_stamp(pic.data(), 640, 480, 1, &st));
    EXPECT_FALSE(read_stamp(pic.data(), 32, 480, 1, &st));  // too narrow for a stamp

    std::vector<uint8_t> rgb(size_t(640) * 480 * 4);
    draw_test_rgb32(rgb.data(), 640, 480, 1, 9);
    // The fourth argument is the bytes per pixel: 4 for this packed picture, 1 for the luma plane
    // above.
    ASSERT_TRUE(read_stamp(rgb.data(), 640, 480, 4, &st));
    EXPECT_EQ(st.camera, 1);
    EXPECT_EQ(st.frame, 9u);
}

TEST(TestPicture, PlanarFramesInterleaveIntoNv12) {
    // 4x2: Y 8 bytes, Cb 2 bytes, Cr 2 bytes.
    const uint8_t yuv[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 20, 21};
    uint8_t y[8], cbcr[4];
    // The Cb pair 10, 11 and the Cr pair 20, 21 are woven together into 10, 20, 11, 21; luma is
    // copied as it is.
    raw_to_nv12(RawKind::Yuv420, yuv, 4, 2, y, cbcr);
    EXPECT_EQ(std::vector<uint8_t>(y, y + 8), std::vector<uint8_t>(yuv, yuv + 8));
    EXPECT_EQ(std::vector<uint8_t>(cbcr, cbcr + 4), (std::vector<uint8_t>{10, 20, 11, 21}));
    // Read as NV12, the same bytes count as interleaved already, so the chroma keeps its order.
    raw_to_nv12(RawKind::Nv12, yuv, 4, 2, y, cbcr);
    EXPECT_EQ(std::vector<uint8_t>(cbcr, cbcr + 4), (std::vector<uint8_t>{10, 11, 20, 21}));
}

// Runs each arena test at several base addresses, with a 16 MiB arena in a file of its own per
// base.
class Arena : public ::testing::TestWithParam<PhysAddr> {
protected:
    void SetUp() override {
        file_ = std::string(::getenv("VEXA_ROOT")) + "/arena-" + std::to_string(GetParam());
        std::string error;
        arena_ = PhysArena::open(file_, GetParam(), 0x01000000, &error);
        ASSERT_TRUE(arena_) << error;
    }
    void TearDown() override {
        // The arena is let go first, then its file is removed, so the next test at this base
        // starts with an empty table and a violation count of zero.
        arena_.reset();
        ::unlink(file_.c_str());
    }
    std::string file_;
    std::unique_ptr<PhysArena> arena_;
};

TEST_P(Arena, AllocationsAreDisjointPagesInsideThe32BitArena) {
    const PhysAddr base = GetParam();
    // 3110400 bytes are 759.375 pages, so the allocation takes 760 pages, or 3112960 bytes.
    PhysAddr a = arena_->allocate(3110400, "a");
    PhysAddr b = arena_->allocate(100, "b", 0x10000);
    PhysAddr c = arena_->allocate(4096, "c");
    for (PhysAddr p : {a, b, c}) {
        EXPECT_NE(p, 0u);
        EXPECT_EQ(p % PhysArena::kPage, 0u);
        // The start of the arena holds its own table and is not handed out.
        EXPECT_GE(p, base + PhysArena::kReserved);
    }
    EXPECT_EQ(b % 0x10000, 0u);
    struct Range {
        PhysAddr at;
        uint32_t size;
    } ranges[] = {{a, 3112960}, {b, 4096}, {c, 4096}};  // sizes rounded up to pages
    for (const Range& x : ranges)
        for (const Range& y : ranges)
            if (x.at < y.at) {
                // An allocation may touch the next one but not run into it, counted with its size
                // rounded up to pages.
                EXPECT_LE(x.at + x.size, y.at);
            }
    // The request equals the entire arena, which cannot fit beside the table. Failure is address
    // 0, which is why 0 is not usable as a real address.
    EXPECT_EQ(arena_->allocate(0x01000000, "too big"), 0u);
    EXPECT_TRUE(arena_->release(b));
    // A second release finds no entry and says so, leaving the table as it was.
    EXPECT_FALSE(arena_->release(b));
    EXPECT_EQ(arena_->allocate(50, "reuse", 0x10000), b);  // the hole is used again
    auto live = arena_->allocations();
    // Left are "a", "c" and "reuse"; neither the failed request nor the released block keeps an
    // entry.
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[0].owner, "a");
    EXPECT_EQ(live[0].pid, ::getpid());
}

TEST_P(Arena, TranslationOutsideOneAllocationIsEfaultAndCounted) {
    PhysAddr a = arena_->allocate(8192, "a");
    PhysAddr b = arena_->allocate(8192, "b");
    // The two must be neighbours, or the first bad range below would run into free memory instead
    // of a live allocation.
    ASSERT_EQ(b, a + 8192);
    EXPECT_NE(arena_->translate(a, 8192, "test"), nullptr);
    EXPECT_NE(arena_->translate(a + 8191, 1, "test"), nullptr);
    EXPECT_EQ(arena_->violations(), 0u);
    // A range must lie within a single allocation: the first one covers half of a and half of b,
    // both live, and is still refused. In the last, 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a
    // plain comparison of end addresses would be fooled.
    struct Bad {
        PhysAddr phys;
        uint32_t length;
    } bad[] = {
        {a + 4096, 8192},  // runs into the next allocation
        {GetParam(), 16},  // the arena's own table
        {0, 1},            // null
        {b + 8192, 1},     // free memory
        {0xFFFFFFFFu, 2},  // wraps
    };
    for (const Bad& x : bad) {
        // Cleared so that the EFAULT checked below can only come from this call.
        errno = 0;
        EXPECT_EQ(arena_->translate(x.phys, x.length, "test"), nullptr) << std::hex << x.phys;
        EXPECT_EQ(errno, EFAULT);
    }
    EXPECT_EQ(arena_->violations(), 5u);
    arena_->release(a);
    // The address was good before the release; now it is refused and counted as the sixth
    // violation.
    EXPECT_EQ(arena_->translate(a, 1, "test"), nullptr);
    EXPECT_EQ(arena_->violations(), 6u);
}

// translate_if_live gives the same pointer as translate while the range is live, but answers a
// dead or overlong range with null alone, for readers that may still hold the address of a freed
// frame.
TEST_P(Arena, ScanningOutFreedMemoryIsNoViolation) {
    PhysAddr a = arena_->allocate(8192, "frame");
    EXPECT_EQ(arena_->translate_if_live(a, 8192), arena_->translate(a, 8192, "test"));
    EXPECT_EQ(arena_->translate_if_live(a + 4096, 8192), nullptr);
    arena_->release(a);
    EXPECT_EQ(arena_->translate_if_live(a, 8192), nullptr);
    EXPECT_EQ(arena_->violations(), 0u);
}

TEST_P(Arena, MappingAndPhysicalAddressShowTheSameBytes) {
    PhysAddr a = arena_->allocate(65536, "pic");
    int err = 0;
    auto* mapped = static_cast<uint8_t*>(arena_->map(a, 65536, PROT_READ | PROT_WRITE, &err));
    ASSERT_NE(mapped, MAP_FAILED) << err;
    // Marks the 16 pages with 1 to 16, so a page mapped at the wrong offset would differ in the
    // comparison.
    for (int i = 0; i < 65536; i += 4096) mapped[i] = uint8_t(i / 4096 + 1);
    uint8_t* phys = arena_->translate(a, 65536, "test");
    ASSERT_NE(phys, nullptr);
    EXPECT_EQ(std::memcmp(phys, mapped, 65536), 0);
    // This range ends one page beyond the allocation, hence EFAULT. The next lies inside it but
    // does not start on a page, which is EINVAL.
    EXPECT_EQ(arena_->map(a + 4096, 65536, PROT_READ, &err), MAP_FAILED);
    EXPECT_EQ(err, EFAULT);
    EXPECT_EQ(arena_->map(a + 1, 4096, PROT_READ, &err), MAP_FAILED);
    EXPECT_EQ(err, EINVAL);
    ::munmap(mapped, 65536);
}

TEST_P(Arena, AnotherProcessSharesTableAndBytes) {
    PhysAddr a = arena_->allocate(4096, "parent");
    // The 12 bytes include the terminating zero, as do the 11 of "from child".
    std::memcpy(arena_->translate(a, 4096, "test"), "from parent", 12);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    // The child opens the arena by its file, as an unrelated program would, and leaves through
    // _exit so that it does not run the parent's test teardown, which would remove the file.
    if (pid == 0) {
        std::string error;
        auto child = PhysArena::open(file_, 0x1000, 0x100000, &error);  // the file's layout wins
        int rc = 1;
        // The base asked for was 0x1000; getting the parameter's base shows that an existing file
        // keeps its own layout.
        if (child && child->base() == GetParam()) {
            const uint8_t* p = child->translate(a, 12, "child");
            PhysAddr mine = child->allocate(4096, "player picture");
            if (p && std::memcmp(p, "from parent", 12) == 0 && mine) {
                std::memcpy(child->translate(mine, 4096, "child"), "from child", 11);
                (void)!::write(fds[1], &mine, sizeof mine);
                rc = 0;
            }
        }
        ::_exit(rc);
    }
    ::close(fds[1]);
    PhysAddr theirs = 0;
    // The parent's write end is closed by now, so a child that fails before writing gives a read
    // of 0 bytes and a failed assertion, not a hang.
    ASSERT_EQ(::read(fds[0], &theirs, sizeof theirs), ssize_t(sizeof theirs));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's allocation is in the shared table while its process lived...
    EXPECT_EQ(arena_->allocations().size(), 2u);
    // The child has ended and been waited for, yet its entry and bytes remain until the arena is
    // opened again.
    EXPECT_EQ(std::memcmp(arena_->translate(theirs, 11, "test"), "from child", 11), 0);
    // ...and a process that opens the arena after its end takes it back.
    std::string error;
    auto again = PhysArena::open(file_, GetParam(), 0x01000000, &error);
    ASSERT_TRUE(again);
    // Counted through the older handle: both see one table, and the parent's entry stays because
    // its process still runs.
    EXPECT_EQ(arena_->allocations().size(), 1u);
    EXPECT_EQ(arena_->violations(), 0u);
}

// The last base puts the arena's end at exactly 2^32, where a 32-bit end address wraps to 0.
INSTANTIATE_TEST_SUITE_P(Bases, Arena, ::testing::Values(0x40000000u, 0x80000000u, 0xFF000000u),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores;
                             // "Base40000000" and its terminating zero need 13 of the 16 bytes.
                             char name[16];
                             std::snprintf(name, sizeof name, "Base%08X", info.param);
                             return std::string(name);
                         });

TEST(ArenaLayout, RefusesAddressesBeyond32Bits) {
    std::string file = std::string(::getenv("VEXA_ROOT")) + "/bad-arena", error;
    // Refused in turn: an end past 2^32 (0xFF000000 + 0x02000000 = 0x101000000), a base of 0,
    // which would make the failure value an address, and a base half a page off.
    EXPECT_FALSE(PhysArena::open(file, 0xFF000000u, 0x02000000, &error));
    EXPECT_FALSE(PhysArena::open(file, 0, 0x01000000, &error));
    EXPECT_FALSE(PhysArena::open(file, 0x40000800u, 0x01000000, &error));
}

TEST(ArenaLayout, AFileCutShortOrOfAnotherKindIsRefusedWithWhy) {
    const std::string root = std::getenv("VEXA_ROOT");
    const std::string sound = root + "/sound-arena", file = root + "/odd-arena";
    std::string error;
    // The handle is dropped at once; what stays is a file of the full arena size, from which the
    // damaged ones are cut.
    ASSERT_TRUE(PhysArena::open(sound, 0x40000000u, 0x100000, &error)) << error;
    std::ifstream in(sound, std::ios::binary);
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(table.size(), 0x100000u);
    // As long as the bytes agree with the arena's mark, a short file is reported as cut short,
    // with its length; once they differ it is another kind of file, even at full size.
    const struct {
        std::string data, why;
    } cases[] = {
        {table.substr(0, 10), "cut short at byte 10"},  // inside the table
        {table.substr(0, 4), "cut short at byte 4"},    // inside its mark
        {table.substr(0, 4096), "cut short at byte 4096"},
        {table.substr(0, 0x80000), "cut short at byte 524288"},  // the table whole, half the memory
        {std::string(100, 'x'), "not an arena file"},
        {std::string(0x100000, '\0'), "not an arena file"},
        {"VXPHYx", "not an arena file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.data;
        // Base and size are those of the sound file, so only the contents can be the cause of a
        // refusal.
        EXPECT_FALSE(PhysArena::open(file, 0x40000000u, 0x100000, &error));
        EXPECT_EQ(error, file + ": " + c.why);
    }
}

TEST(PhysmemTool, ReportsTheBoardArenaOfTheRootAndChecksIt) {
    const std::string tool = std::string(VEXA_BIN_DIR) + "/vexa-physmem";
    auto run = [&](const char* args, std::string* out) {
        FILE* p = ::popen((tool + " " + args).c_str(), "r");
        char buf[256];
        out->clear();
        while (p && std::fgets(buf, sizeof buf, p)) *out += buf;
        // pclose returns a wait status, from which the exit code is taken. If the tool could not
        // be started, -1 matches none of the expected codes.
        return p ? WEXITSTATUS(::pclose(p)) : -1;
    };
    std::string out;
    // Nothing has used the board arena under this root yet, and that is no failure. This check has
    // to come before the first call of board() below.
    EXPECT_EQ(run("--check", &out), 0);
    EXPECT_NE(out.find("no arena"), std::string::npos) << out;

    PhysArena& board = PhysArena::board();
    PhysAddr a = board.allocate(4096, "tool test");
    ASSERT_NE(a, 0u);
    EXPECT_EQ(run("--check", &out), 0) << out;
    EXPECT_NE(out.find("violations 0"), std::string::npos) << out;
    EXPECT_NE(out.find("tool test"), std::string::npos) << out;
    // One byte past the allocation: a deliberate violation, which the tool, a separate process,
    // must find in the shared file.
    EXPECT_EQ(board.translate(a + 4096, 1, "tool test"), nullptr);
    EXPECT_EQ(run("--check", &out), 1);
    EXPECT_NE(out.find("violations 1"), std::string::npos) << out;
    // Without --check the tool only reports, so the same violation no longer changes the exit
    // status.
    EXPECT_EQ(run("", &out), 0);
    EXPECT_EQ(run("--bogus", &out), 2);
    board.release(a);
}

TEST(PhysmemTool, AnArenaThatCannotBeLookedAtIsNotNoArena) {
    // A root that is a file: the arena's folder cannot be looked into.
    const std::string root = std::string(std::getenv("VEXA_ROOT")) + "/a-file";
    // Looking below a plain file fails with ENOTDIR, not ENOENT. The tool must keep the two apart:
    // a missing arena gives 0, one that cannot be looked for gives 2 and the cause.
    std::ofstream(root) << "x";
    const std::string err = std::string(std::getenv("VEXA_ROOT")) + "/physmem.err";
    // The root is set for this one command only, leaving the test's own environment unchanged.
    const std::string command =
        "VEXA_ROOT=" + root + " " + VEXA_BIN_DIR + "/vexa-physmem >/dev/null 2>" + err;
    const int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 2);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(said, "vexa-physmem: " + root + "/sim/physmem: Not a directory\n");
}

}  // namespace
