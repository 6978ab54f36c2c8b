// Optimize's destinations and sizes: outputs that fill up, cannot seek or fail at any write
// (the system's cause, no assertion, nothing left), the file a symlink names replaced in place,
// a hard link as the new name given the result, files past 4 GiB (64-bit chunk tables at any
// size, 32-bit ones refused past 4 GiB), and the short tail after the last box that a rewrite
// leaves out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "atoms_test_util.h"
#include "mp4.h"
#include "mp4datastream.h"
#include "mp4track.h"

namespace {

using atomtest::ByteString;
using atomtest::Concat;
using atomtest::H;
using atomtest::Listing;
using atomtest::ReadFile;
using atomtest::TempDir;
using atomtest::WriteFile;

constexpr u64 k4GiB = 1ull << 32;

// Bytes of a file at an offset, read without the rest (the files past 4 GiB are sparse).
ByteString ReadAt(const std::string& path, u64 offset, size_t count) {
    ByteString out(count);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? pread(fd, out.data(), count, static_cast<off_t>(offset)) : -1;
    if (fd >= 0) close(fd);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

u64 Be(const ByteString& bytes, size_t at, int width) {
    u64 value = 0;
    for (int i = 0; i < width; i++) value = (value << 8) | bytes[at + i];
    return value;
}

u64 FileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<u64>(info.st_size) : 0;
}

// A top-level box as a reader of its own finds it: where it starts, its header's length and
// its whole size.
struct Top {
    std::string type;
    u64 start;
    u32 header;
    u64 size;
};

std::vector<Top> TopBoxes(const std::string& path) {
    std::vector<Top> boxes;
    u64 length = FileSize(path);
    for (u64 at = 0; at + 8 <= length;) {
        ByteString head = ReadAt(path, at, 16);
        u64 size = Be(head, 0, 4);
        u32 header = 8;
        if (size == 1 && head.size() == 16) {
            size = Be(head, 8, 8);
            header = 16;
        }
        if (size < header || size > length - at) break;
        boxes.push_back({std::string(head.begin() + 4, head.begin() + 8), at, header, size});
        at += size;
    }
    return boxes;
}

std::string Types(const std::vector<Top>& boxes) {
    std::string out;
    for (const Top& box : boxes) out += (out.empty() ? "" : ",") + box.type;
    return out;
}

// Whether the top-level boxes cover the file to its last byte.
bool Tiles(const std::string& path) {
    std::vector<Top> boxes = TopBoxes(path);
    return !boxes.empty() && boxes.back().start + boxes.back().size == FileSize(path);
}

// The entries of the first chunk offset table of a movie box held in bytes ("stco" 32-bit,
// "co64" 64-bit); none when it has no such table.
std::vector<u64> ChunkOffsets(const ByteString& moov, const char* code) {
    std::vector<u64> offsets;
    for (size_t at = 4; at + 12 <= moov.size(); at++) {
        if (std::memcmp(moov.data() + at, code, 4)) continue;
        int width = code[1] == 'o' ? 8 : 4;
        u64 count = Be(moov, at + 8, 4);
        for (u64 i = 0; i < count; i++) offsets.push_back(Be(moov, at + 12 + i * width, width));
        break;
    }
    return offsets;
}

// One sound track of one sample per chunk: first and last small and distinct, the others of
// the sizes given and all over the same region of real bytes (the first of them), so that a
// file whose chunks add up past 4 GiB takes a megabyte of disk and a rewrite reads them from
// the page cache. flags: the create flags (1: "co64" and the 16-byte media-data header once
// the file passes 4 GiB, which a hole after the media data then makes it do).
struct Shared {
    MP4TrackId track = 0;
    ByteString first{'f', 1, 2, 3, 4, 5};
    ByteString last{'l', 6, 7, 8, 9, 10};
    ByteString region;
};

// Writes of at least 512 KiB leave a hole where their bytes would go (the streams write
// unbuffered: the descriptor stands where the stream says). What is written there reads as
// zeros; what tests compare is written for real.
constexpr size_t kHole = 512 * 1024;

size_t HoleForLargeWrites(const void* bytes, size_t size, size_t count, FILE* file) {
    if (size * count < kHole) return std::fwrite(bytes, size, count, file);
    return fseeko(file, static_cast<off_t>(size * count), SEEK_CUR) == 0 ? count : 0;
}

class Holes {
public:
    Holes() { Mp4DataStream::SetWriteCall(HoleForLargeWrites); }
    ~Holes() { Mp4DataStream::SetWriteCall(nullptr); }
    Holes(const Holes&) = delete;
    Holes& operator=(const Holes&) = delete;
};

Shared MakeShared(const std::string& path, u32 flags, const std::vector<u32>& sizes,
                  bool past4GiB) {
    Shared made;
    made.region.resize(1 << 20);
    for (size_t i = 0; i < made.region.size(); i++) made.region[i] = static_cast<u8>(i * 7 + 3);
    std::unique_ptr<Cfile_mp4> file(
        Cfile_mp4::CreateEx(path.c_str(), nullptr, false, 0, flags, 0, nullptr, 0, nullptr, 0));
    made.track = file->AddAudioTrack(1000, 25, 0x40);
    file->WriteSample(made.track, made.first.data(), 6, 25);
    u64 region = file->GetPosition();
    {
        Holes holes;
        for (u32 size : sizes) {
            file->SetPosition(region);
            file->WriteSample(made.track, made.region.data(), size, 25);
        }
    }
    file->SetPosition(region);
    file->WriteBytes(made.region.data(), static_cast<u32>(made.region.size()));
    file->WriteSample(made.track, made.last.data(), 6, 25);
    if (past4GiB) file->SetPosition(k4GiB + 64);
    file->Close();
    return made;
}

std::vector<u32> Sizes(Cfile_mp4* file, MP4TrackId track) {
    std::vector<u32> sizes;
    for (MP4SampleId id = 1; id <= file->GetTrackNumberOfSamples(track); id++)
        sizes.push_back(file->GetSampleSize(track, id));
    return sizes;
}

ByteString SampleBytes(Cfile_mp4* file, MP4TrackId track, MP4SampleId id) {
    u8* bytes = nullptr;
    u32 size = 0;
    file->ReadSample(track, id, &bytes, &size);
    ByteString out(bytes, bytes + size);
    MP4Free(bytes);
    return out;
}

// 64-bit chunk tables take any size: chunks of 4100 MiB rewritten after the movie box, the
// media-data box in the 16-byte form, every offset where it lies; the first and last samples
// read back as they were. Below 4 GiB the same file keeps the 8-byte header.
TEST(PastFourGiB, SixtyFourBitChunkTablesAreRewrittenAtAnySize) {
    TempDir dir;
    std::string in = dir.File("wide.mp4");
    std::string out = dir.File("out.mp4");
    for (u32 count : {4100u, 3u}) {
        SCOPED_TRACE(count);
        std::vector<u32> sizes(count, 1 << 20);
        Shared made = MakeShared(in, 1, sizes, true);
        std::vector<Top> source = TopBoxes(in);
        ASSERT_EQ(Types(source), "ftyp,mdat,moov");
        ASSERT_EQ(source[1].header, 16u);
        ByteString sourceMoov = ReadAt(in, source[2].start, source[2].size);
        ASSERT_TRUE(ChunkOffsets(sourceMoov, "stco").empty());
        ASSERT_EQ(ChunkOffsets(sourceMoov, "co64").size(), sizes.size() + 2);
        {
            Holes holes;
            Cfile_mp4 file(0);
            ASSERT_TRUE(file.Optimize(in.c_str(), nullptr, out.c_str()))
                << (file.GetRefusal() ? file.GetRefusal() : std::strerror(file.GetSystemError()));
        }

        std::vector<Top> boxes = TopBoxes(out);
        ASSERT_EQ(Types(boxes), "ftyp,moov,mdat");
        const Top& mdat = boxes[2];
        u32 header = count > 4095 ? 16 : 8;
        EXPECT_EQ(mdat.header, header);
        EXPECT_EQ(mdat.size, header + 12 + u64(count) * (1 << 20));
        EXPECT_EQ(mdat.start + mdat.size, FileSize(out));
        EXPECT_EQ(boxes[1].size, source[2].size);
        ByteString moov = ReadAt(out, boxes[1].start, boxes[1].size);
        EXPECT_TRUE(ChunkOffsets(moov, "stco").empty());
        std::vector<u64> want{mdat.start + header};
        u64 at = want.back() + made.first.size();
        for (u32 size : sizes) {
            want.push_back(at);
            at += size;
        }
        want.push_back(at);
        EXPECT_EQ(ChunkOffsets(moov, "co64"), want);

        std::unique_ptr<Cfile_mp4> before(Cfile_mp4::Read(in.c_str(), nullptr, 0));
        std::unique_ptr<Cfile_mp4> after(Cfile_mp4::Read(out.c_str(), nullptr, 0));
        ASSERT_TRUE(before && after);
        EXPECT_EQ(Sizes(after.get(), made.track), Sizes(before.get(), made.track));
        MP4SampleId last = static_cast<MP4SampleId>(sizes.size() + 2);
        EXPECT_EQ(after->GetSampleFileOffset(made.track, last), want.back());
        EXPECT_EQ(SampleBytes(after.get(), made.track, 1), made.first);
        EXPECT_EQ(SampleBytes(after.get(), made.track, last), made.last);
        unlink(out.c_str());
    }
}

// 32-bit chunk tables: a chunk may start at 0xFFFFFFFF (and end past 4 GiB, in a media-data
// box whose own size still fits its 8-byte header); one byte further the file is refused for
// its cause, before anything is written.
TEST(PastFourGiB, ThirtyTwoBitChunkTablesStayBelowFourGiB) {
    TempDir dir;
    std::string in = dir.File("narrow.mp4");
    std::string out = dir.File("out.mp4");
    // 4095 chunks of 1 MiB and one that places the last chunk: its size follows from the
    // bytes before the media data (the movie box keeps its size).
    std::vector<u32> sizes(4096, 1 << 20);
    MakeShared(in, 0, sizes, false);
    std::vector<Top> first = TopBoxes(in);
    ASSERT_EQ(Types(first), "ftyp,mdat,moov");
    u64 head = first[0].size + first[2].size + 8;
    for (u64 past : {0, 1}) {
        SCOPED_TRACE(past);
        // The last chunk starts at head + 6 + every shared chunk.
        sizes.back() = static_cast<u32>(0xFFFFFFFFull + past - head - 6 - 4095ull * (1 << 20));
        ASSERT_GE(sizes.back(), kHole);
        Shared made = MakeShared(in, 0, sizes, false);
        ASSERT_EQ(TopBoxes(in)[2].size, first[2].size);
        Holes holes;
        Cfile_mp4 file(0);
        bool done = file.Optimize(in.c_str(), nullptr, out.c_str());
        if (past) {
            EXPECT_FALSE(done);
            EXPECT_STREQ(file.GetRefusal(), "media too large for 32-bit chunk offsets");
            EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"narrow.mp4"});
            continue;
        }
        ASSERT_TRUE(done);
        std::vector<Top> boxes = TopBoxes(out);
        ASSERT_EQ(Types(boxes), "ftyp,moov,mdat");
        EXPECT_EQ(boxes[2].start + boxes[2].header, head);
        EXPECT_EQ(boxes[2].header, 8u);
        ByteString moov = ReadAt(out, boxes[1].start, boxes[1].size);
        std::vector<u64> offsets = ChunkOffsets(moov, "stco");
        ASSERT_EQ(offsets.size(), sizes.size() + 2);
        EXPECT_EQ(offsets.front(), head);
        EXPECT_EQ(offsets.back(), 0xFFFFFFFFull);
        std::unique_ptr<Cfile_mp4> after(Cfile_mp4::Read(out.c_str(), nullptr, 0));
        EXPECT_EQ(SampleBytes(after.get(), made.track, static_cast<MP4SampleId>(offsets.size())),
                  made.last);
        unlink(out.c_str());
    }
}

