// Reads that fail or end early, through the stream's read seam: the cause each keeps (EINTR
// retried, a read that gives part of the bytes continued, an errno kept, an early end cut
// short at its byte), and what the library does with it: Read refuses, Optimize and Modify
// write nothing (a file cut while Optimize copies it too), a sample is handed out as none,
// and a recording whose media-data header cannot be read back fails its close.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "atoms_test_util.h"
#include "boxlet.h"
#include "mp4.h"
#include "mp4datastream.h"
#include "mp4track.h"

namespace {

using atomtest::ByteString;
using atomtest::ReadFile;
using atomtest::TempDir;
using atomtest::WriteFile;

// What the read seam does at a call: the read as asked, at most that many bytes, a failure
// with that errno, or the end of the file (0).
struct Step {
    enum Kind { Whole, Part, Fail, End } kind;
    int value;
};
constexpr Step Whole() {
    return {Step::Whole, 0};
}
constexpr Step Part(int bytes) {
    return {Step::Part, bytes};
}
constexpr Step Fail(int error) {
    return {Step::Fail, error};
}
constexpr Step End() {
    return {Step::End, 0};
}

// The seam's script while a test holds it: the steps of the next calls (then whole reads),
// the calls made with their offsets, and a file to cut (to cutLength) before the first read
// that starts in [cutFrom, cutUntil).
struct ReadScript {
    std::deque<Step> steps;
    std::vector<u64> offsets;
    std::string cutPath;
    u64 cutFrom = 0;
    u64 cutUntil = 0;
    u64 cutLength = 0;
};
ReadScript g_script;

ssize_t ScriptedRead(int fd, void* buffer, size_t count, off_t offset) {
    g_script.offsets.push_back(static_cast<u64>(offset));
    if (!g_script.cutPath.empty() && static_cast<u64>(offset) >= g_script.cutFrom &&
        static_cast<u64>(offset) < g_script.cutUntil) {
        EXPECT_EQ(truncate(g_script.cutPath.c_str(), static_cast<off_t>(g_script.cutLength)), 0);
        g_script.cutPath.clear();
    }
    Step step = Whole();
    if (!g_script.steps.empty()) {
        step = g_script.steps.front();
        g_script.steps.pop_front();
    }
    switch (step.kind) {
        case Step::Fail:
            errno = step.value;
            return -1;
        case Step::End:
            return 0;
        case Step::Part:
            if (count > static_cast<size_t>(step.value)) count = static_cast<size_t>(step.value);
            break;
        case Step::Whole:
            break;
    }
    return pread(fd, buffer, count, offset);
}

class ScriptedReads {
public:
    explicit ScriptedReads(std::deque<Step> steps) {
        g_script = ReadScript();
        g_script.steps = std::move(steps);
        Mp4DataStream::SetReadCall(ScriptedRead);
    }
    ~ScriptedReads() { Mp4DataStream::SetReadCall(nullptr); }
    ScriptedReads(const ScriptedReads&) = delete;
    ScriptedReads& operator=(const ScriptedReads&) = delete;
};

// Bytes 0, 1, 2, ... of that length.
ByteString Counting(size_t length) {
    ByteString bytes(length);
    for (size_t i = 0; i < length; i++) bytes[i] = static_cast<u8>(i);
    return bytes;
}

struct CauseCase {
    const char* name;
    std::deque<Step> steps;
    bool large;  // a file of 200000 bytes whose window exists (else 100 bytes, none)
    u64 position;
    u32 count;
    bool whole;         // every byte came
    const char* cause;  // the read fault kept; none
    size_t calls;       // read calls made
};

// A file of 100 bytes: its window is the whole file, filled from the position read. In one of
// 200000 bytes, after a first read made the 64 KiB window, a read of 100000 bytes goes straight
// to the caller's buffer.
const CauseCase kCauses[] = {
    {"a whole read", {}, false, 10, 20, true, nullptr, 1},
    {"EINTR is retried", {Fail(EINTR), Fail(EINTR)}, false, 10, 20, true, nullptr, 3},
    {"a read that gives part is continued", {Part(5), Part(1)}, false, 10, 20, true, nullptr, 3},
    {"EIO is kept", {Fail(EIO)}, false, 10, 20, false, "Input/output error", 1},
    {"an error after part of the bytes is kept",
     {Part(5), Fail(ENXIO)},
     false,
     10,
     20,
     false,
     "No such device or address",
     2},
    {"an end at once is cut short there", {End()}, false, 10, 20, false, "cut short at byte 10", 1},
    // The window takes the 5 bytes that came before the end; the next fill ends at once.
    {"an end after part of the bytes is cut short where they end",
     {Part(5), End(), End()},
     false,
     10,
     20,
     false,
     "cut short at byte 15",
     3},
    // An end inside one fill of the window is followed by the next fill, which has the rest.
    {"an end that the next fill passes is no fault",
     {Part(5), End()},
     false,
     10,
     20,
     true,
     nullptr,
     3},
    {"a direct read", {}, true, 70000, 100000, true, nullptr, 1},
    {"a direct read continued", {Fail(EINTR), Part(30)}, true, 70000, 100000, true, nullptr, 3},
    {"a direct read cut short",
     {Part(30), End()},
     true,
     70000,
     100000,
     false,
     "cut short at byte 70030",
     2},
    {"a direct read failed",
     {Part(30), Fail(EIO)},
     true,
     70000,
     100000,
     false,
     "Input/output error",
     2},
};

// The file object reading `path` through a data stream of its own, as Read opens it.
bool OpenStream(Cfile_mp4& file, const std::string& path) {
    file.m_dataStream = new Mp4DataStream();
    return file.m_dataStream->_fopen(path.c_str(), "rb", true);
}

TEST(ReadCause, EachReadKeepsWhyItFellShort) {
    TempDir dir;
    const ByteString small = Counting(100);
    const ByteString large = Counting(200000);
    WriteFile(dir.File("small"), small);
    WriteFile(dir.File("large"), large);
    for (const CauseCase& c : kCauses) {
        SCOPED_TRACE(c.name);
        const ByteString& bytes = c.large ? large : small;
        Cfile_mp4 file;
        ASSERT_TRUE(OpenStream(file, dir.File(c.large ? "large" : "small")));
        u8 first[4];
        if (c.large) {
            ASSERT_EQ(file.ReadBytes(first, 4), 4u);
        }
        ScriptedReads reads(c.steps);
        file.SetPosition(c.position);
        ByteString got(c.count, 0xEE);
        EXPECT_EQ(file.ReadBytes(got.data(), c.count), c.whole ? c.count : 0u);
        ByteString want(c.count, 0);  // zeros, never stale bytes, when not whole
        if (c.whole)
            want.assign(bytes.begin() + static_cast<long>(c.position),
                        bytes.begin() + static_cast<long>(c.position + c.count));
        EXPECT_EQ(got, want);
        if (c.cause)
            EXPECT_STREQ(file.GetReadFault(), c.cause);
        else
            EXPECT_EQ(file.GetReadFault(), nullptr);
        EXPECT_EQ(file.HasIOError(), c.cause != nullptr);
        // The system's cause is the file object's too; an early end has none.
        bool system = c.cause && std::strncmp(c.cause, "cut short", 9) != 0;
        EXPECT_EQ(file.GetSystemError() != 0, system);
        EXPECT_EQ(g_script.offsets.size(), c.calls);
    }
}

TEST(ReadCause, TheFirstFaultIsKept) {
    TempDir dir;
    std::string path = dir.File("bytes");
    WriteFile(path, Counting(100));
    Cfile_mp4 file;
    ASSERT_TRUE(OpenStream(file, path));
    ScriptedReads reads({End(), Fail(EIO)});
    u8 bytes[4];
    file.SetPosition(40);
    EXPECT_EQ(file.ReadBytes(bytes, 4), 0u);
    EXPECT_EQ(file.m_dataStream->LastReadError(), 0);
    file.SetPosition(60);
    EXPECT_EQ(file.ReadBytes(bytes, 4), 0u);
    EXPECT_EQ(file.m_dataStream->LastReadError(), EIO);
    EXPECT_STREQ(file.GetReadFault(), "cut short at byte 40");
    // A read that works again gives its bytes; the fault stays.
    file.SetPosition(70);
    EXPECT_EQ(file.ReadBytes(bytes, 4), 4u);
    EXPECT_EQ(bytes[0], 70);
    EXPECT_STREQ(file.GetReadFault(), "cut short at byte 40");
}

TEST(ReadCause, BoundsOfTheDataAreNoFault) {
    TempDir dir;
    std::string path = dir.File("bytes");
    WriteFile(path, Counting(100));
    Cfile_mp4 file;
    ASSERT_TRUE(OpenStream(file, path));
    u8 bytes[8];
    // Past a box's end (the read limit) and past a memory buffer's end: the format's bounds.
    file.SetPosition(90);
    u64 old = file.SetReadLimit(95);
    EXPECT_EQ(file.ReadBytes(bytes, 8), 0u);
    file.SetReadLimit(old);
    u8 memory[4] = {1, 2, 3, 4};
    file.EnableMemoryBuffer(memory, sizeof(memory));
    EXPECT_EQ(file.ReadBytes(bytes, 8), 0u);
    u8* kept = nullptr;
    file.DisableMemoryBuffer(&kept, nullptr);
    EXPECT_EQ(file.GetReadFault(), nullptr);
    EXPECT_FALSE(file.HasIOError());
}

// A file of one video track whose samples each pass the stream's 64 KiB window, so that
// their reads go to the disk: ftyp, mdat, moov (or moov first).
constexpr u32 kSampleSize = 70000;
constexpr u8 kSamples = 3;

ByteString SampleBytes(u8 index) {
    ByteString sample(kSampleSize);
    for (u32 i = 0; i < kSampleSize; i++) sample[i] = static_cast<u8>(index * 31 + i * 7);
    return sample;
}

void MakeFile(const std::string& path, bool moovFirst) {
    std::string made = moovFirst ? path + ".made" : path;
    {
        std::unique_ptr<Cfile_mp4> file(
            Cfile_mp4::CreateEx(made.c_str(), nullptr, false, 0, 0, 0, nullptr, 0, nullptr, 0));
        MP4TrackId video = file->AddH264VideoTrack(1000, 40, 64, 48, 66, 0xC0, 30, 3);
        for (u8 i = 1; i <= kSamples; i++) {
            ByteString sample = SampleBytes(i);
            file->WriteSample(video, sample.data(), kSampleSize, 40, 0, i == 1);
        }
        file->Close();
    }
    if (!moovFirst) return;
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(made.c_str(), nullptr, path.c_str(), 0));
    std::remove(made.c_str());
}

