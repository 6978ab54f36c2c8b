// Changing files in place and saying why it failed: a change whose writes fail (at any byte,
// with a short write or an error) or that is never finished leaves the file as it was; the
// journal keeps only the bytes as they were first; the layout refusals and the system's causes
// that Modify and Optimize keep; paths up to the system's limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "atoms_test_util.h"
#include "mp4.h"
#include "mp4datastream.h"
#include "mp4journal.h"

namespace {

using atomtest::Box;
using atomtest::ByteString;
using atomtest::Concat;
using atomtest::H;
using atomtest::Listing;
using atomtest::Patched;
using atomtest::ReadFile;
using atomtest::TempDir;
using atomtest::WriteFile;

// A file of one video track of three samples: ftyp, mdat, moov.
MP4TrackId MakeSmallFile(const std::string& path) {
    std::unique_ptr<Cfile_mp4> file(
        Cfile_mp4::CreateEx(path.c_str(), nullptr, false, 0, 0, 0, nullptr, 0, nullptr, 0));
    MP4TrackId video = file->AddH264VideoTrack(1000, 40, 64, 48, 66, 0xC0, 30, 3);
    for (u8 i = 1; i <= 3; i++) {
        ByteString sample(20 + i, i);
        file->WriteSample(video, sample.data(), static_cast<u32>(sample.size()), 40, 0, i == 1);
    }
    file->Close();
    return video;
}

// Every write to a file passes here while a test holds it: the bytes up to the budget are
// written, then a write falls short with the error; the calls' ends are recorded.
struct WriteFault {
    u64 budget = UINT64_MAX;
    int error = EIO;
    u64 written = 0;
    std::vector<u64> ends;
};
WriteFault g_fault;

size_t FaultyWrite(const void* bytes, size_t size, size_t count, FILE* file) {
    size_t want = size * count;
    size_t allowed = g_fault.budget - g_fault.written < want
                         ? static_cast<size_t>(g_fault.budget - g_fault.written)
                         : want;
    size_t done = allowed ? std::fwrite(bytes, 1, allowed, file) : 0;
    g_fault.written += done;
    g_fault.ends.push_back(g_fault.written);
    if (done < want) errno = g_fault.error;
    return done / (size ? size : 1);
}

class FaultyWrites {
public:
    FaultyWrites(u64 budget, int error) {
        g_fault = WriteFault();
        g_fault.budget = budget;
        g_fault.error = error;
        Mp4DataStream::SetWriteCall(FaultyWrite);
    }
    ~FaultyWrites() { Mp4DataStream::SetWriteCall(nullptr); }
    FaultyWrites(const FaultyWrites&) = delete;
    FaultyWrites& operator=(const FaultyWrites&) = delete;
};

// A tag and a new sample, closed: what set-tag and an appending writer do.
bool TagAndAppend(const std::string& path, MP4TrackId video, Cfile_mp4* file) {
    if (!file->Modify(path.c_str(), nullptr)) return false;
    EXPECT_TRUE(file->SetMetadataName("Tagged"));
    ByteString sample(30, 0x44);
    file->WriteSample(video, sample.data(), 30, 40, 0, false);
    file->Close();
    return true;
}

struct Layout {
    const char* name;
    bool moovFirst;
};

class ModifyUndo : public testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        path = dir.File("f.mp4");
        video = MakeSmallFile(dir.File("made.mp4"));
        if (GetParam().moovFirst)
            ASSERT_TRUE(
                Cfile_mp4::OptimizeEx(dir.File("made.mp4").c_str(), nullptr, path.c_str(), 0));
        else
            WriteFile(path, ReadFile(dir.File("made.mp4")));
        original = ReadFile(path);
        // The box after the 24-byte ftyp, as the layout says.
        ASSERT_EQ(std::string(original.begin() + 28, original.begin() + 32),
                  GetParam().moovFirst ? "moov" : "mdat");
    }

    TempDir dir;
    std::string path;
    MP4TrackId video = 0;
    ByteString original;
};

TEST_P(ModifyUndo, AWriteThatFailsAtAnyByteLeavesTheFileAsItWas) {
    // The writes of a change that succeeds, and where each of them ends.
    std::vector<u64> ends;
    ByteString changed;
    {
        FaultyWrites counting(UINT64_MAX, EIO);
        Cfile_mp4 file;
        ASSERT_TRUE(TagAndAppend(path, video, &file));
        ASSERT_FALSE(file.HasIOError());
        ends = g_fault.ends;
        changed = ReadFile(path);
    }
    ASSERT_NE(changed, original);
    ASSERT_GE(ends.size(), 3u);
    // A failure at every write's start, one byte into it, and one byte before its end.
    std::set<u64> budgets;
    u64 start = 0;
    for (u64 end : ends) {
        budgets.insert(start);
        if (end > start + 1) budgets.insert(start + 1);
        if (end > start) budgets.insert(end - 1);
        start = end;
    }
    for (u64 budget : budgets) {
        WriteFile(path, original);
        int error = budget % 2 ? ENOSPC : EIO;
        FaultyWrites faulty(budget, error);
        Cfile_mp4 file;
        ASSERT_TRUE(TagAndAppend(path, video, &file)) << budget;
        EXPECT_TRUE(file.HasIOError()) << budget;
        EXPECT_TRUE(file.IsRestored()) << budget;
        EXPECT_EQ(file.GetSystemError(), error) << budget;
        EXPECT_EQ(ReadFile(path), original) << "a write cut after " << budget << " bytes";
    }
}

