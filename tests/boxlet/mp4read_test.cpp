// The read side of the MP4 library on files it writes itself: Modify's layouts and appended
// samples, Optimize's order and temporary file, the loaded sample tables and cursors, the
// metadata items, the track summaries, and damaged files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "atoms_test_util.h"
#include "filemp4.h"
#include "mp4.h"
#include "mp4test_util.h"
#include "mp4track.h"

namespace {

using atomtest::Box;
using atomtest::ByteString;
using atomtest::Concat;
using atomtest::H;
using atomtest::Listing;
using atomtest::Patched;
using atomtest::ReadFile;
using atomtest::TempDir;
using atomtest::U32BE;
using atomtest::WriteFile;

struct TopBox {
    std::string type;
    u64 start;
    u64 size;
    bool operator==(const TopBox& o) const {
        return type == o.type && start == o.start && size == o.size;
    }
};

std::ostream& operator<<(std::ostream& os, const TopBox& b) {
    return os << b.type << "@" << b.start << "+" << b.size;
}

u32 Be32(const ByteString& bytes, size_t at) {
    return (u32(bytes[at]) << 24) | (u32(bytes[at + 1]) << 16) | (u32(bytes[at + 2]) << 8) |
           bytes[at + 3];
}

std::vector<TopBox> TopLevel(const ByteString& bytes) {
    std::vector<TopBox> boxes;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        u32 size = Be32(bytes, at);
        if (size < 8 || at + size > bytes.size()) break;
        boxes.push_back({std::string(bytes.begin() + at + 4, bytes.begin() + at + 8), at, size});
        at += size;
    }
    return boxes;
}

// Sample bytes that name their track and number, so that a misplaced chunk shows.
ByteString Sample(char track, u32 number, u32 size) {
    ByteString bytes(size, static_cast<u8>(number));
    bytes[0] = static_cast<u8>(track);
    return bytes;
}

struct Made {
    MP4TrackId video = 0;
    MP4TrackId audio = 0;
};

// ftyp, [immo,] mdat, moov: a video track of 40 ms samples (every fifth a sync sample) and
// an audio track of 25 ms samples, written all video first, then all audio.
Made MakeFile(const std::string& path, u32 videoCount, u32 audioCount, u32 reserve = 0) {
    Made made;
    std::unique_ptr<Cfile_mp4> file(
        Cfile_mp4::CreateEx(path.c_str(), nullptr, false, 0, 0, reserve, nullptr, 0, nullptr, 0));
    made.video = file->AddH264VideoTrack(1000, 40, 64, 48, 66, 0xC0, 30, 3);
    made.audio = file->AddAudioTrack(1000, 25, 0x40);
    for (u32 i = 1; i <= videoCount; i++) {
        ByteString s = Sample('v', i, 20 + i % 7);
        file->WriteSample(made.video, s.data(), static_cast<u32>(s.size()), 40, 0, i % 5 == 1);
    }
    for (u32 i = 1; i <= audioCount; i++) {
        ByteString s = Sample('a', i, 10 + i % 3);
        file->WriteSample(made.audio, s.data(), static_cast<u32>(s.size()), 25, 0, true);
    }
    file->Close();
    return made;
}

std::vector<ByteString> AllSamples(const std::string& path, MP4TrackId track) {
    std::vector<ByteString> out;
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    u32 count = file->GetTrackNumberOfSamples(track);
    for (MP4SampleId id = 1; id <= count; id++) {
        u8* bytes = nullptr;
        u32 size = 0;
        file->ReadSample(track, id, &bytes, &size);
        out.emplace_back(bytes, bytes + size);
        MP4Free(bytes);
    }
    return out;
}

TEST(Modify, MovieBoxLastTurnsIntoFreeAndTheNewBoxesFollowTheFile) {
    TempDir dir;
    std::string path = dir.File("last.mp4");
    Made made = MakeFile(path, 3, 0);
    ByteString original = ReadFile(path);
    std::vector<TopBox> before = TopLevel(original);
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(before[2].type, "moov");
    // A padding box after the movie box: it stays, and the new boxes follow it.
    WriteFile(path, Concat({original, Box("free", H("{4000}"))}));

    Cfile_mp4* file = Cfile_mp4::Modify(path.c_str(), nullptr, 0);
    ASSERT_NE(file, nullptr);
    ByteString extra = Sample('v', 4, 30);
    file->WriteSample(made.video, extra.data(), 30, 40, 0, false);
    file->Close();
    delete file;

    ByteString after = ReadFile(path);
    std::vector<TopBox> boxes = TopLevel(after);
    ASSERT_EQ(boxes.size(), 6u);
    EXPECT_EQ(boxes[0], before[0]);
    EXPECT_EQ(boxes[1], before[1]);
    // The old movie box is padding of its size, its bytes but the type as they were.
    EXPECT_EQ(boxes[2], (TopBox{"free", before[2].start, before[2].size}));
    EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(before[2].start + 8),
                           after.begin() + static_cast<long>(before[2].start + before[2].size),
                           original.begin() + static_cast<long>(before[2].start + 8)));
    EXPECT_EQ(boxes[3], (TopBox{"free", original.size(), 4008}));
    // The new media data and movie box follow what the file held.
    EXPECT_EQ(boxes[4], (TopBox{"mdat", original.size() + 4008, 8 + 30}));
    EXPECT_EQ(boxes[5].type, "moov");
    EXPECT_EQ(boxes[5].start, original.size() + 4008 + 38);
    EXPECT_EQ(after.size(), boxes[5].start + boxes[5].size);
    std::vector<ByteString> samples = AllSamples(path, made.video);
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0], Sample('v', 1, 21));
    EXPECT_EQ(samples[3], extra);
}

// A last box that the reader skips (its type is no type) and whose size runs to the end of
// the file keeps its bytes and gets its extent as its size; the new boxes follow it.
TEST(Modify, TheNewBoxesFollowASkippedLastBoxOpenToTheEnd) {
    TempDir dir;
    std::string path = dir.File("skipped.mp4");
    Made made = MakeFile(path, 3, 0);
    ByteString original = ReadFile(path);
    ByteString skipped = H("00000000 00000100 'twelve bytes'");
    WriteFile(path, Concat({original, skipped}));

    Cfile_mp4* file = Cfile_mp4::Modify(path.c_str(), nullptr, 0);
    ASSERT_NE(file, nullptr);
    ByteString extra = Sample('v', 4, 30);
    file->WriteSample(made.video, extra.data(), 30, 40, 0, false);
    file->Close();
    EXPECT_FALSE(file->HasIOError());
    delete file;

    ByteString after = ReadFile(path);
    std::vector<TopBox> boxes = TopLevel(after);
    ASSERT_EQ(boxes.size(), 6u);
    EXPECT_EQ(boxes[2].type, "free");
    EXPECT_EQ(boxes[3], (TopBox{std::string("\0\0\1\0", 4), original.size(), 20}));
    EXPECT_EQ(ByteString(after.begin() + static_cast<long>(original.size()) + 4,
                         after.begin() + static_cast<long>(original.size()) + 20),
              ByteString(skipped.begin() + 4, skipped.end()));
    EXPECT_EQ(boxes[4], (TopBox{"mdat", original.size() + 20, 8 + 30}));
    EXPECT_EQ(boxes[5].type, "moov");
    std::vector<ByteString> samples = AllSamples(path, made.video);
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[3], extra);
}

TEST(Modify, MovieBoxFirstTurnsIntoFreeOfTheSameSize) {
    TempDir dir;
    std::string path = dir.File("first.mp4");
    Made made = MakeFile(dir.File("made.mp4"), 3, 2);
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(dir.File("made.mp4").c_str(), nullptr, path.c_str(), 0));
    std::vector<TopBox> before = TopLevel(ReadFile(path));
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(before[1].type, "moov");

    Cfile_mp4* file = Cfile_mp4::Modify(path.c_str(), nullptr, 0);
    ASSERT_NE(file, nullptr);
    ByteString extra = Sample('a', 3, 12);
    file->WriteSample(made.audio, extra.data(), 12, 25, 0, true);
    file->Close();
    delete file;

    std::vector<TopBox> boxes = TopLevel(ReadFile(path));
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_EQ(boxes[1], (TopBox{"free", before[1].start, before[1].size}));
    EXPECT_EQ(boxes[2], before[2]);
    EXPECT_EQ(boxes[3], (TopBox{"mdat", before[2].start + before[2].size, 8 + 12}));
    EXPECT_EQ(boxes[4].type, "moov");
    std::vector<ByteString> audio = AllSamples(path, made.audio);
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[2], extra);
    EXPECT_EQ(AllSamples(path, made.video).size(), 3u);
}

// The file with a 64-bit chunk table after the first track's 32-bit one, each offset moved by
// shift; every box around it grows by its size.
ByteString WithChunkTable64(ByteString bytes, u32 shift) {
    size_t stco = 0;
    while (std::memcmp(bytes.data() + stco + 4, "stco", 4)) stco++;
    u32 count = Be32(bytes, stco + 12);
    ByteString payload = H("00000000 00000000");
    payload.back() = static_cast<u8>(count);
    for (u32 i = 0; i < count; i++)
        payload = Concat({payload, U32BE(0), U32BE(Be32(bytes, stco + 16 + 4 * i) + shift)});
    ByteString co64 = Box("co64", payload);
    size_t end = stco + Be32(bytes, stco);
    for (const char* code : {"moov", "trak", "mdia", "minf", "stbl"}) {
        size_t at = 0;
        while (std::memcmp(bytes.data() + at + 4, code, 4)) at++;
        ByteString size = U32BE(Be32(bytes, at) + static_cast<u32>(co64.size()));
        std::copy(size.begin(), size.end(), bytes.begin() + at);
    }
    bytes.insert(bytes.begin() + end, co64.begin(), co64.end());
    return bytes;
}