// Every sample of the file's track, as the library reads it: each must be the one written.
void ExpectSamples(const std::string& path) {
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->GetNumberOfTracks(), 1u);
    MP4TrackId track = file->FindTrackId(0);
    ASSERT_EQ(file->GetTrackNumberOfSamples(track), kSamples);
    for (u8 i = 1; i <= kSamples; i++) {
        u8* bytes = nullptr;
        u32 size = 0;
        file->ReadSample(track, i, &bytes, &size);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(ByteString(bytes, bytes + size), SampleBytes(i)) << "sample " << int(i);
        MP4Free(bytes);
    }
}

u64 SampleOffset(const std::string& path, MP4SampleId sample) {
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    return file ? file->GetSampleFileOffset(file->FindTrackId(0), sample) : 0;
}

// The names in the folder.
std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool IsReadCause(const char* cause) {
    return cause && (!std::strcmp(cause, "Input/output error") ||
                     !std::strncmp(cause, "cut short at byte ", 18));
}

struct Layout {
    const char* name;
    bool moovFirst;
};
const Layout kLayouts[] = {{"moov last", false}, {"moov first", true}};

class ReadFaults : public testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        path = dir.File("in.mp4");
        MakeFile(path, GetParam().moovFirst);
        original = ReadFile(path);
    }

    // The read calls a clean run of the action makes.
    template <class Action>
    size_t CleanCalls(Action action) {
        ScriptedReads reads({});
        action();
        return g_script.offsets.size();
    }

    TempDir dir;
    std::string path;
    ByteString original;
};