TEST_P(ModifyUndo, AChangeNeverFinishedIsUndone) {
    {
        std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Modify(path.c_str(), nullptr, 0));
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(file->SetMetadataName("Dropped"));
        ByteString sample(30, 0x55);
        file->WriteSample(video, sample.data(), 30, 40, 0, false);
    }
    EXPECT_EQ(ReadFile(path), original);
}

// An undo that cannot write the old bytes back leaves the file changed: the close fails.
TEST_P(ModifyUndo, AnUndoThatFailsFailsTheClose) {
    Cfile_mp4 file;
    ASSERT_TRUE(file.Modify(path.c_str(), nullptr));
    ByteString sample(30, 0x55);
    file.WriteSample(video, sample.data(), 30, 40, 0, false);
    // Past the first byte nothing can be written back (EFBIG); a cut still can be made.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = 1;
    sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    bool closed = file.CloseStream();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, handler);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(file.HasIOError());
    EXPECT_FALSE(file.IsRestored());
    EXPECT_EQ(file.GetSystemError(), EFBIG);
    EXPECT_NE(ReadFile(path), original);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ModifyUndo,
                         testing::Values(Layout{"MovieBoxLast", false},
                                         Layout{"MovieBoxFirst", true}),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

// The journal keeps each byte as it was before its first overwrite, and only below the
// length the file had; restoring cuts off what was written after.
TEST(Journal, KeepsTheFirstBytesAndTheLength) {
    TempDir dir;
    std::string path = dir.File("j.bin");
    ByteString original(100);
    for (size_t i = 0; i < original.size(); i++) original[i] = static_cast<u8>(i);
    WriteFile(path, original);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto overwrite = [&](u64 at, u64 count, u8 value) {
        ByteString bytes(count, value);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(count));
    };
    Mp4Journal journal;
    EXPECT_TRUE(journal.Save(fd, 0, 10));  // not active: nothing kept
    EXPECT_EQ(journal.SavedBytes(), 0u);
    journal.Begin(100);
    struct Write {
        u64 at;
        u64 count;
        u64 kept;  // bytes kept after it
    } writes[] = {
        {10, 20, 20},   // [10, 30)
        {5, 30, 30},    // adds [5, 10) and [30, 35)
        {12, 3, 30},    // inside a kept range
        {40, 10, 40},   // [40, 50)
        {0, 60, 60},    // the gaps [0, 5), [35, 40), [50, 60)
        {90, 40, 70},   // [90, 100); past the length nothing
        {150, 10, 70},  // all past the length
    };
    for (const Write& w : writes) {
        ASSERT_TRUE(journal.Save(fd, w.at, w.count)) << w.at;
        overwrite(w.at, w.count, static_cast<u8>(0xE0 + w.at % 16));
        EXPECT_EQ(journal.SavedBytes(), w.kept) << w.at;
    }
    ASSERT_TRUE(journal.Restore(fd));
    close(fd);
    EXPECT_EQ(ReadFile(path), original);
}

