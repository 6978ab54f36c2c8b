// Changing files in place and saying why it failed: a change whose writes fail (at any byte,
// with a short write or an error) or that is never finished leaves the file as it was; one
// killed at any call of its stream, or cut by a power loss at any moment, leaves the old
// version or the new one, whole, which is optimised as read and takes the next change, also
// when the change began on the two movie boxes that an earlier cut left; the journal keeps
// only the bytes as they were first; what a change and Optimize do to a recording's
// player-format boxes; the layout refusals and the system's causes that Modify and Optimize
// keep; paths up to the system's limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "atoms_test_util.h"
#include "boxlet.h"
#include "mp4.h"
#include "mp4datastream.h"
#include "mp4journal.h"

namespace {

using atomtest::Box;
using atomtest::ByteString;
using atomtest::Concat;
using atomtest::H;
using atomtest::Hex;
using atomtest::Listing;
using atomtest::Patched;
using atomtest::ReadFile;
using atomtest::TempDir;
using atomtest::U32BE;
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

// The streams' test seams while it lives.
class StreamSeams {
public:
    StreamSeams(Mp4DataStream::WriteCall write, Mp4DataStream::CallHook hook) {
        Mp4DataStream::SetWriteCall(write);
        Mp4DataStream::SetCallHook(hook);
    }
    ~StreamSeams() {
        Mp4DataStream::SetWriteCall(nullptr);
        Mp4DataStream::SetCallHook(nullptr);
    }
    StreamSeams(const StreamSeams&) = delete;
    StreamSeams& operator=(const StreamSeams&) = delete;
};

class FaultyWrites : public StreamSeams {
public:
    FaultyWrites(u64 budget, int error) : StreamSeams(FaultyWrite, nullptr) {
        g_fault = WriteFault{budget, error, 0, {}};
    }
};

// A tag and a new sample of 30 bytes of fill, closed: what set-tag and an appending writer do.
bool TagAndAppend(const std::string& path, MP4TrackId video, Cfile_mp4* file,
                  const char* title = "Tagged", u8 fill = 0x44) {
    if (!file->Modify(path.c_str(), nullptr)) return false;
    EXPECT_TRUE(file->SetMetadataName(title));
    ByteString sample(30, fill);
    file->WriteSample(video, sample.data(), 30, 40, 0, false);
    file->Close();
    return true;
}

// The top-level boxes, as far as they can be walked (a size of 0 runs to the end).
struct TopBox {
    std::string type;
    size_t start;
};
std::vector<TopBox> TopBoxes(const ByteString& bytes) {
    std::vector<TopBox> boxes;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        u64 size = (u64(bytes[at]) << 24) | (u64(bytes[at + 1]) << 16) | (u64(bytes[at + 2]) << 8) |
                   bytes[at + 3];
        if (size == 0) size = bytes.size() - at;
        boxes.push_back({std::string(bytes.begin() + at + 4, bytes.begin() + at + 8), at});
        if (size < 8 || size > bytes.size() - at) break;
        at += size;
    }
    return boxes;
}

std::vector<std::string> TopTypes(const ByteString& bytes) {
    std::vector<std::string> types;
    for (const TopBox& box : TopBoxes(bytes)) types.push_back(box.type);
    return types;
}

std::vector<size_t> MovieBoxStarts(const ByteString& bytes) {
    std::vector<size_t> starts;
    for (const TopBox& box : TopBoxes(bytes)) {
        if (box.type == "moov") starts.push_back(box.start);
    }
    return starts;
}

long MovieBoxes(const ByteString& bytes) {
    return static_cast<long>(MovieBoxStarts(bytes).size());
}

// The bytes with the boxes that start there given that type.
ByteString Retyped(ByteString bytes, const std::vector<size_t>& starts, const char* type) {
    for (size_t start : starts)
        std::copy(type, type + 4, bytes.begin() + static_cast<long>(start) + 4);
    return bytes;
}