// A small recording of 3 video and 2 sound samples: ftyp, free, mdat, moov.
std::string MakeSmall(const TempDir& dir, const char* name) {
    std::string path = dir.File(name);
    std::unique_ptr<Cfile_mp4> file(
        Cfile_mp4::CreateEx(path.c_str(), nullptr, false, 0, 1, 0, nullptr, 0, nullptr, 0));
    MP4TrackId video = file->AddH264VideoTrack(1000, 40, 64, 48, 66, 0xC0, 30, 3);
    MP4TrackId audio = file->AddAudioTrack(1000, 25, 0x40);
    for (u8 i = 1; i <= 3; i++) {
        ByteString sample(40 + i, i);
        file->WriteSample(video, sample.data(), static_cast<u32>(sample.size()), 40, 0, i == 1);
        if (i < 3) file->WriteSample(audio, sample.data(), 9, 25, 0, true);
    }
    file->Close();
    return path;
}

// Every sample of every track, as the library reads them.
std::vector<ByteString> AllSamples(const std::string& path) {
    std::vector<ByteString> out;
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    if (!file) return out;
    for (u16 i = 0; i < file->GetNumberOfTracks(); i++) {
        MP4TrackId track = file->FindTrackId(i);
        for (MP4SampleId id = 1; id <= file->GetTrackNumberOfSamples(track); id++)
            out.push_back(SampleBytes(file.get(), track, id));
    }
    return out;
}