// A file with both chunk tables is read through the 64-bit one; closing keeps the 32-bit one,
// so a file whose two disagree is refused, and one whose two agree keeps every sample.
TEST(Modify, TwoChunkTablesMustAgree) {
    TempDir dir;
    Made made = MakeFile(dir.File("a.mp4"), 3, 3);
    std::vector<ByteString> video = AllSamples(dir.File("a.mp4"), made.video);
    ByteString file = ReadFile(dir.File("a.mp4"));
    std::string path = dir.File("both.mp4");
    WriteFile(path, WithChunkTable64(file, 4));
    ByteString disagree = ReadFile(path);
    EXPECT_EQ(Cfile_mp4::Modify(path.c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(ReadFile(path), disagree);

    WriteFile(path, WithChunkTable64(file, 0));
    ASSERT_EQ(AllSamples(path, made.video), video);
    Cfile_mp4* modified = Cfile_mp4::Modify(path.c_str(), nullptr, 0);
    ASSERT_NE(modified, nullptr);
    EXPECT_TRUE(modified->SetMetadataName("both"));
    modified->Close();
    delete modified;
    EXPECT_EQ(AllSamples(path, made.video), video);
}

TEST(Modify, RefusesFilesItWouldCorrupt) {
    TempDir dir;
    MakeFile(dir.File("a.mp4"), 2, 0);
    ByteString made = ReadFile(dir.File("a.mp4"));
    std::vector<TopBox> boxes = TopLevel(made);
    ByteString moov(made.begin() + boxes[2].start, made.end());
    struct Case {
        const char* name;
        ByteString bytes;
    } cases[] = {
        {"two movie boxes", Concat({made, moov})},
        {"movie fragments", Concat({made, Box("moof", Box("mfhd", H("{8}")))})},
    };
    for (const Case& c : cases) {
        std::string path = dir.File("refused.mp4");
        WriteFile(path, c.bytes);
        EXPECT_EQ(Cfile_mp4::Modify(path.c_str(), nullptr, 0), nullptr) << c.name;
        EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
    }
    EXPECT_EQ(Cfile_mp4::Modify(dir.File("missing.mp4").c_str(), nullptr, 0), nullptr);
}

TEST(Optimize, ChunksInterleaveByTimeAndTheMovieBoxKeepsItsSize) {
    TempDir dir;
    std::string source = dir.File("in.mp4");
    std::string result = dir.File("out.mp4");
    Made made = MakeFile(source, 5, 8);
    std::vector<TopBox> before = TopLevel(ReadFile(source));
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(source.c_str(), nullptr, result.c_str(), 0));

    std::vector<TopBox> boxes = TopLevel(ReadFile(result));
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].type, "ftyp");
    EXPECT_EQ(boxes[1].type, "moov");
    EXPECT_EQ(boxes[1].size, before[2].size);
    EXPECT_EQ(boxes[2].type, "mdat");
    EXPECT_EQ(AllSamples(result, made.video), AllSamples(source, made.video));
    EXPECT_EQ(AllSamples(result, made.audio), AllSamples(source, made.audio));

    // One sample per chunk: file order is start-time order, video first on equal times.
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(result.c_str(), nullptr, 0));
    std::string order;
    std::vector<std::pair<u64, char>> placed;
    for (MP4SampleId id = 1; id <= 5; id++)
        placed.push_back({file->GetSampleFileOffset(made.video, id), 'v'});
    for (MP4SampleId id = 1; id <= 8; id++)
        placed.push_back({file->GetSampleFileOffset(made.audio, id), 'a'});
    std::sort(placed.begin(), placed.end());
    for (auto& p : placed) order += p.second;
    // Video at 0, 40, 80, 120, 160; audio at 0, 25, 50, ..., 175.
    EXPECT_EQ(order, "vaavaavavaava");
    EXPECT_EQ(placed.front().first, boxes[2].start + 8);
}

// The box of that type at the first occurrence of its code (none: empty).
ByteString BoxAt(const ByteString& bytes, const char* code) {
    for (size_t at = 4; at + 4 <= bytes.size(); at++) {
        if (std::memcmp(bytes.data() + at, code, 4)) continue;
        u32 size = Be32(bytes, at - 4);
        if (size < 8 || at - 4 + size > bytes.size()) break;
        return ByteString(bytes.begin() + at - 4, bytes.begin() + at - 4 + size);
    }
    return {};
}

// Optimize changes the chunk offsets and the movie header's modification time only: boxes
// that the tree would write otherwise (counts it repairs on reading) keep their bytes.
TEST(Optimize, OtherBoxesKeepTheirBytes) {
    TempDir dir;
    std::string path = dir.File("made.mp4");
    MakeFile(path, 3, 2);
    struct Case {
        const char* name;
        const char* code;
        size_t field;
        const char* with;
    } cases[] = {
        {"sample description count", "stsd", 8, "00000002"},
        {"data reference count", "dref", 8, "00000003"},
    };
    for (const Case& c : cases) {
        ByteString bytes = Patched(ReadFile(path), c.code, c.field, H(c.with));
        std::string in = dir.File("in.mp4");
        std::string out = dir.File("out.mp4");
        WriteFile(in, bytes);
        ASSERT_TRUE(Cfile_mp4::OptimizeEx(in.c_str(), nullptr, out.c_str(), 0)) << c.name;
        ByteString written = ReadFile(out);
        EXPECT_EQ(BoxAt(written, c.code), BoxAt(bytes, c.code)) << c.name;
        EXPECT_EQ(AllSamples(out, 1), AllSamples(in, 1)) << c.name;
        EXPECT_EQ(AllSamples(out, 2), AllSamples(in, 2)) << c.name;
    }
}

// A box that claims more than the file holds was cut short: written again it would hold
// boxes larger than itself and take in what is written after it. Optimize and Modify refuse
// the file and leave it as it was, and nothing is written.
TEST(Damaged, CutBoxesAreRefusedByTheRewrites) {
    TempDir dir;
    std::string made = dir.File("made.mp4");
    MakeFile(made, 3, 2);
    ByteString bytes = ReadFile(made);
    // The movie box first, then the media data, for the cuts in the media data.
    std::string fast = dir.File("fast.mp4");
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(made.c_str(), nullptr, fast.c_str(), 0));
    ByteString first = ReadFile(fast);
    std::vector<TopBox> boxes = TopLevel(first);
    ASSERT_EQ(boxes.back().type, "mdat");
    struct Case {
        const char* name;
        ByteString bytes;
        const char* cause;
    } cases[] = {
        {"movie box cut", ByteString(bytes.begin(), bytes.end() - 7), "movie box cut short"},
        {"user data at the top level cut", Concat({bytes, H("00001000 'udta' 0102030405")}),
         "box \"udta\" cut short"},
        {"a box in the movie box past its container", Patched(bytes, "stsz", -4, U32BE(0x7FFF)),
         "box \"stsz\" in the movie box runs past its container"},
        {"media data cut", ByteString(first.begin(), first.end() - 5), "media data cut short"},
        {"media data header cut",
         ByteString(first.begin(), first.begin() + static_cast<long>(boxes.back().start + 5)),
         "media data cut short"},
    };
    for (const Case& c : cases) {
        std::string in = dir.File("cut.mp4");
        std::string out = dir.File("out.mp4");
        WriteFile(in, c.bytes);
        std::unique_ptr<Cfile_mp4> read(Cfile_mp4::Read(in.c_str(), nullptr, 0));
        const char* fault = read->CheckRead(kMP4NeedMedia | kMP4NeedEveryBox);
        EXPECT_STREQ(fault ? fault : "<none>", c.cause) << c.name;
        EXPECT_FALSE(Cfile_mp4::OptimizeEx(in.c_str(), nullptr, out.c_str(), 0)) << c.name;
        EXPECT_FALSE(Cfile_mp4::OptimizeEx(in.c_str(), nullptr, nullptr, 0)) << c.name;
        EXPECT_EQ(Cfile_mp4::Modify(in.c_str(), nullptr, 0), nullptr) << c.name;
        EXPECT_EQ(ReadFile(in), c.bytes) << c.name;
        EXPECT_EQ(Listing(dir.Path()),
                  (std::vector<std::string>{"cut.mp4", "fast.mp4", "made.mp4"}))
            << c.name;
        EXPECT_EQ(remove(in.c_str()), 0);
    }
}