struct Layout {
    const char* name;
    bool moovFirst;
    // The file as a change cut off before its switch left it: the old movie box first, then
    // the media data and the movie box of that change (another title, other samples).
    bool leftOver;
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
        if (GetParam().leftOver) {
            ByteString made = ReadFile(path);
            Cfile_mp4 file;
            ASSERT_TRUE(TagAndAppend(path, video, &file, "Left over", 0x33));
            // Back to before its switch: only the old movie box's type changed there.
            ByteString left = ReadFile(path);
            ByteString head(left.begin(), left.begin() + static_cast<long>(made.size()));
            ASSERT_EQ(Retyped(head, MovieBoxStarts(made), "moov"), made);
            std::copy(made.begin(), made.end(), left.begin());
            WriteFile(path, left);
        }
        original = ReadFile(path);
        // The box after the 24-byte ftyp, as the layout says.
        ASSERT_EQ(std::string(original.begin() + 28, original.begin() + 32),
                  GetParam().moovFirst ? "moov" : "mdat");
        ASSERT_EQ(MovieBoxes(original), GetParam().leftOver ? 2 : 1);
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
    // The last box runs to the end of the file (size 0): Modify closes it, so there is an
    // old byte to write back.
    ByteString zero = U32BE(0);
    std::copy(zero.begin(), zero.end(),
              original.begin() + static_cast<long>(TopBoxes(original).back().start));
    WriteFile(path, original);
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

// The calls of the streams that change a file, in order, and what each write wrote where;
// a test stops the process at one of them, as a kill would, or fails it.
struct FileCalls {
    struct Write {
        u64 at;
        ByteString bytes;
        size_t syncsBefore;
    };
    std::vector<Mp4DataStream::FileCall> calls;
    std::vector<Write> writes;
    size_t killAt = 0;  // counted from 1; 0: none
    size_t failAt = 0;
};
FileCalls g_calls;

int NoteCall(Mp4DataStream::FileCall call) {
    g_calls.calls.push_back(call);
    size_t number = g_calls.calls.size();
    if (number == g_calls.killAt) raise(SIGKILL);
    return number == g_calls.failAt ? EIO : 0;
}

size_t NoteWrite(const void* bytes, size_t size, size_t count, FILE* file) {
    off_t at = ftello(file);
    const u8* first = static_cast<const u8*>(bytes);
    size_t syncs = static_cast<size_t>(
        std::count(g_calls.calls.begin(), g_calls.calls.end(), Mp4DataStream::FileCall::Sync));
    g_calls.writes.push_back(
        {static_cast<u64>(at), ByteString(first, first + size * count), syncs});
    return std::fwrite(bytes, size, count, file);
}

class NotedCalls : public StreamSeams {
public:
    NotedCalls(size_t killAt, size_t failAt) : StreamSeams(NoteWrite, NoteCall) {
        g_calls = FileCalls{{}, {}, killAt, failAt};
    }
};

const char* CallName(Mp4DataStream::FileCall call) {
    static const char* const kNames[] = {"write", "seek", "truncate", "sync", "close"};
    return kNames[static_cast<int>(call)];
}

// What readers find in a file: Boxlet's fault, the track's samples and the title, and the
// packets ffprobe counts in the video stream.
struct Seen {
    std::string fault;
    std::vector<ByteString> samples;
    std::string name;
    std::string ffprobe;
    bool operator==(const Seen& o) const {
        return fault == o.fault && samples == o.samples && name == o.name && ffprobe == o.ffprobe;
    }
};

std::ostream& operator<<(std::ostream& os, const Seen& seen) {
    return os << "fault \"" << seen.fault << "\", " << seen.samples.size() << " samples, name \""
              << seen.name << "\", ffprobe " << seen.ffprobe;
}

// probe: whether ffprobe is asked too (it takes a good part of a second under load).
Seen SeenIn(const std::string& path, MP4TrackId video, bool probe = true) {
    Seen seen;
    seen.ffprobe = "not asked";
    if (probe)
        seen.ffprobe = atomtest::RunCommand(
            "ffprobe -v quiet -count_packets -select_streams v:0 -show_entries "
            "stream=nb_read_packets -of csv=p=0 '" +
            path + "'");
    Cfile_mp4 file;
    if (!file.Read(path.c_str(), nullptr)) {
        seen.fault = "not read";
        return seen;
    }
    if (const char* fault = file.CheckRead(kMP4NeedMovie | kMP4NeedMedia)) {
        seen.fault = fault;
        return seen;
    }
    for (MP4SampleId id = 1; id <= file.GetTrackNumberOfSamples(video); id++) {
        u8* bytes = nullptr;
        u32 size = 0;
        file.ReadSample(video, id, &bytes, &size);
        seen.samples.emplace_back(bytes, bytes + size);
        MP4Free(bytes);
    }
    char* name = nullptr;
    if (file.GetMetadataName(&name)) seen.name = name;
    MP4Free(name);
    return seen;
}

// A change of a tag and a new sample cut off at any moment.
class ModifyCut : public ModifyUndo {
protected:
    void SetUp() override {
        ModifyUndo::SetUp();
        before = SeenIn(path, video);
        ASSERT_EQ(before.fault, "");
        ASSERT_EQ(before.ffprobe, "3\n");
        // Readers take the first movie box, never the one a cut-off change left behind it.
        ASSERT_EQ(before.name, "");
        {
            NotedCalls noted(0, 0);
            Cfile_mp4 file;
            ASSERT_TRUE(TagAndAppend(path, video, &file));
            ASSERT_FALSE(file.HasIOError());
            ASSERT_TRUE(file.IsCommitted());
            change = g_calls;
        }
        changed = ReadFile(path);
        after = SeenIn(path, video);
        ASSERT_EQ(after.samples.size(), 4u);
        ASSERT_EQ(after.name, "Tagged");
        ASSERT_EQ(after.ffprobe, "4\n");
        // The old movie boxes stay where they were, as padding; nothing before the file's old
        // end but their types changed.
        std::vector<std::string> types = TopTypes(changed);
        ASSERT_EQ(types.back(), "moov");
        ASSERT_EQ(std::count(types.begin(), types.end(), "moov"), 1);
        ByteString head(changed.begin(), changed.begin() + static_cast<long>(original.size()));
        ASSERT_EQ(head, Retyped(original, MovieBoxStarts(original), "free"));
        WriteFile(path, original);
    }