// A device that fills up gets "No space left on device", a pipe "Illegal seek" before any
// byte; both stay what they were (a device or FIFO named as the output is never removed).
TEST(OptimizeOutputs, ADeviceThatFillsUpAndAPipeGetTheCause) {
    TempDir dir;
    std::string in = MakeSmall(dir, "in.mp4");
    ByteString before = ReadFile(in);
    {
        Cfile_mp4 file(0);
        EXPECT_FALSE(file.Optimize(in.c_str(), nullptr, "/dev/full"));
        EXPECT_EQ(file.GetSystemError(), ENOSPC);
        struct stat info {};
        ASSERT_EQ(stat("/dev/full", &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }
    std::string fifo = dir.File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
        Cfile_mp4 file(0);
        EXPECT_FALSE(file.Optimize(in.c_str(), nullptr, fifo.c_str()));
        EXPECT_EQ(file.GetSystemError(), ESPIPE);
    }
    u8 byte = 0;
    EXPECT_LE(read(reader, &byte, 1), 0);
    close(reader);
    struct stat info {};
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(ReadFile(in), before);
}

// Every write call of the destination fails in turn (falling short, with the cause):
// Optimize answers false with that cause, to a new file and in place, and leaves the source
// as it was and nothing beside it; past the last call it succeeds.
struct FailAt {
    int call = 0;
    int calls = 0;
};
FailAt g_failAt;

size_t FailingWrite(const void* bytes, size_t size, size_t count, FILE* file) {
    if (++g_failAt.calls < g_failAt.call) return std::fwrite(bytes, size, count, file);
    size_t some = count / 2;
    if (some) std::fwrite(bytes, size, some, file);
    errno = EIO;
    return some;
}

TEST(OptimizeOutputs, AWriteThatFailsAnywhereGivesTheCause) {
    TempDir dir;
    std::string in = MakeSmall(dir, "in.mp4");
    ByteString before = ReadFile(in);
    std::string out = dir.File("out.mp4");
    for (const char* destination : {out.c_str(), static_cast<const char*>(nullptr)}) {
        bool succeeded = false;
        for (int call = 1; call < 200 && !succeeded; call++) {
            SCOPED_TRACE(std::to_string(call) + (destination ? " to a new file" : " in place"));
            g_failAt = FailAt();
            g_failAt.call = call;
            Mp4DataStream::SetWriteCall(FailingWrite);
            Cfile_mp4 file(0);
            bool done = file.Optimize(in.c_str(), nullptr, destination);
            Mp4DataStream::SetWriteCall(nullptr);
            if (g_failAt.calls < call) {
                // No write failed: the whole rewrite went through.
                EXPECT_TRUE(done);
                succeeded = true;
                continue;
            }
            EXPECT_FALSE(done);
            EXPECT_EQ(file.GetSystemError(), EIO);
            EXPECT_EQ(ReadFile(in), before);
            EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"in.mp4"});
        }
        EXPECT_TRUE(succeeded);
        EXPECT_EQ(AllSamples(destination ? out : in), AllSamples(dir.File("in.mp4")));
        unlink(out.c_str());
        WriteFile(in, before);
    }
}