// What each user of a read file needs of it: the movie box for its tree, its samples for
// the media, every box whole for a rewrite. Padding after the movie box that claims more
// than the file holds (the player-format "free" box) is no fault; fragments are one for the
// samples only.
TEST(Damaged, EachNeedIsCheckedApart) {
    TempDir dir;
    std::string made = dir.File("made.mp4");
    MakeFile(made, 3, 2);
    ByteString bytes = ReadFile(made);
    std::vector<TopBox> boxes = TopLevel(bytes);
    ByteString head(bytes.begin(), bytes.begin() + static_cast<long>(boxes.back().start));
    std::string fast = dir.File("fast.mp4");
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(made.c_str(), nullptr, fast.c_str(), 0));
    ByteString first = ReadFile(fast);
    u64 mdat = TopLevel(first).back().start;
    std::string smallSize = "box size too small at byte " + std::to_string(bytes.size());
    struct Case {
        const char* name;
        ByteString bytes;
        const char* tree;     // kMP4NeedMovie
        const char* samples;  // kMP4NeedMovie | kMP4NeedNoFragments | kMP4NeedMedia
        const char* rewrite;  // all
    } cases[] = {
        {"sound", bytes, nullptr, nullptr, nullptr},
        {"empty", ByteString(), "no movie box", "no movie box", "no movie box"},
        {"random", H("8f13a702e45bc9"), "no movie box", "no movie box", "no movie box"},
        {"no movie box", head, "no movie box", "no movie box", "no movie box"},
        {"padding claims more", Concat({bytes, H("60000000 'free' {8}")}), nullptr, nullptr,
         nullptr},
        {"fragments", Concat({bytes, Box("moof", Box("mfhd", H("{8}")))}), nullptr,
         "movie fragments are not read", "movie fragments are not read"},
        {"movie box cut", ByteString(bytes.begin(), bytes.end() - 1), "movie box cut short",
         "movie box cut short", "movie box cut short"},
        // Fewer than 8 bytes after the last box belong to no box: a rewrite leaves them out.
        {"a short tail after the last box", Concat({bytes, H("000000")}), nullptr, nullptr,
         nullptr},
        {"a size below its header", Concat({bytes, H("00000004 'junk' 00000008 'free'")}), nullptr,
         nullptr, smallSize.c_str()},
        {"no media data after the movie box",
         ByteString(first.begin(), first.begin() + static_cast<long>(mdat)), nullptr,
         "media data cut short", "media data cut short"},
    };
    u32 all = kMP4NeedMovie | kMP4NeedNoFragments | kMP4NeedMedia | kMP4NeedEveryBox;
    auto text = [](const char* fault) { return std::string(fault ? fault : "<none>"); };
    for (const Case& c : cases) {
        std::string in = dir.File("in.mp4");
        WriteFile(in, c.bytes);
        std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(in.c_str(), nullptr, 0));
        ASSERT_TRUE(file) << c.name;
        EXPECT_EQ(text(file->CheckRead(kMP4NeedMovie)), text(c.tree)) << c.name;
        EXPECT_EQ(text(file->CheckRead(kMP4NeedMovie | kMP4NeedNoFragments | kMP4NeedMedia)),
                  text(c.samples))
            << c.name;
        EXPECT_EQ(text(file->CheckRead(all)), text(c.rewrite)) << c.name;
    }
}

// Top-level boxes that Optimize does not place itself (a camera's XMP "uuid" before the
// media data, a QuickTime "meta" after the movie box) follow the movie box and user data in
// file order with their bytes; padding and the old media data do not.
TEST(Optimize, OtherTopLevelBoxesFollowTheMovieBox) {
    TempDir dir;
    std::string in = dir.File("camera.mp4");
    std::string out = dir.File("out.mp4");
    ByteString xmp =
        Box("uuid", Concat({H("be7acfcb 97a942e8 9c719994 91e3afac"),
                            H("'<?xpacket begin=\"\"?><x:xmp/><?xpacket end=\"w\"?>'")}));
    // The reserve box that the writer leaves after ftyp becomes the uuid, so that no chunk
    // offset moves.
    MakeFile(in, 3, 2, static_cast<u32>(xmp.size() - 8));
    ByteString bytes = ReadFile(in);
    ASSERT_EQ(TopLevel(bytes).size(), 4u);
    ASSERT_EQ(TopLevel(bytes)[1], (TopBox{"immo", 24, xmp.size()}));
    std::copy(xmp.begin(), xmp.end(), bytes.begin() + 24);
    ByteString item = Concat({H("0000001c 00000001"), Box("data", H("00000001 00000000 'Acme'"))});
    ByteString meta = Box(
        "meta", Concat({Box("hdlr", H("{8} 'mdta' {12} 00")),
                        Box("keys", H("{4} 00000001 00000010 'mdta' 'make'")), Box("ilst", item)}));
    ByteString udta = Box("udta", Box("\xA9"
                                      "day",
                                      H("0004 0000 '2024'")));
    WriteFile(in, Concat({bytes, Box("free", H("00000000")), meta, Box("wide", {}), udta,
                          Box("skip", H("0102"))}));
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(in.c_str(), nullptr, out.c_str(), 0));

    ByteString written = ReadFile(out);
    std::vector<std::string> types;
    for (const TopBox& box : TopLevel(written)) types.push_back(box.type);
    EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "moov", "udta", "uuid", "meta", "mdat"}));
    for (const ByteString& box : {xmp, meta, udta}) {
        std::string code(box.begin() + 4, box.begin() + 8);
        EXPECT_EQ(BoxAt(written, code.c_str()), box) << code;
    }
    EXPECT_EQ(AllSamples(out, 1), AllSamples(in, 1));
    EXPECT_EQ(AllSamples(out, 2), AllSamples(in, 2));
}

// Encrypted tracks read back as they were written: their entries keep every byte through
// Optimize, and the summaries name them as protected.
TEST(Optimize, EncryptedEntriesKeepTheirBytes) {
    TempDir dir;
    std::string source = dir.File("enc.mp4");
    std::string result = dir.File("out.mp4");
    {
        std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Create(source.c_str(), nullptr, false, 0, 0));
        ismacryp_session_params params = {0x69414543, 1, 4, 8, false, MP4Stralloc("http://kms")};
        MP4TrackId audio = file->AddEncAudioTrack(1000, 25, &params, 0x40);
        params.kmsUri = MP4Stralloc("http://kms");
        MP4TrackId video = file->AddEncVideoTrack(1000, 40, 64, 48, &params, 0x20);
        ASSERT_EQ(audio, 1u);
        ASSERT_EQ(video, 2u);
        file->SetVideoProfileLevel(1);
        file->SetTrackESConfiguration(audio, H("1210").data(), 2);
        for (u32 i = 1; i <= 5; i++) {
            ByteString s = Sample('v', i, 500);
            file->WriteSample(video, s.data(), static_cast<u32>(s.size()), 40, 0, i == 1);
        }
        for (u32 i = 1; i <= 8; i++) {
            ByteString s = Sample('a', i, 250);
            file->WriteSample(audio, s.data(), static_cast<u32>(s.size()), 25, 0, true);
        }
        file->Close();
    }
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(source.c_str(), nullptr, result.c_str(), 0));
    ByteString before = ReadFile(source);
    ByteString after = ReadFile(result);
    for (const char* code : {"enca", "encv"}) {
        ASSERT_FALSE(BoxAt(before, code).empty()) << code;
        EXPECT_EQ(BoxAt(after, code), BoxAt(before, code)) << code;
    }
    for (const std::string& path : {source, result}) {
        std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
        EXPECT_TRUE(file->IsIsmaCrypMediaTrack(1)) << path;
        EXPECT_TRUE(file->IsIsmaCrypMediaTrack(2)) << path;
        char* info = MP4Info(file.get(), 0);
        EXPECT_EQ(std::string(info),
                  "Track\tType\tInfo\n"
                  "1\taudio\tenca - enca, 0.200 secs, 80 kbps, 1000 Hz\n"
                  "2\tvideo\tencv - MPEG-4 Simple @ L1, 0.200 secs, 100 kbps, 64x48 @ 25.000000 "
                  "fps\n")
            << path;
        MP4Free(info);
        // Another reader takes the original formats from the protection scheme.
        EXPECT_EQ(
            atomtest::RunCommand("ffprobe -v quiet -show_entries "
                                 "stream=codec_name,codec_tag_string,nb_frames -of csv=p=0 '" +
                                 path + "'"),
            "aac,mp4a,8\nmpeg4,mp4v,5\n")
            << path;
    }
    EXPECT_EQ(AllSamples(result, 1), AllSamples(source, 1));
    EXPECT_EQ(AllSamples(result, 2), AllSamples(source, 2));
}

// Sample-to-chunk runs out of order: the chunk copy and the sample look-ups would place the
// samples differently, so the rewrite is refused.
TEST(Optimize, RefusesSampleToChunkRunsOutOfOrder) {
    TempDir dir;
    std::string path = dir.File("runs.mp4");
    {
        std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Create(path.c_str(), nullptr, false, 0, 0));
        MP4TrackId video = file->AddH264VideoTrack(1000, 40, 64, 48, 66, 0xC0, 30, 3);
        for (u32 i = 1; i <= 4; i++) {
            ByteString s = Sample('v', i, 20);
            file->WriteSample(video, s.data(), 20, 40, 0, true);
        }
        // A run before the real one that starts at a later chunk and holds no samples.
        const char* table = "moov.trak.mdia.minf.stbl.stsc.";
        const std::pair<const char*, std::vector<u64>> columns[] = {
            {"entries.firstChunk", {5, 1}},
            {"entries.samplesPerChunk", {0, 1}},
            {"entries.sampleDescriptionIndex", {1, 1}},
            {"entries.firstSample", {1, 1}},
        };
        for (const auto& column : columns) {
            Catom_property* p = nullptr;
            ASSERT_TRUE(file->FindProperty((std::string(table) + column.first).c_str(), &p));
            auto* values = static_cast<Catom_property_integer*>(p);
            values->SetCount(2);
            for (u32 i = 0; i < 2; i++) values->SetValue(column.second[i], i);
        }
        Catom_property* count = nullptr;
        ASSERT_TRUE(file->FindProperty((std::string(table) + "entryCount").c_str(), &count));
        count->SetReadOnly(false);
        static_cast<Catom_property_integer*>(count)->SetValue(2);
        file->Close();
    }
    ByteString before = ReadFile(path);
    ASSERT_EQ(AllSamples(path, 1)[3], Sample('v', 4, 20));
    EXPECT_FALSE(Cfile_mp4::OptimizeEx(path.c_str(), nullptr, dir.File("out.mp4").c_str(), 0));
    EXPECT_EQ(ReadFile(path), before);
}