INSTANTIATE_TEST_SUITE_P(Layouts, ReadFaults, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.moovFirst ? "MoovFirst" : "MoovLast");
                         });

TEST_P(ReadFaults, AFailedTreeReadIsNamedNotTakenForAMissingMovieBox) {
    for (Step fault : {Fail(EIO), End()}) {
        ScriptedReads reads({fault});
        Cfile_mp4 file;
        EXPECT_FALSE(file.Read(path.c_str(), nullptr));
        const char* cause = fault.kind == Step::End ? "cut short at byte 0" : "Input/output error";
        EXPECT_STREQ(file.GetReadFault(), cause);
        EXPECT_STREQ(file.CheckRead(kMP4NeedMovie), cause);
        EXPECT_STREQ(file.CheckRead(0), cause);
        g_script.steps = {fault};
        EXPECT_EQ(Cfile_mp4::Read(path.c_str(), nullptr, 0), nullptr);
    }
}

// body(steps, fault) for each of the first `calls` reads failed, and ended early, in turn.
template <typename Body>
void EachReadFault(size_t calls, Body body) {
    for (size_t n = 0; n < calls; n++) {
        for (Step fault : {Fail(EIO), End()}) {
            SCOPED_TRACE("read " + std::to_string(n + 1) +
                         (fault.kind == Step::End ? " ended early" : " failed"));
            std::deque<Step> steps(n, Whole());
            steps.push_back(fault);
            body(steps, fault);
        }
    }
}