    // What a cut left goes on: Optimize takes what readers take (the first movie box, as it
    // was or as changed), and the next change adds to it and leaves one movie box.
    void ExpectItGoesOn(const std::string& where, const Seen& seen) {
        ByteString left = ReadFile(path);
        std::string optimized = dir.File("optimized.mp4");
        {
            Cfile_mp4 file;
            EXPECT_TRUE(file.Optimize(path.c_str(), nullptr, optimized.c_str()))
                << where << ": " << Why(file);
        }
        Seen rewritten = SeenIn(optimized, video, false);
        EXPECT_EQ(rewritten.samples, seen.samples) << where;
        EXPECT_EQ(rewritten.name, seen.name) << where;
        EXPECT_EQ(ReadFile(path), left) << where;

        Cfile_mp4 file;
        ASSERT_TRUE(TagAndAppend(path, video, &file, "Next")) << where << ": " << Why(file);
        EXPECT_FALSE(file.HasIOError()) << where;
        Seen next = SeenIn(path, video, false);
        std::vector<ByteString> samples = seen.samples;
        samples.push_back(ByteString(30, 0x44));
        EXPECT_EQ(next.samples, samples) << where;
        EXPECT_EQ(next.name, "Next") << where;
        EXPECT_EQ(MovieBoxes(ReadFile(path)), 1) << where;
    }

    static std::string Why(const Cfile_mp4& file) {
        if (file.GetRefusal()) return file.GetRefusal();
        return std::strerror(file.GetSystemError());
    }