TEST(Optimize, WithoutDestinationReplacesTheFileThroughAnExclusiveTemporary) {
    TempDir dir;
    std::string path = dir.File("rec.mp4");
    Made made = MakeFile(path, 4, 4);
    std::vector<ByteString> video = AllSamples(path, made.video);
    chmod(path.c_str(), 0640);
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(path.c_str(), nullptr, nullptr, 0));
    EXPECT_EQ(TopLevel(ReadFile(path))[1].type, "moov");
    EXPECT_EQ(AllSamples(path, made.video), video);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // The temporary: beside the target, a new random name each time, readable by its owner.
    Cfile_mp4 names;
    int fd1 = -1;
    int fd2 = -1;
    std::string first = names.TempFileName(path.c_str(), &fd1);
    std::string second = names.TempFileName(path.c_str(), &fd2);
    EXPECT_NE(first, second);
    for (const std::string& name : {first, second}) {
        EXPECT_EQ(name.rfind(dir.Path() + "/tmp", 0), 0u) << name;
        EXPECT_EQ(name.size(), dir.Path().size() + std::strlen("/tmpXXXXXX.mp4")) << name;
        ASSERT_EQ(stat(name.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        unlink(name.c_str());
    }
    close(fd1);
    close(fd2);

    // A file that cannot be rewritten (no media data box) is left alone, with no temporary.
    std::unique_ptr<Cfile_mp4> bare(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    ByteString noMdat;
    ByteString bytes = ReadFile(path);
    for (const TopBox& b : TopLevel(bytes)) {
        if (b.type != "mdat")
            noMdat.insert(noMdat.end(), bytes.begin() + b.start, bytes.begin() + b.start + b.size);
    }
    std::string broken = dir.File("nomdat.mp4");
    WriteFile(broken, noMdat);
    EXPECT_FALSE(Cfile_mp4::OptimizeEx(broken.c_str(), nullptr, nullptr, 0));
    EXPECT_EQ(ReadFile(broken), noMdat);
    EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"nomdat.mp4", "rec.mp4"}));
}