TEST_P(ReadFaults, OptimizeWritesNothingWhenAnyReadFails) {
    std::string out = dir.File("out.mp4");
    size_t calls = CleanCalls(
        [&] { ASSERT_TRUE(Cfile_mp4::OptimizeEx(path.c_str(), nullptr, out.c_str(), 0)); });
    ExpectSamples(out);
    std::remove(out.c_str());
    // The tree, the boxes kept as read, and the chunks.
    ASSERT_GE(calls, 4u);
    EachReadFault(calls, [&](const std::deque<Step>& steps, Step fault) {
        for (bool inPlace : {false, true}) {
            bool done;
            const char* cause;
            Cfile_mp4 file;
            {
                ScriptedReads reads(steps);
                done = file.Optimize(path.c_str(), nullptr, inPlace ? nullptr : out.c_str());
                cause = file.GetReadFault();
            }
            if (done) {
                // Only an early end that a later read passed: the whole file.
                EXPECT_EQ(fault.kind, Step::End);
                EXPECT_EQ(cause, nullptr);
                ExpectSamples(inPlace ? path : out);
                if (inPlace) {
                    WriteFile(path, original);
                } else {
                    std::remove(out.c_str());
                }
                continue;
            }
            EXPECT_TRUE(IsReadCause(cause)) << (cause ? cause : "no cause");
            EXPECT_EQ(ReadFile(path), original);
            EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"in.mp4"});
        }
    });
}

TEST_P(ReadFaults, AFileCutWhileOptimizeCopiesItIsRefused) {
    // Cut 1000 bytes into the second sample, before the first read inside it (the copy's: the
    // tree's reads lie elsewhere).
    u64 second = SampleOffset(path, 2);
    ASSERT_GT(second, 0u);
    u64 length = second + 1000;
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "to a new file");
        WriteFile(path, original);
        std::string out = dir.File("out.mp4");
        Cfile_mp4 file;
        u64 readAt = 0;
        {
            ScriptedReads reads({});
            g_script.cutPath = path;
            g_script.cutFrom = second;
            g_script.cutUntil = second + kSampleSize;
            g_script.cutLength = length;
            EXPECT_FALSE(file.Optimize(path.c_str(), nullptr, inPlace ? nullptr : out.c_str()));
            EXPECT_TRUE(g_script.cutPath.empty());
            for (u64 offset : g_script.offsets) {
                if (offset >= second && offset < second + kSampleSize) {
                    readAt = offset;
                    break;
                }
            }
        }
        // The read that met the cut ended where the file now ends (or, when it began past
        // it, where it began).
        u64 end = readAt > length ? readAt : length;
        EXPECT_EQ(std::string(file.GetReadFault() ? file.GetReadFault() : ""),
                  "cut short at byte " + std::to_string(end));
        EXPECT_EQ(file.GetRefusal(), nullptr);
        // Nothing written: no output, no temporary file, and the file as the cut left it.
        EXPECT_EQ(ReadFile(path), ByteString(original.begin(), original.begin() + length));
        EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"in.mp4"});
    }
}