// What Modify and Optimize refuse names the layout alone; the system had no part in it.
TEST(Refusals, NameTheLayout) {
    TempDir dir;
    std::string made = dir.File("made.mp4");
    MakeSmallFile(made);
    ByteString good = ReadFile(made);
    // ftyp (24) and mdat, then the movie box.
    u32 mdatSize = (u32(good[24]) << 24) | (u32(good[25]) << 16) | (u32(good[26]) << 8) | good[27];
    ByteString head(good.begin(), good.begin() + 24);
    ByteString mdat(good.begin() + 24, good.begin() + 24 + mdatSize);
    ByteString moov(good.begin() + 24 + mdatSize, good.end());
    ByteString pastTheEnd = Patched(good, "stco", 12, H("7fffff00"));
    struct Case {
        const char* name;
        ByteString bytes;
        const char* modify;    // none: Modify takes it
        const char* optimize;  // none: Optimize takes it
    } cases[] = {
        {"two movie boxes", Concat({good, moov}), "several movie boxes", "several movie boxes"},
        {"movie fragments", Concat({good, Box("moof", Box("mfhd", H("{8}")))}),
         "movie fragments are not read", "movie fragments are not read"},
        {"no movie box", Concat({head, mdat}), nullptr, "no movie box"},
        {"no media data", Concat({head, moov}), nullptr, "no media data"},
        {"a chunk past the end", pastTheEnd, nullptr, "media data cut short"},
    };
    for (const Case& c : cases) {
        std::string path = dir.File("refused.mp4");
        if (c.modify) {
            WriteFile(path, c.bytes);
            Cfile_mp4 file;
            EXPECT_FALSE(file.Modify(path.c_str(), nullptr)) << c.name;
            EXPECT_STREQ(file.GetRefusal(), c.modify) << c.name;
            EXPECT_EQ(file.GetSystemError(), 0) << c.name;
            EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
        }
        for (bool inPlace : {false, true}) {
            WriteFile(path, c.bytes);
            std::string out = dir.File("out.mp4");
            Cfile_mp4 file;
            EXPECT_FALSE(file.Optimize(path.c_str(), nullptr, inPlace ? nullptr : out.c_str()))
                << c.name;
            EXPECT_STREQ(file.GetRefusal(), c.optimize) << c.name;
            EXPECT_EQ(file.GetSystemError(), 0) << c.name;
            EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
            EXPECT_NE(access(out.c_str(), F_OK), 0) << c.name;
        }
    }
    // Nothing was left beside them.
    EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"made.mp4", "refused.mp4"}));
}

// A file the system will not open keeps the system's cause.
TEST(SystemErrors, OpeningKeepsTheCause) {
    TempDir dir;
    std::string made = dir.File("made.mp4");
    MakeSmallFile(made);
    ByteString good = ReadFile(made);
    struct Case {
        const char* name;
        std::string path;
        int error;
        bool output;  // Optimize cannot make it either
    } cases[] = {
        {"missing", dir.File("missing.mp4"), ENOENT, false},
        {"a directory", dir.Path(), EISDIR, true},
        {"in a missing folder", dir.File("none/x.mp4"), ENOENT, true},
        {"too long", std::string(PATH_MAX, 'n'), ENAMETOOLONG, true},
    };
    for (const Case& c : cases) {
        Cfile_mp4 reader;
        EXPECT_FALSE(reader.Read(c.path.c_str(), nullptr)) << c.name;
        EXPECT_EQ(reader.GetSystemError(), c.error) << c.name;
        Cfile_mp4 modifier;
        EXPECT_FALSE(modifier.Modify(c.path.c_str(), nullptr)) << c.name;
        EXPECT_EQ(modifier.GetSystemError(), c.error) << c.name;
        EXPECT_EQ(modifier.GetRefusal(), nullptr) << c.name;
        if (!c.output) continue;
        // As the output of Optimize: the source stays, nothing is made.
        Cfile_mp4 optimizer;
        EXPECT_FALSE(optimizer.Optimize(made.c_str(), nullptr, c.path.c_str())) << c.name;
        EXPECT_EQ(optimizer.GetSystemError(), c.error) << c.name;
        EXPECT_EQ(ReadFile(made), good) << c.name;
    }
    EXPECT_NE(access(dir.File("missing.mp4").c_str(), F_OK), 0);
}

// Names past the old 1280-byte buffer work up to the system's limit; one byte more is
// refused as too long, never cut.
TEST(Paths, UpToTheSystemLimit) {
    TempDir dir;
    std::string folder = dir.Path();
    while (folder.size() < PATH_MAX - 300) {
        folder += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
    }
    std::string path = folder + "/";
    path += std::string(PATH_MAX - 1 - path.size() - 4, 'f') + ".mp4";
    ASSERT_EQ(path.size(), static_cast<size_t>(PATH_MAX - 1));
    MP4TrackId video = MakeSmallFile(path);
    ASSERT_NE(video, 0u);
    {
        Cfile_mp4 file;
        ASSERT_TRUE(TagAndAppend(path, video, &file));
        EXPECT_FALSE(file.HasIOError());
    }
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(path.c_str(), nullptr, nullptr, 0));
    std::unique_ptr<Cfile_mp4> read(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->GetTrackNumberOfSamples(video), 4u);
    char* name = nullptr;
    ASSERT_TRUE(read->GetMetadataName(&name));
    EXPECT_STREQ(name, "Tagged");
    MP4Free(name);

    std::string longer = path + "4";
    EXPECT_EQ(Cfile_mp4::CreateEx(longer.c_str(), nullptr, false, 0, 0, 0, nullptr, 0, nullptr, 0),
              nullptr);
    Cfile_mp4 file;
    EXPECT_FALSE(file.Modify(longer.c_str(), nullptr));
    EXPECT_EQ(file.GetSystemError(), ENAMETOOLONG);
}

}  // namespace