TEST(Load, CursorsAndSampleReadOut) {
    TempDir dir;
    std::string path = dir.File("range.mp4");
    MakeFile(path, 300, 470);
    CFileMP4 reader;
    ASSERT_TRUE(reader.Load(path.c_str(), nullptr));
    EXPECT_EQ(reader.m_format, 2u);
    EXPECT_EQ(reader.m_video.sampleCount, 300u);
    EXPECT_EQ(reader.m_audio.sampleCount, 470u);
    EXPECT_DOUBLE_EQ(reader.GetDuration(), 12.0);

    struct Range {
        int first, last;
        u32 video[2], audio[2];
    } ranges[] = {{0, -1, {1, 300}, {1, 469}}, {100, 199, {101, 200}, {157, 312}}};
    for (const Range& r : ranges) {
        reader.SetReadSampleRange(r.first, r.last);
        EXPECT_EQ(reader.m_nextVideoSample, r.video[0]) << r.first;
        EXPECT_EQ(reader.m_lastVideoSample, r.video[1]) << r.first;
        EXPECT_EQ(reader.m_nextAudioSample, r.audio[0]) << r.first;
        EXPECT_EQ(reader.m_lastAudioSample, r.audio[1]) << r.first;
    }

    reader.SetReadSampleRange(5, -1);  // sample 6: 20 + 6 % 7 bytes, a sync sample
    ByteString want = Sample('v', 6, 26);
    EXPECT_EQ(reader.GetNextVideoSample(nullptr, 0, nullptr, nullptr, nullptr, nullptr), 26);
    u8 buffer[64];
    EXPECT_EQ(reader.GetNextVideoSample(buffer, 25, nullptr, nullptr, nullptr, nullptr), -1);
    u64 start = 0, duration = 0, offset = 1;
    bool sync = false;
    EXPECT_EQ(reader.GetNextVideoSample(buffer, 64, &start, &duration, &offset, &sync), 26);
    EXPECT_EQ(ByteString(buffer, buffer + 26), want);
    EXPECT_EQ(start, 200u);
    EXPECT_EQ(duration, 40u);
    EXPECT_EQ(offset, 0u);
    EXPECT_TRUE(sync);
    EXPECT_EQ(reader.GetNextVideoSample(nullptr, 0, nullptr, nullptr, nullptr, nullptr), 20);

    u64 fileOffset = 0;
    EXPECT_EQ(reader.GetAudioSampleInfo(469, &start, &duration, nullptr, &fileOffset, &sync),
              10 + 470 % 3);
    EXPECT_EQ(start, 469u * 25);
    EXPECT_EQ(reader.GetAudioSampleInfo(470, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    reader.Close(nullptr);
}

TEST(Load, StaticHelpers) {
    ByteString stream = H("000001 6742c00a d91e | 000001 68cb83cb20 | 00000001 6588840af2");
    u8 sps[16];
    u8 pps[16];
    int spsLength = -1;
    int ppsLength = -1;
    CFileMP4::GetH264SeqPicParames(stream.data(), static_cast<int>(stream.size()), sps, spsLength,
                                   pps, ppsLength);
    EXPECT_EQ(ByteString(sps, sps + spsLength), H("6742c00ad91e"));
    EXPECT_EQ(ByteString(pps, pps + ppsLength), H("68cb83cb20"));
    ByteString stco = Box("stco", H("00000000 00000002 00000100 00000200"));
    ByteString stsz = Box("stsz", H("00000000 00000000 00000003 00000010 00000020 00000030"));
    MP4_STCO chunkOffsets(stco.data(), static_cast<u32>(stco.size()));
    MP4_STSZ sampleSizes(stsz.data(), static_cast<u32>(stsz.size()));
    mp4_ChunckSampleInfo chunks[2] = {{1, 2, 1}, {2, 1, 1}};
    u32* offsets = CFileMP4::GetSampleOffset(&chunkOffsets, &sampleSizes, chunks);
    EXPECT_EQ(std::vector<u32>(offsets, offsets + 4), (std::vector<u32>{3, 0x100, 0x110, 0x200}));
    delete[] offsets;
    EXPECT_EQ(CFileMP4::cvtMiliSecToScaleSec(1500, 90000), 135000u);
    EXPECT_EQ(CFileMP4::cvtScaleSecToMiliSec(135000, 90000), 1500u);
}

class Tags : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.File("tags.mp4");
        MakeFile(path, 1, 0);
        file.reset(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    }
    ByteString Value(const char* code) {
        u8* bytes = nullptr;
        u32 size = 0;
        file->GetBytesProperty(
            (std::string("moov.udta.meta.ilst.") + code + ".data.metadata").c_str(), &bytes, &size);
        ByteString out(bytes, bytes + size);
        MP4Free(bytes);
        return out;
    }
    u32 Flags(const char* code) {
        Catom* data =
            file->FindAtom((std::string("moov.udta.meta.ilst.") + code + ".data").c_str());
        return data ? data->GetFlags() : 0xFFFFFFFF;
    }
    std::string Genre() {
        char* text = nullptr;
        file->GetMetadataGenre(&text);
        std::string out = text ? text : "<none>";
        MP4Free(text);
        return out;
    }
    TempDir dir;
    std::string path;
    std::unique_ptr<Cfile_mp4> file;
};

TEST_F(Tags, ValuesAndFlagsAsStored) {
    EXPECT_FALSE(file->SetMetadataYear("20245"));
    EXPECT_EQ(file->FindAtom("moov.udta"), nullptr);
    EXPECT_TRUE(file->SetMetadataTrack(3, 12));
    EXPECT_EQ(Value("trkn"), H("0000 0003 000c 0000"));
    u16 number = 9, total = 9;
    EXPECT_TRUE(file->GetMetadataTrack(&number, &total));
    EXPECT_EQ(number, 3);
    EXPECT_EQ(total, 12);
    file->SetBytesProperty("moov.udta.meta.ilst.disk.data.metadata", nullptr, 0);
    EXPECT_TRUE(file->SetMetadataDisk(1, 2));
    Catom_property* disk = nullptr;
    ASSERT_TRUE(file->FindProperty("moov.udta.meta.ilst.disk.data.metadata", &disk));
    static_cast<Catom_property_bytes*>(disk)->SetValue(H("000000010002").data(), 6);
    EXPECT_FALSE(file->GetMetadataDisk(&number, &total));
    EXPECT_EQ(number, 0);
    EXPECT_EQ(total, 0);
    EXPECT_TRUE(file->SetMetadataCompilation(3));
    EXPECT_EQ(Value("cpil"), H("01"));
    EXPECT_TRUE(file->SetMetadataTempo(120));
    EXPECT_EQ(Value("tmpo"), H("0078"));
    EXPECT_TRUE(file->SetMetadataName("Title"));
    EXPECT_EQ(Value("\xA9nam"), H("'Title'"));
    struct {
        const char* code;
        u32 flags;
    } flags[] = {{"trkn", 0}, {"cpil", 21}, {"tmpo", 21}, {"\xA9nam", 1}};
    for (const auto& f : flags) EXPECT_EQ(Flags(f.code), f.flags) << f.code;
    const ByteString png = H("89504e470d0a1a0a 0000");
    EXPECT_TRUE(file->SetMetadataCoverArt(png.data(), static_cast<u32>(png.size())));
    EXPECT_EQ(Flags("covr"), 14u);  // what readers take for PNG
    EXPECT_EQ(file->GetStringProperty("moov.udta.meta.hdlr.handlerType"), std::string("mdir"));
    char* name = nullptr;
    EXPECT_TRUE(file->GetMetadataName(&name));
    EXPECT_STREQ(name, "Title");
    MP4Free(name);
    EXPECT_TRUE(file->DeleteMetadataName());
    EXPECT_FALSE(file->GetMetadataName(&name));
    EXPECT_EQ(name, nullptr);
}

// A box that the case-blind look-ups take for an item's "data" ("daTa" in a damaged file)
// holds no value: setting the item is refused.
// A "daTa" box is not the item's value box: the value goes into a "data" box of its own,
// and the other box stays beside it; a free-form item without its value box is refused.
TEST_F(Tags, ItemsWithoutTheirValueBoxGetOne) {
    const ByteString png = H("89504e470d0a1a0a 0000");
    ASSERT_TRUE(file->SetMetadataName("Title"));
    ASSERT_TRUE(file->SetMetadataCoverArt(png.data(), static_cast<u32>(png.size())));
    ASSERT_TRUE(file->SetMetadataFreeForm("Key", png.data(), 2));
    for (const char* item : {"\xA9nam", "covr", "----"}) {
        Catom* data =
            file->FindAtom((std::string("moov.udta.meta.ilst.") + item + ".data").c_str());
        ASSERT_NE(data, nullptr) << item;
        Catom* parent = data->GetParentAtom();
        parent->DeleteChildAtom(data);
        delete data;
        parent->AddChildAtom(Catom::create("daTa"));
    }
    EXPECT_TRUE(file->SetMetadataName("Other"));
    EXPECT_TRUE(file->SetMetadataCoverArt(png.data(), static_cast<u32>(png.size())));
    EXPECT_FALSE(file->SetMetadataFreeForm("Key", png.data(), 3));
    for (const char* item : {"\xA9nam", "covr"}) {
        Catom* pItem = file->FindAtom((std::string("moov.udta.meta.ilst.") + item).c_str());
        ASSERT_NE(pItem, nullptr) << item;
        ASSERT_EQ(pItem->GetNumberOfChildAtoms(), 2u) << item;
        EXPECT_STREQ(pItem->GetChildAtom(0)->GetType(), "daTa") << item;
        EXPECT_STREQ(pItem->GetChildAtom(1)->GetType(), "data") << item;
    }
    char* name = nullptr;
    ASSERT_TRUE(file->GetMetadataName(&name));
    EXPECT_STREQ(name, "Other");
    MP4Free(name);
    u8* cover = nullptr;
    u32 size = 0;
    ASSERT_TRUE(file->GetMetadataCoverArt(&cover, &size));
    EXPECT_EQ(ByteString(cover, cover + size), png);
    MP4Free(cover);
}

TEST_F(Tags, GenreNumberOrText) {
    EXPECT_TRUE(file->SetMetadataGenre("Chiptune"));
    EXPECT_EQ(Value("\xA9gen"), H("'Chiptune'"));
    EXPECT_TRUE(file->SetMetadataGenre("rOCK"));
    EXPECT_EQ(Value("gnre"), H("0012"));
    EXPECT_EQ(file->FindAtom("moov.udta.meta.ilst.\xA9gen"), nullptr);
    EXPECT_EQ(Genre(), "Rock");
    EXPECT_TRUE(file->SetMetadataGenre("Chiptune"));
    EXPECT_EQ(file->FindAtom("moov.udta.meta.ilst.gnre"), nullptr);
    EXPECT_EQ(Genre(), "Chiptune");
    EXPECT_TRUE(file->SetMetadataGenre("Blues"));
    for (const char* stored : {"0000", "0095"}) {
        file->SetBytesProperty("moov.udta.meta.ilst.gnre.data.metadata", nullptr, 0);
        Catom_property* p = nullptr;
        ASSERT_TRUE(file->FindProperty("moov.udta.meta.ilst.gnre.data.metadata", &p));
        static_cast<Catom_property_bytes*>(p)->SetValue(H(stored).data(), 2);
        EXPECT_EQ(Genre(), "") << stored;
    }
    EXPECT_EQ(StringToGenre("synthpop"), 148);
    EXPECT_EQ(StringToGenre("none such"), 0);
    char* text = nullptr;
    GenreToString(&text, 1);
    EXPECT_STREQ(text, "Blues");
    MP4Free(text);
}

TEST_F(Tags, FreeFormItemsByName) {
    const ByteString one = H("'one'");
    const ByteString two = H("'two'");
    EXPECT_TRUE(file->SetMetadataFreeForm("Key", one.data(), 3));
    EXPECT_TRUE(file->SetMetadataFreeForm("Other", two.data(), 3));
    EXPECT_TRUE(file->SetMetadataFreeForm("Key", two.data(), 3));
    EXPECT_EQ(file->FindAtom("moov.udta.meta.ilst.----[2]"), nullptr);
    u8* value = nullptr;
    u32 size = 0;
    EXPECT_TRUE(file->GetMetadataFreeForm("Key", &value, &size));
    EXPECT_EQ(ByteString(value, value + size), two);
    MP4Free(value);
    const char* name = nullptr;
    EXPECT_TRUE(file->GetMetadataByIndex(1, &name, &value, &size));
    EXPECT_STREQ(name, "Other");
    MP4Free(const_cast<char*>(name));
    MP4Free(value);
    EXPECT_EQ(file->GetStringProperty("moov.udta.meta.ilst.----.mean.metadata"), nullptr);
    u8* mean = nullptr;
    file->GetBytesProperty("moov.udta.meta.ilst.----.mean.metadata", &mean, &size);
    EXPECT_EQ(ByteString(mean, mean + size), H("'com.apple.iTunes'"));
    MP4Free(mean);
    EXPECT_TRUE(file->DeleteMetadataFreeForm("Key"));
    EXPECT_FALSE(file->GetMetadataFreeForm("Key", &value, &size));
    EXPECT_FALSE(file->GetMetadataByIndex(1, &name, &value, &size));
    // Found by the whole name: an item named "My" is not the one named "MyKey".
    EXPECT_TRUE(file->SetMetadataFreeForm("My", one.data(), 3));
    EXPECT_TRUE(file->SetMetadataFreeForm("MyKey", two.data(), 3));
    EXPECT_NE(file->FindAtom("moov.udta.meta.ilst.----[2]"), nullptr);
    EXPECT_FALSE(file->GetMetadataFreeForm("MyKeyTwo", &value, &size));
    EXPECT_TRUE(file->DeleteMetadataFreeForm("MyKey"));
    EXPECT_TRUE(file->GetMetadataFreeForm("My", &value, &size));
    EXPECT_EQ(ByteString(value, value + size), one);
    MP4Free(value);
}

TEST(Info, H264ProfilesAndLevels) {
    struct {
        u8 profile, level;
        const char* name;
    } cases[] = {{66, 30, "H264 Baseline@3"},
                 {66, 31, "H264 Baseline@3.1"},
                 {77, 14, "H264 Main@unknown level e"},
                 {100, 40, "H264 Unknown Profile 64@4"}};
    for (const auto& c : cases) {
        TempDir dir;
        std::unique_ptr<Cfile_mp4> file(
            Cfile_mp4::Create(dir.File("x.mp4").c_str(), nullptr, false, 0, 0));
        MP4TrackId id = file->AddH264VideoTrack(1000, 40, 64, 48, c.profile, 0, c.level, 3);
        for (int i = 0; i < 25; i++) file->WriteSample(id, H("0102").data(), 2, 40, 0, true);
        file->EndWrite();
        char* line = MP4Info(file.get(), id);
        EXPECT_EQ(line, std::string("1\tvideo\t") + c.name +
                            ", 1.000 secs, 0 kbps, 64x48 @ 25.000000 fps\n");
        MP4Free(line);
    }
    EXPECT_EQ(MP4Info(nullptr, 0), nullptr);
    EXPECT_EQ(MP4FileInfo("/nonexistent.mp4", nullptr, 0), nullptr);
}

TEST(Info, HintTracksHaveNoSummary) {
    TempDir dir;
    std::unique_ptr<Cfile_mp4> file(
        Cfile_mp4::Create(dir.File("x.mp4").c_str(), nullptr, false, 0, 0));
    MP4TrackId video = file->AddH264VideoTrack(1000, 40, 64, 48, 66, 0, 30, 3);
    MP4TrackId hint = file->AddHintTrack(video);
    file->EndWrite();
    EXPECT_EQ(MP4Info(file.get(), hint), nullptr);
    char* all = MP4Info(file.get(), 0);
    EXPECT_EQ(std::string(all),
              "Track\tType\tInfo\n1\tvideo\tH264 Baseline@3, 0.000 secs, 0 "
              "kbps, 64x48 @ 0.000000 fps\n");
    MP4Free(all);
}

TEST(ReadSample, TraceNamesEveryValueHandedOut) {
    TempDir dir;
    std::string path = dir.File("trace.mp4");
    Made made = MakeFile(path, 6, 0);
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    file->SetVerbosity(MP4_DETAILS_READ | MP4_DETAILS_SAMPLE);
    u64 start = 0, duration = 0, offset = 0;
    bool sync = true;
    u8* bytes = nullptr;
    u32 size = 0;
    u64 at = file->GetSampleFileOffset(made.video, 2);
    testing::internal::CaptureStdout();
    file->ReadSample(made.video, 2, &bytes, &size, &start, &duration, &offset, &sync);
    std::string trace = testing::internal::GetCapturedStdout();
    MP4Free(bytes);
    char first[96];
    std::snprintf(first, sizeof(first), "ReadSample: track 1 id 2 offset 0x%llx size 22 (0x16)\n",
                  static_cast<unsigned long long>(at));
    EXPECT_EQ(trace, std::string(first) +
                         "ReadSample:  start 40 duration 40\n"
                         "ReadSample:  renderingOffset 0\n"
                         "ReadSample:  isSyncSample 0\n");
    // Only what is asked for is traced.
    bytes = nullptr;
    testing::internal::CaptureStdout();
    file->ReadSample(made.video, 2, &bytes, &size, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), first);
    MP4Free(bytes);
}