TEST_P(ReadFaults, ModifyWritesNothingWhenAnyReadFails) {
    size_t calls = CleanCalls([&] {
        Cfile_mp4 file;
        ASSERT_TRUE(file.Modify(path.c_str(), nullptr));
        file.Close();
    });
    WriteFile(path, original);
    ASSERT_GE(calls, 1u);
    EachReadFault(calls, [&](const std::deque<Step>& steps, Step fault) {
        Cfile_mp4 file;
        bool opened;
        {
            ScriptedReads reads(steps);
            opened = file.Modify(path.c_str(), nullptr);
            if (opened) {
                EXPECT_TRUE(file.SetMetadataName("Tagged"));
                file.Close();
            }
        }
        if (opened && !file.HasIOError()) {
            // An early end that a later read passed: the change is whole.
            EXPECT_EQ(fault.kind, Step::End);
            ExpectSamples(path);
            WriteFile(path, original);
            return;
        }
        EXPECT_TRUE(IsReadCause(file.GetReadFault()));
        EXPECT_EQ(ReadFile(path), original);
    });
}

TEST_P(ReadFaults, ASampleNotReadWholeIsHandedOutAsNone) {
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    ASSERT_NE(file, nullptr);
    MP4TrackId track = file->FindTrackId(0);
    ScriptedReads reads({Fail(EIO)});
    u8* bytes = nullptr;
    u32 size = 0;
    file->ReadSample(track, 2, &bytes, &size);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(size, 0u);
    // Into the caller's buffer.
    g_script.steps = {End()};
    ByteString buffer(kSampleSize);
    u8* into = buffer.data();
    size = kSampleSize;
    file->ReadSample(track, 3, &into, &size);
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(file->GetReadFault(), "Input/output error");
}

// The recording API: MP4_Close reads back the media-data header it rewrites.
TEST(ReadFaultsRecording, AHeaderThatCannotBeReadBackFailsTheClose) {
    static const unsigned char kPicture[] = {
        0,    0,    0,    1,    0x67, 0x42, 0xc0, 0x0a, 0xd9, 0x1e, 0xc0, 0x44, 0x00,
        0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x48, 0x99, 0x20,
        0,    0,    0,    1,    0x68, 0xcb, 0x83, 0xcb, 0x20, 0,    0,    0,    1,
        0x65, 0x88, 0x84, 0x0a, 0xf2, 0x62, 0x80, 0x01, 0x7c, 0xff, 0xff, 0xff, 0xff};
    TempDir dir;
    struct Case {
        const char* name;
        std::deque<Step> steps;
        int result;
    };
    const Case cases[] = {
        {"read back whole", {}, 0},
        {"read back in parts", {Fail(EINTR), Part(3)}, 0},
        {"read back failed", {Fail(EIO)}, -1},
        {"read back cut short", {End()}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.File("rec.mp4");
        void* h = MP4_Create(path.c_str(), 16, 16, 1000, 30, 32000, 44100, 2);
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < 3; i++) {
            ByteString picture(kPicture, kPicture + sizeof(kPicture));
            MP4_AddVideoSample(h, picture.data(), static_cast<int>(picture.size()), 33);
        }
        ScriptedReads reads(c.steps);
        errno = 0;
        EXPECT_EQ(MP4_Close(h), c.result);
        if (c.result) {
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_FALSE(g_script.offsets.empty());
        EXPECT_TRUE(g_script.steps.empty());
    }
}

}  // namespace