// In place through a symlink: the file it names is rewritten beside itself and replaced, and
// the link stays a link to it.
TEST(OptimizeInPlace, ThroughASymlinkTheFileItNamesIsReplaced) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("files").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.File("links").c_str(), 0700), 0);
    std::string made = MakeSmall(dir, "made.mp4");
    std::string target = dir.File("files/rec.mp4");
    ASSERT_EQ(rename(made.c_str(), target.c_str()), 0);
    std::vector<ByteString> samples = AllSamples(target);
    std::string link = dir.File("links/rec.mp4");
    ASSERT_EQ(symlink("../files/rec.mp4", link.c_str()), 0);
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(link.c_str(), nullptr, nullptr, 0));
    char named[64] = {};
    ASSERT_GT(readlink(link.c_str(), named, sizeof(named) - 1), 0);
    EXPECT_STREQ(named, "../files/rec.mp4");
    EXPECT_EQ(Types(TopBoxes(target)), "ftyp,moov,mdat");
    EXPECT_EQ(AllSamples(target), samples);
    EXPECT_EQ(Listing(dir.File("files")), std::vector<std::string>{"rec.mp4"});
    EXPECT_EQ(Listing(dir.File("links")), std::vector<std::string>{"rec.mp4"});
}

// A new name that is a hard link of the file gets the result, written beside it and renamed
// over it; the file's own name keeps the file as it was.
TEST(OptimizeInPlace, AHardLinkAsTheNewNameGetsTheResult) {
    TempDir dir;
    std::string in = MakeSmall(dir, "in.mp4");
    std::string out = dir.File("out.mp4");
    ASSERT_EQ(link(in.c_str(), out.c_str()), 0);
    ByteString before = ReadFile(in);
    std::vector<ByteString> samples = AllSamples(in);
    struct stat was {};
    ASSERT_EQ(stat(in.c_str(), &was), 0);
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(in.c_str(), nullptr, out.c_str(), 0));
    EXPECT_EQ(ReadFile(in), before);
    struct stat now {};
    ASSERT_EQ(stat(in.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_nlink, 1u);
    EXPECT_EQ(Types(TopBoxes(out)), "ftyp,moov,mdat");
    EXPECT_EQ(AllSamples(out), samples);
    EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"in.mp4", "out.mp4"}));
}