// Damaged files: what each reading path answers instead of reading outside the file.
TEST(Damaged, ReadingPathsStayInsideTheFile) {
    TempDir dir;
    std::string path = dir.File("good.mp4");
    MakeFile(path, 3, 0);
    const ByteString good = ReadFile(path);
    ASSERT_LT(good.size(), 2000u);
    auto patched = [&](const char* code, size_t field, const ByteString& with) {
        return Patched(good, code, field, with);
    };
    const std::vector<TopBox> top = TopLevel(good);
    ASSERT_EQ(top.size(), 3u);
    ASSERT_EQ(top[2].type, "moov");
    const size_t moov = top[2].start;
    // A box before the movie box whose name differs only in case is a box of its own: the
    // look-ups find the movie box and its track.
    const ByteString hidden =
        Concat({ByteString(good.begin(), good.begin() + moov), Box("MOOV", H("00")),
                ByteString(good.begin() + moov, good.end())});
    struct Case {
        const char* name;
        ByteString bytes;
        u32 samples;   // as loaded
        u32 readable;  // handed out
        bool optimizes;
    } cases[] = {
        {"chunk offset past the end", patched("stco", 12, H("7fffff00")), 3, 0, false},
        // Only as many samples as the file could hold (one here), each read where it lies.
        {"one size for four billion samples", patched("stsz", 8, H("000003e8 ffffffff")), 1, 1,
         true},
        {"no movie header", patched("mvhd", 0, H("'xvhd'")), 3, 3, true},
        {"no movie box", patched("moov", 0, H("'xoov'")), 0, 0, false},
        {"a box named MOOV before the movie box", hidden, 3, 3, true},
    };
    for (const Case& c : cases) {
        std::string bad = dir.File("bad.mp4");
        WriteFile(bad, c.bytes);
        char* info = MP4FileInfo(bad.c_str(), nullptr, 0);
        ASSERT_NE(info, nullptr) << c.name;
        MP4Free(info);
        CFileMP4 reader;
        ASSERT_TRUE(reader.Load(bad.c_str(), nullptr)) << c.name;
        EXPECT_EQ(reader.m_video.sampleCount, c.samples) << c.name;
        u8 buffer[4096];
        u32 read = 0;
        while (reader.GetNextVideoSample(buffer, sizeof(buffer), nullptr, nullptr, nullptr,
                                         nullptr) > 0)
            read++;
        EXPECT_EQ(read, c.readable) << c.name;
        reader.Close(nullptr);
        std::string out = dir.File("out.mp4");
        EXPECT_EQ(Cfile_mp4::OptimizeEx(bad.c_str(), nullptr, out.c_str(), 0), c.optimizes)
            << c.name;
        EXPECT_EQ(ReadFile(bad), c.bytes) << c.name;
        unlink(out.c_str());
    }
}

// Counts that the file cannot hold: one fixed size for 0xFFFFFFFF samples, all in one
// chunk, and a time table of as many. Every reading path answers from what the file holds
// (here one sample, whole in the file, at the first chunk's offset), at once: adding up the
// chunk one sample at a time kept Optimize busy for half a minute before it refused.
TEST(Damaged, CountsBeyondTheFileCostNoTime) {
    TempDir dir;
    std::string path = dir.File("good.mp4");
    MakeFile(path, 3, 0);
    ByteString bytes = Patched(ReadFile(path), "stsz", 8, H("00000100 ffffffff"));
    bytes = Patched(bytes, "stsc", 16, H("ffffffff"));
    bytes = Patched(bytes, "stts", 12, H("ffffffff"));
    std::string bad = dir.File("huge-counts.mp4");
    WriteFile(bad, bytes);
    // The process's own processor time: a busy machine stretches the wall clock, not the
    // work, and the fault's was half a minute of it.
    const std::clock_t began = std::clock();

    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(bad.c_str(), nullptr, 0));
    ASSERT_TRUE(file);
    file->SetVerbosity(MP4_DETAILS_TABLE);
    std::string dump = Captured([&](FILE* out) { file->Dump(out, false); });
    EXPECT_NE(dump.find("sampleCount = 4294967295"), std::string::npos) << dump;
    MP4Track* track = file->m_pTracks[0];
    EXPECT_EQ(track->GetNumberOfSamples(), 0xFFFFFFFFu);
    ASSERT_EQ(track->GetReadableSampleCount(), bytes.size() / 256);
    u64 firstChunk = track->GetChunkOffset(1);
    ASSERT_GT(firstChunk, 0u);
    for (MP4SampleId id = 1; id <= track->GetReadableSampleCount(); id++) {
        bool sync = false;
        u64 start = 0, duration = 0, offset = 0;
        EXPECT_EQ(track->GetSampleInfo(id, &sync, &start, &duration, &offset), 256u);
        EXPECT_EQ(offset, firstChunk + 256 * (id - 1));
        EXPECT_EQ(start, 40u * (id - 1));
    }
    EXPECT_EQ(track->GetChunkSize(1), 0xFFFFFFFFu);
    u8* chunk = nullptr;
    u32 chunkSize = 1;
    track->ReadChunk(1, &chunk, &chunkSize);
    EXPECT_EQ(chunkSize, 0u);  // not in the file: nothing read
    MP4Free(chunk);
    file.reset();

    char* info = MP4FileInfo(bad.c_str(), nullptr, 0);
    ASSERT_NE(info, nullptr);
    MP4Free(info);
    CFileMP4 reader;
    ASSERT_TRUE(reader.Load(bad.c_str(), nullptr));
    EXPECT_EQ(reader.m_video.sampleCount, bytes.size() / 256);
    u8 buffer[256];
    u32 read = 0;
    while (reader.GetNextVideoSample(buffer, sizeof(buffer), nullptr, nullptr, nullptr, nullptr) >
           0)
        read++;
    // Those whose bytes lie in the file.
    EXPECT_EQ(read, std::min<u64>(bytes.size() / 256, (bytes.size() - firstChunk) / 256));
    EXPECT_GE(read, 2u);
    reader.Close(nullptr);
    std::string out = dir.File("out.mp4");
    EXPECT_FALSE(Cfile_mp4::OptimizeEx(bad.c_str(), nullptr, out.c_str(), 0));
    EXPECT_EQ(Cfile_mp4::Modify(bad.c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(ReadFile(bad), bytes);

    // Well under a second; the bound leaves room for the sanitizers and an emulator.
    EXPECT_LT(double(std::clock() - began) / CLOCKS_PER_SEC, 5.0);
}

// Uncompressed PCM: a fixed size of 1 counts frames (the classic form); a fixed size equal
// to the frame, as other tools write it, is the size of each sample as stored.
TEST(Pcm, SampleSizesAsStoredOrInFrames) {
    struct Case {
        const char* name;
        const char* type;
        u8 channels;
        const char* fixed;  // the stored fixed size
    } cases[] = {
        {"mono as stored", "sowt", 1, "00000002"},
        {"stereo as stored", "twos", 2, "00000004"},
        {"mono classic", "sowt", 1, "00000001"},
        {"stereo classic", "twos", 2, "00000001"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir.File("pcm.mov");
        const u32 frame = 2u * c.channels;
        std::vector<ByteString> written;
        {
            std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Create(path.c_str(), nullptr, false, 0, 0));
            MP4TrackId id = file->AddAudioTrack(16000, 1, 0x40);
            for (u32 i = 1; i <= 8; i++) {
                written.push_back(Sample('p', i, frame));
                file->WriteSample(id, written.back().data(), frame, 1, 0, true);
            }
            file->Close();
        }
        // The entry made a PCM one: its fields up to the sample size are those of "mp4a".
        ByteString bytes = Patched(ReadFile(path), "mp4a", 0, ByteString(c.type, c.type + 4));
        bytes = Patched(bytes, c.type, 20, {0, c.channels});
        WriteFile(path, Patched(bytes, "stsz", 8, H(c.fixed)));

        CFileMP4 reader;
        ASSERT_TRUE(reader.Load(path.c_str(), nullptr)) << c.name;
        ASSERT_EQ(reader.m_audio.sampleCount, 8u) << c.name;
        u8 buffer[16];
        for (u32 i = 0; i < 8; i++) {
            ASSERT_EQ(reader.GetAudioSampleInfo(static_cast<int>(i), nullptr, nullptr, nullptr,
                                                nullptr, nullptr),
                      static_cast<int>(frame))
                << c.name;
            ASSERT_EQ(reader.GetNextAudioSample(buffer, sizeof(buffer), nullptr),
                      static_cast<int>(frame))
                << c.name;
            EXPECT_EQ(ByteString(buffer, buffer + frame), written[i]) << c.name << " " << i;
        }
        reader.Close(nullptr);
        std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
        EXPECT_EQ(file->GetTrack(1)->GetTotalOfSampleSizes(), 8u * frame) << c.name;
        EXPECT_EQ(file->GetTrackMaxSampleSize(1), frame) << c.name;
        EXPECT_TRUE(Cfile_mp4::OptimizeEx(path.c_str(), nullptr, dir.File("out.mov").c_str(), 0))
            << c.name;
    }
}

// A movie box holding media data (a fuzzed file, say) is copied whole when rewritten.
TEST(Damaged, NestedMediaDataIsCopied) {
    TempDir dir;
    std::string path = dir.File("nested.mp4");
    MakeFile(path, 2, 0);
    ByteString bytes = ReadFile(path);
    std::vector<TopBox> boxes = TopLevel(bytes);
    ByteString moov(bytes.begin() + boxes[2].start + 8, bytes.end());
    ByteString nested = Box("mdat", H("0102030405"));
    ByteString padding = Box("free", H("'kept'"));
    ByteString file = Concat({ByteString(bytes.begin(), bytes.begin() + boxes[2].start),
                              Box("moov", Concat({moov, nested, padding}))});
    WriteFile(path, file);
    std::string out = dir.File("out.mp4");
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(path.c_str(), nullptr, out.c_str(), 0));
    ByteString written = ReadFile(out);
    std::vector<TopBox> result = TopLevel(written);
    ASSERT_EQ(result[1].type, "moov");
    ByteString tail(
        written.begin() + result[1].start + result[1].size - nested.size() - padding.size(),
        written.begin() + result[1].start + result[1].size);
    EXPECT_EQ(tail, Concat({nested, padding}));
}

}  // namespace