    Seen before;
    Seen after;
    FileCalls change;
    ByteString changed;
};

TEST_P(ModifyCut, AKillAtAnyCallLeavesTheOldOrTheNewAndALaterChangeGoesThrough) {
    size_t twoMovies = 0;
    for (size_t call = 1; call <= change.calls.size(); call++) {
        std::string where = std::string("killed at call ") + std::to_string(call) + ", a " +
                            CallName(change.calls[call - 1]);
        WriteFile(path, original);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            NotedCalls noted(call, 0);
            Cfile_mp4 file;
            TagAndAppend(path, video, &file);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;
        Seen seen = SeenIn(path, video);
        EXPECT_TRUE(seen == before || seen == after) << where << ": " << seen;
        twoMovies += MovieBoxes(ReadFile(path)) == 2;
        ExpectItGoesOn(where, seen);
    }
    // Killed between the new movie box and the switch: two, the old one first.
    EXPECT_GE(twoMovies, 1u);
}

// What a power loss may keep of the writes since the last sync, on top of what was synced:
// any subset of them (each wholly or not at all; blocks reach the disk in any order), or
// the writes in order up to one that was cut at the end of a 512-byte sector.
std::vector<std::pair<std::string, ByteString>> LossStates(
    const ByteString& durable, const std::vector<FileCalls::Write>& pending) {
    auto apply = [](ByteString* image, const FileCalls::Write& write, size_t count) {
        if (image->size() < write.at + count) image->resize(write.at + count);
        std::copy(write.bytes.begin(), write.bytes.begin() + static_cast<long>(count),
                  image->begin() + static_cast<long>(write.at));
    };
    std::vector<std::pair<std::string, ByteString>> states;
    EXPECT_LE(pending.size(), 10u);
    for (u32 subset = 0; subset < (1u << pending.size()); subset++) {
        ByteString image = durable;
        for (size_t i = 0; i < pending.size(); i++) {
            if (subset & (1u << i)) apply(&image, pending[i], pending[i].bytes.size());
        }
        states.emplace_back("writes " + std::to_string(subset), image);
    }
    ByteString image = durable;
    for (size_t i = 0; i < pending.size(); i++) {
        const FileCalls::Write& write = pending[i];
        for (u64 cut = (write.at / 512 + 1) * 512; cut < write.at + write.bytes.size();
             cut += 512) {
            ByteString torn = image;
            apply(&torn, write, static_cast<size_t>(cut - write.at));
            states.emplace_back(
                "write " + std::to_string(i) + " cut at byte " + std::to_string(cut), torn);
        }
        apply(&image, write, write.bytes.size());
    }
    return states;
}

// Every state a power loss can leave reads as the old version or the new one, in Boxlet and
// in ffprobe, is optimised as read and takes the next change.
TEST_P(ModifyCut, APowerLossAtAnyMomentLeavesTheOldOrTheNew) {
    size_t syncs = static_cast<size_t>(
        std::count(change.calls.begin(), change.calls.end(), Mp4DataStream::FileCall::Sync));
    // The left-over movie box turned into padding, before anything is appended; the new
    // version; its media data's size; the switch.
    ASSERT_EQ(syncs, GetParam().leftOver ? 4u : 3u);
    ByteString durable = original;
    std::set<ByteString> checked;
    for (size_t epoch = 0; epoch <= syncs; epoch++) {
        std::vector<FileCalls::Write> pending;
        for (const FileCalls::Write& write : change.writes) {
            if (write.syncsBefore == epoch) pending.push_back(write);
        }
        for (const auto& [label, image] : LossStates(durable, pending)) {
            if (!checked.insert(image).second) continue;
            std::string where = "after sync " + std::to_string(epoch) + ", " + label;
            WriteFile(path, image);
            Seen seen = SeenIn(path, video);
            EXPECT_TRUE(seen == before || seen == after) << where << ": " << seen;
            ExpectItGoesOn(where, seen);
        }
        for (const FileCalls::Write& write : pending) {
            if (durable.size() < write.at + write.bytes.size())
                durable.resize(write.at + write.bytes.size());
            std::copy(write.bytes.begin(), write.bytes.end(),
                      durable.begin() + static_cast<long>(write.at));
        }
    }
    EXPECT_EQ(durable, changed);
}

// A change that began on two movie boxes once appended before the padding it made of the
// second one was on the disk: a power loss could keep any of those writes without the
// others, its media-data header alone after both movie boxes among them. Every such state
// reads as the old version and goes on from the first movie box.
class ModifyCutTwice : public ModifyCut {};

TEST_P(ModifyCutTwice, WhatAnAppendBeforeTheSyncOfItsPaddingLeftGoesOn) {
    // The writes up to the sync of the new version (its movie box, the largest write), as
    // if no sync stood between them.
    auto movie = std::max_element(change.writes.begin(), change.writes.end(),
                                  [](const FileCalls::Write& a, const FileCalls::Write& b) {
                                      return a.bytes.size() < b.bytes.size();
                                  });
    ASSERT_NE(movie, change.writes.end());
    std::vector<FileCalls::Write> unsynced;
    for (const FileCalls::Write& write : change.writes) {
        if (write.syncsBefore <= movie->syncsBefore) unsynced.push_back(write);
    }
    // The padding, the media-data header (size 0, to the end), the sample, the movie box.
    ASSERT_EQ(unsynced.size(), 4u);
    const ByteString header = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
    ASSERT_EQ(unsynced[1].at, original.size());
    ASSERT_EQ(unsynced[1].bytes, header);
    auto states = LossStates(original, unsynced);
    // The header alone: the state reported.
    states.emplace_back("the media-data header alone", Concat({original, header}));
    for (const auto& [label, image] : states) {
        WriteFile(path, image);
        Seen seen = SeenIn(path, video);
        EXPECT_EQ(seen, before) << label;
        ExpectItGoesOn(label, seen);
    }
}

// A call that fails before the new version is on the disk undoes the change; a close that
// fails after it leaves the new version, whole.
TEST_P(ModifyCut, AFailedCallUndoesTheChangeUntilItIsOnTheDisk) {
    size_t lastSync = 0;
    for (size_t call = 1; call <= change.calls.size(); call++) {
        if (change.calls[call - 1] == Mp4DataStream::FileCall::Sync) lastSync = call;
    }
    ASSERT_EQ(change.calls.back(), Mp4DataStream::FileCall::Close);
    for (size_t call = 1; call <= change.calls.size(); call++) {
        std::string where = std::string("call ") + std::to_string(call) + ", a " +
                            CallName(change.calls[call - 1]) + ", failed";
        WriteFile(path, original);
        NotedCalls noted(0, call);
        Cfile_mp4 file;
        ASSERT_TRUE(TagAndAppend(path, video, &file));
        EXPECT_TRUE(file.HasIOError()) << where;
        EXPECT_EQ(file.GetSystemError(), EIO) << where;
        if (call <= lastSync) {
            EXPECT_FALSE(file.IsCommitted()) << where;
            EXPECT_TRUE(file.IsRestored()) << where;
            EXPECT_EQ(ReadFile(path), original) << where;
        } else {
            EXPECT_TRUE(file.IsCommitted()) << where;
            EXPECT_FALSE(file.IsRestored()) << where;
            EXPECT_EQ(SeenIn(path, video), after) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ModifyCut,
                         testing::Values(Layout{"MovieBoxLast", false, false},
                                         Layout{"MovieBoxFirst", true, false},
                                         Layout{"TwoMovieBoxes", false, true}),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Layouts, ModifyCutTwice,
                         testing::Values(Layout{"TwoMovieBoxes", false, true}),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Layouts, ModifyUndo,
                         testing::Values(Layout{"MovieBoxLast", false, false},
                                         Layout{"MovieBoxFirst", true, false},
                                         Layout{"TwoMovieBoxes", false, true}),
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

// A change of a recording leaves the player-format boxes where they were: the old movie box
// turns into padding, the model's "skip" box stays, and the index box, whose little-endian
// size claims more than the file holds when read as every other box is, gets its real size
// in the big-endian form, so that it ends where the new media data and movie box begin.
// Optimize drops both boxes with the other padding.
TEST(Recordings, AChangeClosesTheIndexBoxAndTheNewBoxesFollowIt) {
    TempDir dir;
    std::string path = dir.File("rec.mp4");
    void* h = MP4_Create(path.c_str(), 64, 48, 1000, 30, 32000, 44100, 2);
    ASSERT_NE(h, nullptr);
    // ADTS frames of 15 bytes: a 7-byte header (AAC LC, 44100 Hz, 2 channels) and 8 bytes.
    for (u8 i = 1; i <= 3; i++) {
        ByteString frame = Concat({H("fff1 5080 01ff fc"), ByteString(8, i)});
        MP4_AddAudioSample(h, frame.data(), static_cast<int>(frame.size()), 1024);
    }
    ASSERT_EQ(MP4_Close(h), 0);
    ByteString recorded = ReadFile(path);
    std::vector<TopBox> boxes = TopBoxes(recorded);
    ASSERT_EQ(TopTypes(recorded),
              (std::vector<std::string>{"ftyp", "free", "mdat", "moov", "skip", "free"}));
    size_t index = boxes.back().start;
    ASSERT_EQ(recorded.size() - index, 96u);
    ASSERT_EQ(ByteString(recorded.begin() + static_cast<long>(index),
                         recorded.begin() + static_cast<long>(index) + 8),
              H("60000000 'free'"));

    Cfile_mp4 file;
    ASSERT_TRUE(file.Modify(path.c_str(), nullptr));
    ASSERT_TRUE(file.SetMetadataName("Tagged"));
    file.Close();
    ASSERT_FALSE(file.HasIOError());
    ByteString changed = ReadFile(path);
    ByteString head(changed.begin(), changed.begin() + static_cast<long>(recorded.size()));
    ByteString expected = Retyped(recorded, {boxes[3].start}, "free");
    ByteString size = U32BE(96);
    std::copy(size.begin(), size.end(), expected.begin() + static_cast<long>(index));
    EXPECT_EQ(Hex(head), Hex(expected));
    EXPECT_EQ(TopTypes(changed), (std::vector<std::string>{"ftyp", "free", "mdat", "free", "skip",
                                                           "free", "mdat", "moov"}));
    EXPECT_EQ(ByteString(changed.begin() + static_cast<long>(recorded.size()),
                         changed.begin() + static_cast<long>(recorded.size()) + 8),
              H("00000008 'mdat'"));

    std::string optimized = dir.File("optimized.mp4");
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(path.c_str(), nullptr, optimized.c_str(), 0));
    EXPECT_EQ(TopTypes(ReadFile(optimized)), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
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
        // Not what a change cut off leaves: the second one is not the last box.
        {"a second movie box before padding",
         Concat({good, Box("mdat", {}), moov, Box("free", {})}), "several movie boxes",
         "several movie boxes"},
        // Nor the start of a later change: a box of another type, or one of no type that
        // has a size, after the second movie box; media data after one that is no such box.
        {"a second movie box before another box to the end",
         Concat({good, Box("mdat", {}), moov, U32BE(0), H("'uuid' {16}")}), "several movie boxes",
         "several movie boxes"},
        {"a second movie box before a box of no type with a size",
         Concat({good, Box("mdat", {}), moov, U32BE(16), H("{12}")}), "several movie boxes",
         "several movie boxes"},
        {"media data to the end after a second movie box of its own",
         Concat({good, moov, H("00000000 'mdat'")}), "several movie boxes", "several movie boxes"},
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