// Fewer than 8 bytes after the last whole box belong to no box: the file is read as it was
// before them, Optimize leaves them out and a change in place never leaves them between two
// boxes, whichever box comes last (the movie box, the media data, or no movie box yet).
TEST(ShortTail, BelongsToNoBoxAndIsLeftOut) {
    TempDir dir;
    std::string last = MakeSmall(dir, "last.mp4");
    std::string first = dir.File("first.mp4");
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(last.c_str(), nullptr, first.c_str(), 0));
    ByteString unfinished;
    for (const Top& box : TopBoxes(last)) {
        if (box.type == "moov") continue;
        ByteString bytes = ReadAt(last, box.start, box.size);
        unfinished.insert(unfinished.end(), bytes.begin(), bytes.end());
    }
    struct Layout {
        const char* name;
        ByteString bytes;
    } layouts[] = {
        {"movie box last", ReadFile(last)},
        {"media data last", ReadFile(first)},
        {"no movie box", unfinished},
    };
    std::string in = dir.File("in.mp4");
    std::string out = dir.File("out.mp4");
    for (const Layout& layout : layouts) {
        WriteFile(in, layout.bytes);
        std::vector<ByteString> samples = AllSamples(in);
        for (const char* tail : {"00", "00000001", "6d6f6f76 0000 00"}) {
            SCOPED_TRACE(std::string(layout.name) + ", tail " + tail);
            ByteString tailed = Concat({layout.bytes, H(tail)});
            WriteFile(in, tailed);
            {
                std::unique_ptr<Cfile_mp4> read(Cfile_mp4::Read(in.c_str(), nullptr, 0));
                ASSERT_TRUE(read);
                EXPECT_EQ(read->GetEndOfBoxes(), layout.bytes.size());
                EXPECT_EQ(read->CheckRead(kMP4NeedNoFragments | kMP4NeedMedia | kMP4NeedEveryBox),
                          nullptr);
            }
            if (layout.name != std::string("no movie box")) {
                ASSERT_TRUE(Cfile_mp4::OptimizeEx(in.c_str(), nullptr, out.c_str(), 0));
                EXPECT_TRUE(Tiles(out));
                EXPECT_EQ(Types(TopBoxes(out)), "ftyp,moov,mdat");
                EXPECT_EQ(AllSamples(out), samples);
            }
            std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Modify(in.c_str(), nullptr, 0));
            ASSERT_TRUE(file);
            EXPECT_TRUE(file->SetMetadataName("Tailed"));
            file->Close();
            EXPECT_FALSE(file->HasIOError());
            file.reset();
            EXPECT_TRUE(Tiles(in)) << Types(TopBoxes(in));
            std::unique_ptr<Cfile_mp4> tagged(Cfile_mp4::Read(in.c_str(), nullptr, 0));
            char* name = nullptr;
            EXPECT_TRUE(tagged->GetMetadataName(&name));
            EXPECT_STREQ(name, "Tailed");
            MP4Free(name);
            tagged.reset();
            EXPECT_EQ(AllSamples(in), samples);
        }
    }
}

}  // namespace