namespace {

// A movie whose video samples live in another file, named by its data reference.
void MakeReferencingFile(const std::string& path, const std::string& location) {
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Create(path.c_str(), nullptr, false, 0, 0));
    MP4TrackId video = file->AddH264VideoTrack(1000, 40, 64, 48, 66, 0xC0, 30, 3);
    for (u32 i = 1; i <= 3; i++) {
        ByteString s = Sample('v', i, 20);
        file->WriteSample(video, s.data(), 20, 40, 0, true);
    }
    file->AddDataReference(video, location.c_str());
    file->SetTrackIntegerProperty(video, "mdia.minf.stbl.stsd.avc1.dataReferenceIndex", 2);
    file->Close();
}

}  // namespace

TEST(DataReference, ResolvedOnlyInsideTheMoviesDirectory) {
    TempDir dir;
    mkdir(dir.File("movies").c_str(), 0700);
    std::string movie = dir.File("movies/movie.mp4");
    MakeReferencingFile(movie, "file:media.bin");
    // The referenced file: the movie's bytes with every sample byte inverted.
    ByteString media = ReadFile(movie);
    for (size_t at = 32; at < 32 + 60; at++) media[at] = static_cast<u8>(~media[at]);
    WriteFile(dir.File("movies/media.bin"), media);
    WriteFile(dir.File("outside.bin"), media);
    symlink("../outside.bin", dir.File("movies/link.bin").c_str());
    struct Case {
        std::string location;
        bool read;
    } cases[] = {
        {"file:media.bin", true},       {"file://localhost" + dir.File("movies/media.bin"), true},
        {"file:../outside.bin", false}, {"file://" + dir.File("outside.bin"), false},
        {"file:link.bin", false},       {"http://example.invalid/media.bin", false},
    };
    for (const Case& c : cases) {
        MakeReferencingFile(movie, c.location);
        CFileMP4 reader;
        ASSERT_TRUE(reader.Load(movie.c_str(), nullptr)) << c.location;
        u8 buffer[64];
        int got =
            reader.GetNextVideoSample(buffer, sizeof(buffer), nullptr, nullptr, nullptr, nullptr);
        if (c.read) {
            ASSERT_EQ(got, 20) << c.location;
            EXPECT_EQ(buffer[0], static_cast<u8>(~'v')) << c.location;
        } else {
            EXPECT_EQ(got, 0) << c.location;
        }
        reader.Close(nullptr);
    }
    // Rewriting would copy the media here while the reference still points there.
    EXPECT_FALSE(Cfile_mp4::OptimizeEx(movie.c_str(), nullptr, nullptr, 0));
    EXPECT_EQ(Cfile_mp4::Modify(movie.c_str(), nullptr, 0), nullptr);
}

namespace {

// --- tags of files from other tools ---

ByteString FullBox(const char* type, const ByteString& payload) {
    return Box(type, Concat({H("00000000"), payload}));
}

ByteString Item(const char* code, const ByteString& data) {
    return Box(code, Box("data", data));
}

// A file of this library with this user data as the movie box's last child.
std::string FileWithUserData(TempDir& dir, const char* name, const ByteString& udta) {
    std::string path = dir.File(name);
    MakeFile(path, 2, 0);
    ByteString bytes = ReadFile(path);
    std::vector<TopBox> boxes = TopLevel(bytes);
    auto moov =
        std::find_if(boxes.begin(), boxes.end(), [](const TopBox& b) { return b.type == "moov"; });
    ByteString out(bytes.begin(), bytes.begin() + static_cast<long>(moov->start + moov->size));
    out.insert(out.end(), udta.begin(), udta.end());
    u32 size = static_cast<u32>(moov->size + udta.size());
    for (int i = 0; i < 4; i++) out[moov->start + i] = static_cast<u8>(size >> (24 - 8 * i));
    out.insert(out.end(), bytes.begin() + static_cast<long>(moov->start + moov->size), bytes.end());
    WriteFile(path, out);
    return path;
}

// The movie box's user data, as the file holds it.
ByteString UserData(const std::string& path) {
    ByteString bytes = ReadFile(path);
    TopBox moov{};
    for (const TopBox& b : TopLevel(bytes)) {
        if (b.type == "moov") moov = b;
    }
    for (size_t at = moov.start + 8; at + 8 <= moov.start + moov.size;) {
        u32 size = Be32(bytes, at);
        if (size < 8) break;
        if (!std::memcmp(&bytes[at + 4], "udta", 4))
            return ByteString(bytes.begin() + static_cast<long>(at),
                              bytes.begin() + static_cast<long>(at + size));
        at += size;
    }
    return {};
}

template <class Change>
bool Tagged(const std::string& path, Change change) {
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Modify(path.c_str(), nullptr, 0));
    if (!file) return false;
    bool ok = change(file.get());
    file->Close();
    return ok;
}

std::string TextOf(Cfile_mp4* file, bool (Cfile_mp4::*getter)(char**)) {
    char* text = nullptr;
    bool ok = (file->*getter)(&text);
    std::string out = ok && text ? text : "<none>";
    MP4Free(text);
    return out;
}

std::string Named(Cfile_mp4* file, u32 index, ByteString* value) {
    const char* name = nullptr;
    u8* bytes = nullptr;
    u32 size = 0;
    if (!file->GetMetadataByIndex(index, &name, &bytes, &size)) return "<none>";
    value->assign(bytes, bytes + size);
    MP4Free(bytes);
    return name;
}

// A keyed list (handler "mdta", as ffmpeg's use_metadata_tags and phones write it): a tag is
// set through its key, a new key in the form the file's keys have; the handler stays; a tag
// that has no key is refused.
TEST(TheirTags, KeyedListsAreSetThroughTheirKeys) {
    TempDir dir;
    ByteString hdlr = FullBox("hdlr", H("{4} 'mdta' {12} 00"));
    auto key = [](const char* name) {
        return Concat({atomtest::U32BE(static_cast<u32>(std::strlen(name) + 8)), H("'mdta'"),
                       ByteString(name, name + std::strlen(name))});
    };
    auto item = [](u32 index, const char* text) {
        return Box("\x01\x01\x01\x01",
                   Box("data", Concat({H("00000001 00000000"),
                                       ByteString(text, text + std::strlen(text))})));
    };
    auto keyed = [&](std::initializer_list<const char*> names,
                     std::initializer_list<std::pair<u32, const char*>> items) {
        ByteString keys = H("00000000");
        keys.insert(keys.end(), {0, 0, 0, static_cast<u8>(names.size())});
        for (const char* name : names) keys = Concat({keys, key(name)});
        ByteString list;
        for (const auto& i : items) {
            ByteString box = item(i.first, i.second);
            box[7] = static_cast<u8>(i.first);
            box[4] = box[5] = box[6] = 0;
            list = Concat({list, box});
        }
        return Box("udta", FullBox("meta", Concat({hdlr, Box("keys", keys), Box("ilst", list)})));
    };
    std::string path = FileWithUserData(
        dir, "keyed.mp4", keyed({"title", "com.example.custom"}, {{1, "T"}, {2, "C"}}));
    EXPECT_TRUE(Tagged(path, [](Cfile_mp4* f) { return f->SetMetadataName("New"); }));
    EXPECT_TRUE(Tagged(path, [](Cfile_mp4* f) { return f->SetMetadataWriter("W"); }));
    EXPECT_FALSE(Tagged(path, [](Cfile_mp4* f) { return f->SetMetadataTrack(1, 2); }));
    EXPECT_EQ(atomtest::Hex(UserData(path)),
              atomtest::Hex(keyed({"title", "com.example.custom", "composer"},
                                  {{1, "New"}, {2, "C"}, {3, "W"}})));
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    ByteString value;
    EXPECT_EQ(Named(file.get(), 0, &value), "\xA9nam");
    EXPECT_EQ(value, H("'New'"));
    EXPECT_EQ(Named(file.get(), 1, &value), "com.example.custom");
    EXPECT_EQ(value, H("'C'"));
    EXPECT_EQ(TextOf(file.get(), &Cfile_mp4::GetMetadataWriter), "W");
}

// QuickTime text items and a chapter list beside the item list: each write changes the one
// meta box, and the items keep their bytes.
TEST(TheirTags, QuickTimeUserDataKeepsOneMetaBox) {
    TempDir dir;
    ByteString text = Box("\xA9nam", H("0005 55c4 'Title'"));
    ByteString chapters = Box("chpl", H("01000000 00000000 01 0000000000000000 03 'One'"));
    std::string path = FileWithUserData(dir, "qt.mov", Box("udta", Concat({text, chapters})));
    EXPECT_TRUE(Tagged(path, [](Cfile_mp4* f) { return f->SetMetadataName("One"); }));
    EXPECT_TRUE(Tagged(path, [](Cfile_mp4* f) { return f->SetMetadataName("Two"); }));
    ByteString meta =
        FullBox("meta", Concat({FullBox("hdlr", H("{4} 'mdir' 'appl' {8} 00")),
                                Box("ilst", Item("\xA9nam", H("00000001 00000000 'Two'")))}));
    // The text item takes the name too, in its language: no reader shows the old one.
    EXPECT_EQ(
        atomtest::Hex(UserData(path)),
        atomtest::Hex(Box("udta", Concat({Box("\xA9nam", H("0003 55c4 'Two'")), chapters, meta}))));
}

// Every text of the user data's text items is handed out, of the movie and of a track; a
// tag set replaces each text item of its code (all languages) by one text, the tool also in
// QuickTime's "\xA9swr", the comment also in a "\xA9des" that held the same text (ffmpeg's
// copy), and leaves other items and what is not laid out as texts alone. A value that is not
// plain ASCII goes under an ISO language when the item had a Macintosh one.
TEST(TheirTags, QuickTimeTextItemsAreListedAndSet) {
    // Codes whose second byte is a hex digit, apart from the copyright sign.
    const std::string artistCode = std::string("\xA9") + "ART";
    const std::string commentCode = std::string("\xA9") + "cmt";
    const std::string descriptionCode = std::string("\xA9") + "des";
    TempDir dir;
    ByteString name = Box("\xA9nam", H("0002 55c4 'T1' 0003 0000 'T-2'"));
    ByteString tool = Box("\xA9swr", H("0004 55c4 'Lavf'"));
    ByteString artist = Box(artistCode.c_str(), H("0001 0000 'A'"));
    ByteString comment = Box(commentCode.c_str(), H("0004 55c4 'Same'"));
    ByteString copy = Box(descriptionCode.c_str(), H("0004 55c4 'Same'"));
    ByteString odd = Box("\xA9gen", H("00ff 55c4 'short'"));
    std::string path = FileWithUserData(
        dir, "qt.mov", Box("udta", Concat({name, tool, artist, comment, copy, odd})));
    struct Text {
        std::string code, text;
        u16 language;
        bool operator==(const Text& o) const {
            return code == o.code && text == o.text && language == o.language;
        }
    };
    auto texts = [&](MP4TrackId track) {
        std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
        std::vector<Text> found;
        const char* code = nullptr;
        u8* bytes = nullptr;
        u32 size = 0;
        u16 language = 0;
        for (u32 i = 0; file->GetUserDataText(track, i, &code, &bytes, &size, &language); i++) {
            found.push_back({code, std::string(bytes, bytes + size), language});
            MP4Free(bytes);
        }
        return found;
    };
    EXPECT_EQ(texts(0), (std::vector<Text>{{"\xA9nam", "T1", 0x55c4},
                                           {"\xA9nam", "T-2", 0},
                                           {"\xA9swr", "Lavf", 0x55c4},
                                           {artistCode, "A", 0},
                                           {commentCode, "Same", 0x55c4},
                                           {descriptionCode, "Same", 0x55c4}}));
    EXPECT_TRUE(texts(1).empty());
    EXPECT_TRUE(Tagged(path, [](Cfile_mp4* f) {
        return f->SetMetadataName("N") && f->SetMetadataTool("Tl") &&
               f->SetMetadataArtist("\xC3\xA9") && f->SetMetadataComment("C");
    }));
    ByteString udta = UserData(path);
    ByteString expected = Concat(
        {Box("\xA9nam", H("0001 55c4 'N'")), Box("\xA9swr", H("0002 55c4 'Tl'")),
         Box(artistCode.c_str(), H("0002 55c4 c3a9")), Box(commentCode.c_str(), H("0001 55c4 'C'")),
         Box(descriptionCode.c_str(), H("0001 55c4 'C'")), odd});
    ASSERT_GE(udta.size(), 8 + expected.size());
    EXPECT_EQ(atomtest::Hex(ByteString(udta.begin() + 8, udta.begin() + 8 + expected.size())),
              atomtest::Hex(expected));
}

// Items of codes that have no row of their own hand out their values.
TEST(TheirTags, EveryItemHandsOutItsValue) {
    TempDir dir;
    ByteString list = Concat(
        {Item("aART", H("00000001 00000000 'AA'")), Item("cprt", H("00000001 00000000 'Cp'")),
         Item("\xA9lyr", H("00000001 00000000 'Ly'")), Item("stik", H("00000015 00000000 01"))});
    std::string path = FileWithUserData(
        dir, "items.m4a",
        Box("udta", FullBox("meta", Concat({FullBox("hdlr", H("{4} 'mdir' 'appl' {8} 00")),
                                            Box("ilst", list)}))));
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    const std::pair<const char*, ByteString> expected[] = {
        {"aART", H("'AA'")}, {"cprt", H("'Cp'")}, {"\xA9lyr", H("'Ly'")}, {"stik", H("01")}};
    for (u32 i = 0; i < 4; i++) {
        ByteString value;
        EXPECT_EQ(Named(file.get(), i, &value), expected[i].first) << i;
        EXPECT_EQ(value, expected[i].second) << i;
    }
}

// A last box whose size runs to the end of the file would take in the movie box written
// after it: its size now gives its extent, and the tag is read back.
TEST(TheirTags, ModifyClosesALastBoxOpenToTheEnd) {
    TempDir dir;
    std::string source = dir.File("source.mp4");
    std::string path = dir.File("open.mp4");
    MakeFile(source, 3, 2);
    ASSERT_TRUE(Cfile_mp4::OptimizeEx(source.c_str(), nullptr, path.c_str(), 0));
    ByteString bytes = ReadFile(path);
    std::vector<TopBox> boxes = TopLevel(bytes);
    ASSERT_EQ(boxes.back().type, "mdat");
    for (int i = 0; i < 4; i++) bytes[boxes.back().start + i] = 0;
    WriteFile(path, bytes);
    EXPECT_TRUE(Tagged(path, [](Cfile_mp4* f) { return f->SetMetadataName("Mine"); }));
    ByteString after = ReadFile(path);
    EXPECT_EQ(Be32(after, boxes.back().start), boxes.back().size);
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    EXPECT_EQ(TextOf(file.get(), &Cfile_mp4::GetMetadataName), "Mine");
}

// A file loaded after another one keeps nothing of it: without a video track, no video
// matrix is handed out.
TEST(Load, ASecondFileKeepsNothingOfTheFirst) {
    TempDir dir;
    std::string both = dir.File("both.mp4");
    std::string audio = dir.File("audio.mp4");
    MakeFile(both, 3, 2);
    {
        std::unique_ptr<Cfile_mp4> file(
            Cfile_mp4::CreateEx(audio.c_str(), nullptr, false, 0, 0, 0, nullptr, 0, nullptr, 0));
        MP4TrackId track = file->AddAudioTrack(1000, 25, 0x40);
        ByteString s = Sample('a', 1, 12);
        file->WriteSample(track, s.data(), static_cast<u32>(s.size()), 25, 0, true);
        file->Close();
    }
    CFileMP4 reader;
    ASSERT_TRUE(reader.Load(both.c_str(), nullptr));
    reader.Close(nullptr);
    ASSERT_TRUE(reader.Load(audio.c_str(), nullptr));
    u8 matrix[38];
    std::memset(matrix, 0xEE, sizeof(matrix));
    reader.GetVideoMatrix(matrix);
    EXPECT_EQ(ByteString(matrix, matrix + 38), ByteString(38, 0xEE));
    u8 buffer[64];
    EXPECT_EQ(reader.GetNextVideoSample(buffer, 64, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(reader.GetNextAudioSample(buffer, 64, nullptr), 12);
    reader.Close(nullptr);
}

}  // namespace
