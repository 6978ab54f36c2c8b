// The writing side of the file object, its tracks and the writer layer: sample tables as
// samples arrive, the written layout, the H.264 and ADTS input, the player blocks, and the
// recording API's answers. Files are read back by reading the written bytes.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "aac.h"
#include "atoms_test_util.h"
#include "boxlet.h"
#include "filemp4.h"
#include "mp4.h"
#include "mpeg4visual.h"

namespace {

using atomtest::ByteString;
using atomtest::ReadFile;
using atomtest::TempDir;
using Bytes = std::vector<u8>;

// Turns pairs of hex digits into bytes. Spaces are skipped between pairs only, and the loop needs
// two characters to go on, so a single digit left at the end is dropped. Text that is not hex
// makes std::stoi throw, which fails the test.
Bytes FromHex(const char* hex) {
    Bytes out;
    for (const char* p = hex; p[0] && p[1];) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back(static_cast<u8>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 16x16 baseline stream made by libx264: parameter sets, an IDR slice and a P slice.
const Bytes kSps = FromHex("6742c00ad91ec044000003000400000300f03c489920");
// The low five bits of a NAL unit's first byte are its type: 0x68 is 8 (picture parameters), 0x65
// is 5 (IDR slice), 0x41 is 1 (other slice), 0x09 is 9 (delimiter) and 0x06 is 6 (SEI). The writer
// sorts units by this value.
const Bytes kPps = FromHex("68cb83cb20");
const Bytes kIdr = FromHex("6588840af26280017c");
const Bytes kP = FromHex("419a3813ea");
// Annex B streams separate units with start codes of four or three bytes; the tests mix both forms
// because the splitter has to accept either.
const Bytes kSc4 = {0, 0, 0, 1};
const Bytes kSc3 = {0, 0, 1};
const Bytes kAud = FromHex("09f0");
const Bytes kSei = FromHex("0605ffff00");

// The four-byte big-endian length that replaces the start code in front of a unit inside an MP4
// sample.
Bytes Length(const Bytes& nal) {
    u32 n = static_cast<u32>(nal.size());
    return {static_cast<u8>(n >> 24), static_cast<u8>(n >> 16), static_cast<u8>(n >> 8),
            static_cast<u8>(n)};
}

// An ADTS AAC-LC frame of 44100 Hz stereo around a payload.
Bytes Adts(const Bytes& payload, bool crc = false) {
    // The ADTS frame length counts the header too: 7 bytes, or 9 with a checksum. It is a 13-bit
    // field spread over three header bytes, so the payload must keep it below 8192. A 3-byte
    // payload gives length 10, stored as 0x80, 0x01, 0x5F.
    u32 length = static_cast<u32>(payload.size()) + (crc ? 9 : 7);
    Bytes header = {0xFF,
                    static_cast<u8>(crc ? 0xF0 : 0xF1),
                    0x50,
                    static_cast<u8>(0x80 | (length >> 11)),
                    static_cast<u8>(length >> 3),
                    static_cast<u8>(((length & 7) << 5) | 0x1F),
                    0xFC};
    // The low bit of the second header byte means that no checksum follows, so it is 0xF1 without
    // these two bytes and 0xF0 with them.
    if (crc) header.insert(header.end(), {0x12, 0x34});
    return Cat({header, payload});
}

// Reads a big-endian 32-bit value. The casts come before the shifts because a byte promoted to int
// could overflow when moved into the top bits. The caller makes sure that four bytes exist at that
// place.
u32 BE32(const Bytes& b, size_t at) {
    return (u32(b[at]) << 24) | (u32(b[at + 1]) << 16) | (u32(b[at + 2]) << 8) | b[at + 3];
}

// The first box of that type in a byte range (searched by its type code, as tests do).
size_t FindBox(const Bytes& b, const char* type, size_t from = 0) {
    // The type code follows the four-byte size, so the search starts at from + 4 and answers the
    // start of the box, i - 4. Payload bytes that spell the type would match as well. Passing the
    // last hit plus one finds the next occurrence.
    for (size_t i = from + 4; i + 4 <= b.size(); i++)
        if (!std::memcmp(&b[i], type, 4)) return i - 4;
    return std::string::npos;
}

class Writer : public ::testing::Test {
protected:
    // The counter outlives a single array, so it is cleared before each test; the check after the
    // test then covers that test's own accesses.
    void SetUp() override { MP4ResetBadIndexCount(); }
    // Code that builds files never asks an array for an element it does not hold.
    void TearDown() override { EXPECT_EQ(MP4GetBadIndexCount(), 0u); }

    // Names are resolved inside the fixture's own directory, so tests can reuse names such as
    // a.mp4.
    std::string File(const char* name) { return m_dir.File(name); }
    Bytes Read(const char* name) {
        ByteString s = ReadFile(File(name));
        return Bytes(s.begin(), s.end());
    }

    TempDir m_dir;
};

// --- tracks ---

struct TrackFile {
    // Owns a file under construction and deletes it at the end of the scope. The helpers use the
    // pointer without a check, so the path must be one that can be created.
    explicit TrackFile(const std::string& path, u32 flags = 1)
        : file(Cfile_mp4::CreateEx(path.c_str(), nullptr, false, 0, flags, 0, nullptr, 0, nullptr,
                                   0)) {}
    ~TrackFile() { delete file; }
    u64 Integer(MP4TrackId id, const char* path) { return file->GetTrackIntegerProperty(id, path); }
    // Reads a whole table column as a list. A property that is not found and a table without rows
    // both give an empty list, so a test that cares about the difference has to look for the atom
    // itself. The cast holds for paths that name an integer column.
    std::vector<u64> Column(MP4TrackId id, const char* path) {
        Catom_property* p = nullptr;
        std::vector<u64> out;
        if (!file->FindProperty(file->MakeTrackName(id, path), &p)) return out;
        auto* column = static_cast<Catom_property_integer*>(p);
        for (u32 i = 0; i < column->GetCount(); i++) out.push_back(column->GetValue(i));
        return out;
    }
    Cfile_mp4* file;
};

// While all samples are of one size, the box stores that size once and keeps no table. The first
// different size sets the common size to 0, and the table must then be filled in for the earlier
// samples too: 100, 100, 100, 50.
TEST_F(Writer, SampleSizesStayFixedUntilOneDiffers) {
    TrackFile t(File("a.mp4"));
    MP4TrackId id = t.file->AddVideoTrackDefault(1000, 33, 16, 16, "avc1");
    Bytes sample(100, 7);
    for (int i = 0; i < 3; i++) t.file->WriteSample(id, sample.data(), 100, 33);
    EXPECT_EQ(t.Integer(id, "mdia.minf.stbl.stsz.sampleSize"), 100u);
    EXPECT_TRUE(t.Column(id, "mdia.minf.stbl.stsz.entries.sampleSize").empty());
    t.file->WriteSample(id, sample.data(), 50, 33);
    EXPECT_EQ(t.Integer(id, "mdia.minf.stbl.stsz.sampleSize"), 0u);
    EXPECT_EQ(t.Column(id, "mdia.minf.stbl.stsz.entries.sampleSize"),
              (std::vector<u64>{100, 100, 100, 50}));
    EXPECT_EQ(t.Integer(id, "mdia.minf.stbl.stsz.sampleCount"), 4u);
}

// Only neighbours with the same duration share a row, so 33, 33, 34, 33 makes three rows and the
// last 33 does not join the first two. A duration of 0 is an ordinary value with a row of its own.
TEST_F(Writer, TimeTablesRunLengthCoded) {
    struct Case {
        std::vector<u64> durations;
        std::vector<u64> counts, deltas;
    } cases[] = {
        {{33, 33, 34, 33}, {2, 1, 1}, {33, 34, 33}},
        {{1024, 1024, 1024, 1024, 1024}, {5}, {1024}},
        {{0, 40, 40}, {1, 2}, {0, 40}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "t" + std::to_string(n++) + ".mp4";
        TrackFile t(File(name.c_str()));
        MP4TrackId id = t.file->AddVideoTrackDefault(1000, 33, 16, 16, "avc1");
        // One byte per sample is enough, since the durations alone decide the table.
        u8 byte = 1;
        for (u64 d : c.durations) t.file->WriteSample(id, &byte, 1, d);
        EXPECT_EQ(t.Column(id, "mdia.minf.stbl.stts.entries.sampleCount"), c.counts);
        EXPECT_EQ(t.Column(id, "mdia.minf.stbl.stts.entries.sampleDelta"), c.deltas);
    }
}

// The media header counts in the track's time scale, 44100, and the track and movie headers count
// in the movie's, 1000. Converting the sum on each write keeps the rounding error from growing
// with the number of samples.
TEST_F(Writer, AudioTrackHeaderDurationConvertsTheTotal) {
    TrackFile t(File("a.mp4"));
    MP4TrackId id = t.file->AddAudioTrack(44100, 1024, 0x40);
    u8 frame[10] = {};
    for (int i = 0; i < 5; i++) t.file->WriteSample(id, frame, 10, 1024);
    EXPECT_EQ(t.Integer(id, "mdia.mdhd.duration"), 5120u);
    // 5120 / 44100 s is 116.1 ms; five truncated 23s would give 115.
    EXPECT_EQ(t.Integer(id, "tkhd.duration"), 116u);
    EXPECT_EQ(t.file->GetDuration(), 116u);
}

// Both tracks get four samples. Where all are sync samples with offset 0, neither table is made,
// which to a reader means just that. In the other track the tables appear midway, so they must
// also account for the samples written before.
TEST_F(Writer, SyncAndRenderingTablesAppearOnlyWhenNeeded) {
    TrackFile t(File("a.mp4"));
    MP4TrackId all = t.file->AddVideoTrackDefault(1000, 33, 16, 16, "avc1");
    MP4TrackId some = t.file->AddVideoTrackDefault(1000, 33, 16, 16, "avc1");
    u8 b = 0;
    const bool sync[] = {true, false, false, true};
    const u64 offsets[] = {0, 0, 5, 5};
    for (int i = 0; i < 4; i++) {
        t.file->WriteSample(all, &b, 1, 33, 0, true);
        t.file->WriteSample(some, &b, 1, 33, offsets[i], sync[i]);
    }
    EXPECT_EQ(t.file->FindAtom(t.file->MakeTrackName(all, "mdia.minf.stbl.stss")), nullptr);
    EXPECT_EQ(t.file->FindAtom(t.file->MakeTrackName(all, "mdia.minf.stbl.ctts")), nullptr);
    EXPECT_EQ(t.Column(some, "mdia.minf.stbl.stss.entries.sampleNumber"), (std::vector<u64>{1, 4}));
    EXPECT_EQ(t.Column(some, "mdia.minf.stbl.ctts.entries.sampleCount"), (std::vector<u64>{2, 2}));
    // The third sample brings the first offset other than 0; the row of two samples with offset 0
    // is made up for those already written.
    EXPECT_EQ(t.Column(some, "mdia.minf.stbl.ctts.entries.sampleOffset"), (std::vector<u64>{0, 5}));
}

// Sample numbers start at 1. No offset table exists after five samples with offset 0, so setting
// sample 3 has to create one and split the run into 2 before, 1 changed and 2 after; the
// neighbours keep their 0.
TEST_F(Writer, RenderingOffsetOfOneSampleSplitsItsEntry) {
    TrackFile t(File("a.mp4"));
    MP4TrackId id = t.file->AddVideoTrackDefault(1000, 33, 16, 16, "avc1");
    u8 b = 0;
    for (int i = 0; i < 5; i++) t.file->WriteSample(id, &b, 1, 33, 0, true);
    t.file->SetSampleRenderingOffset(id, 3, 9);
    EXPECT_EQ(t.Column(id, "mdia.minf.stbl.ctts.entries.sampleCount"), (std::vector<u64>{2, 1, 2}));
    EXPECT_EQ(t.Column(id, "mdia.minf.stbl.ctts.entries.sampleOffset"),
              (std::vector<u64>{0, 9, 0}));
    EXPECT_EQ(t.file->GetSampleRenderingOffset(id, 3), 9u);
    // No edit was added to this track, and the answer for edit 0 is all ones instead of a time
    // that could be mistaken for a real start.
    EXPECT_EQ(t.file->GetTrackEditStart(id, 0), ~u64(0));
}

TEST_F(Writer, MaxBitrateIsTheBusiestSecond) {
    // With a time scale of 1000 and a duration of 100, ten samples of 1000 bytes fall in one
    // second: 10 * 1000 * 8 = 80000 bits. A single sample counts as 8000 bits for its second, but
    // the average divides by the real 0.1 s and gives 80000, so the maximum can lie below the
    // average.
    struct Case {
        int samples;
        u32 maxBitrate;
    } cases[] = {
        // 20 samples of 1000 bytes every 100 ms: ten start in any second.
        {20, 80000},
        // A track shorter than a second: all it holds.
        {10, 80000},
        {1, 8000},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "r" + std::to_string(n++) + ".mp4";
        TrackFile t(File(name.c_str()));
        MP4TrackId id = t.file->AddAudioTrack(1000, 100, 0x40);
        Bytes sample(1000, 1);
        for (int i = 0; i < c.samples; i++) t.file->WriteSample(id, sample.data(), 1000, 100);
        EXPECT_EQ(t.file->GetTrack(id)->GetMaxBitrate(), c.maxBitrate) << c.samples;
        EXPECT_EQ(t.file->GetTrack(id)->GetAvgBitrate(), 80000u);
    }
}

// Track ids start at 1 and go up by one, and the movie header holds the next free one. A parameter
// set that is already stored is accepted without a second copy, so callers can hand over every set
// they meet in the stream.
TEST_F(Writer, TracksGetIdsInOrderAndParameterSetsOnce) {
    TrackFile t(File("a.mp4"));
    MP4TrackId video = t.file->AddH264VideoTrack(1000, 33, 16, 16, 66, 0xC0, 10, 3);
    MP4TrackId audio = t.file->AddAudioTrack(44100, 1024, 0x40);
    EXPECT_EQ(video, 1u);
    EXPECT_EQ(audio, 2u);
    EXPECT_EQ(t.file->GetIntegerProperty("moov.mvhd.nextTrackId"), 3u);
    Bytes other = kSps;
    // Flipping the last bit keeps the length the same, so the sets have to be told apart by
    // content.
    other.back() ^= 1;
    for (const Bytes* sps : std::initializer_list<const Bytes*>{&kSps, &kSps, &other})
        EXPECT_TRUE(
            t.file->AddH264SequenceParameterSet(video, sps->data(), static_cast<u16>(sps->size())));
    EXPECT_EQ(t.Integer(video, "mdia.minf.stbl.stsd.avc1.avcC.numOfSequenceParameterSets"), 2u);
    // The audio track has no H.264 configuration to add to, which is reported as false.
    EXPECT_FALSE(t.file->AddH264SequenceParameterSet(audio, kSps.data(), 4));

    // The decoder configuration: none on avc1, made on first use on mp4a and replaced.
    const u8 first[2] = {0x12, 0x10};
    const u8 second[2] = {0x11, 0x88};
    t.file->SetTrackESConfiguration(video, first, 2);
    t.file->SetTrackESConfiguration(audio, first, 2);
    t.file->SetTrackESConfiguration(audio, second, 2);
    u8* config = nullptr;
    u32 size = 0;
    // The bytes arrive in a block that the caller frees with MP4Free. Only the second
    // configuration is left: setting it again replaces the old one and does not append.
    t.file->GetTrackESConfiguration(audio, &config, &size);
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(Bytes(config, config + 2), Bytes(second, second + 2));
    MP4Free(config);
    // Time scales are divisors in the duration conversions, so 0 is ignored and the old value
    // stays. A new track given 0 gets 1000.
    t.file->SetTimeScale(0);
    t.file->SetTrackTimeScale(audio, 0);
    EXPECT_EQ(t.file->GetTimeScale(), 1000u);
    EXPECT_EQ(t.file->GetTrackTimeScale(audio), 44100u);
    EXPECT_EQ(t.file->GetTrackTimeScale(t.file->AddTrack("vide", 0)), 1000u);
}

// The encrypted entries as written for an empty track: the fields and esds of "mp4a" or
// "mp4v", then the protection scheme with the original format, the scheme, the key-management
// URI and the selective-encryption settings.
const char* const kSinf =
    "00000054 'sinf' 0000000c 'frma' %s 00000014 'schm' 00000000 'iAEC' 00000001 "
    "0000002c 'schi' 00000015 'iKMS' 00000000 'http://k' 00 0000000f 'iSFM' 00000000 80 04 08";
// An ES descriptor with ES id 0 and a decoder configuration of the object type and stream
// type (no decoder-specific information yet), then the predefined SL configuration 2.
const char* const kEnca =
    "000000a4 'enca' {6} 0001 {8} 0002 0010 {4} ac44 0000 "
    "0000002c 'esds' 00000000 03808080 1b 0000 00 04808080 0d 40 15 000000 00000000 00000000 "
    "06808080 01 02 ";
// The nested sizes have to agree: 86 bytes of header and video fields, 44 of esds and 84 of sinf
// make 214, which is 0xd6. A field added to an inner box changes the size of each box around it.
// For the audio entry the sum is 36 + 44 + 84 = 164, or 0xa4.
const char* const kEncv =
    "000000d6 'encv' {6} 0001 {16} 0140 00f0 00480000 00480000 00000000 0001 {32} 0018ffff "
    "0000002c 'esds' 00000000 03808080 1b 0000 00 04808080 0d 20 11 000000 00000000 00000000 "
    "06808080 01 02 ";

// Puts the original format into the shared protection part and appends it to the entry. The text
// is parsed to bytes and printed again, so spacing in the constants does not matter when it is
// compared with the written entry.
std::string EncryptedEntry(const char* entry, const char* format) {
    char sinf[256];
    std::snprintf(sinf, sizeof(sinf), kSinf, format);
    return atomtest::Hex(atomtest::H(std::string(entry) + sinf));
}

// The short forms of the encrypted tracks unpack their record into the long forms; the
// key-management URI is taken over (freed) and cleared in the record. Both forms give the
// same movie box, with every field of the entry set.
TEST_F(Writer, EncryptedTracksFromASessionRecord) {
    // [video][short form], creation and modification times cleared; closing the file sets the
    // movie header's modification time again, to the second it closes in, so that one is
    // cleared in the bytes.
    Bytes moov[2][2];
    for (int video = 0; video < 2; video++) {
        for (int shortForm = 0; shortForm < 2; shortForm++) {
            std::string name = "enc" + std::to_string(video) + std::to_string(shortForm) + ".mp4";
            TrackFile t(File(name.c_str()), 0);
            // The URI must come from malloc because the short form frees it; 9 bytes are the eight
            // characters and the terminator.
            char* uri = static_cast<char*>(std::malloc(9));
            std::memcpy(uri, "http://k", 9);
            // The first value is the scheme iAEC as one number. The next ones return in the
            // expected bytes: version 1 in schm, and true, 4 and 8 as 80 04 08 in iSFM.
            ismacryp_session_params params = {0x69414543, 1, 4, 8, true, uri};
            MP4TrackId id;
            if (shortForm)
                id = video ? t.file->AddEncVideoTrack(1000, 40, 320, 240, &params, 0x20)
                           : t.file->AddEncAudioTrack(44100, 1024, &params, 0x40);
            else
                id = video ? t.file->AddEncVideoTrack(1000, 40, 320, 240, 0x20, 0x69414543, 1, 4, 8,
                                                      true, uri)
                           : t.file->AddEncAudioTrack(44100, 1024, 0x40, 0x69414543, 1, 4, 8, true,
                                                      uri);
            ASSERT_EQ(id, 1u);
            // The cleared pointer keeps the owner of the record from using or freeing the URI
            // after the call has taken it over. The long form receives the values one by one and
            // leaves the record untouched.
            EXPECT_EQ(params.kmsUri, shortForm ? nullptr : uri);
            EXPECT_EQ(t.file->GetTrackTimeScale(id), video ? 1000u : 44100u);
            EXPECT_EQ(t.file->GetTrackFixedSampleDuration(id), video ? 40u : 1024u);
            EXPECT_EQ(t.file->GetTrackMediaDataName(id), std::string(video ? "encv" : "enca"));
            EXPECT_TRUE(t.file->IsIsmaCrypMediaTrack(id));
            for (const char* time :
                 {"moov.mvhd.creationTime", "moov.mvhd.modificationTime",
                  "moov.trak.tkhd.creationTime", "moov.trak.tkhd.modificationTime",
                  "moov.trak.mdia.mdhd.creationTime", "moov.trak.mdia.mdhd.modificationTime"})
                t.file->SetIntegerProperty(time, 0);
            t.file->Close();
            Bytes written = Read(name.c_str());
            size_t at = FindBox(written, "moov");
            ASSERT_NE(at, std::string::npos);
            // The movie box is the last one in the file, so everything from its start to the end
            // belongs to it.
            moov[video][shortForm].assign(written.begin() + at, written.end());
            size_t mvhd = FindBox(moov[video][shortForm], "mvhd");
            ASSERT_NE(mvhd, std::string::npos);
            ASSERT_EQ(moov[video][shortForm][mvhd + 8], 0);  // version 0: 32-bit times
            // The modification time lies at 16: 8 bytes of box header, 4 of version and flags and
            // 4 of creation time. With version 1 the times are wider and this place would be
            // wrong, hence the check before it.
            std::fill_n(moov[video][shortForm].begin() + mvhd + 16, 4, 0);
        }
        EXPECT_EQ(moov[video][1], moov[video][0]) << video;
        const char* type = video ? "encv" : "enca";
        size_t at = FindBox(moov[video][1], type);
        ASSERT_NE(at, std::string::npos) << type;
        // The size read from the bytes is checked against the buffer before it is used to cut the
        // entry out.
        ASSERT_LE(at + BE32(moov[video][1], at), moov[video][1].size()) << type;
        Bytes entry(moov[video][1].begin() + at,
                    moov[video][1].begin() + at + BE32(moov[video][1], at));
        EXPECT_EQ(atomtest::Hex(entry),
                  video ? EncryptedEntry(kEncv, "'mp4v'") : EncryptedEntry(kEnca, "'mp4a'"));
    }
    // The video track's size: 320x240 in the track header (16.16).
    size_t tkhd = FindBox(moov[1][1], "tkhd");
    ASSERT_NE(tkhd, std::string::npos);
    // Width and height are the last two fields of the track header. With 32-bit times, 32 bytes
    // come before the reserved ones, then 16 bytes of small fields and the 36-byte matrix: 32 + 16
    // + 36 = 84.
    EXPECT_EQ(BE32(moov[1][1], tkhd + 84), 320u << 16);
    EXPECT_EQ(BE32(moov[1][1], tkhd + 88), 240u << 16);
    TrackFile t(File("none.mp4"));
    // Without a record no track is made, and the answer is 0, which is no valid track id.
    EXPECT_EQ(t.file->AddEncAudioTrack(44100, 1024, nullptr, 0x40), 0u);
}

// MPEG-4 Visual decoder configurations are stored without their user data.
TEST_F(Writer, EsdsConfigWithoutUserData) {
    // User data begins with the start code 000001b2 and runs to the next start code or to the end
    // of the data. In the first row 000001b2 75736572 goes and 000001b6 aabb stays. Input too
    // short for a start code is stored unchanged.
    struct {
        const char* name;
        const char* given;
        const char* stored;
    } cases[] = {
        {"runs inside", "01020304 000001b0 05 000001b2 75736572 000001b6 aabb",
         "01020304 000001b0 05 000001b6 aabb"},
        {"run at the end", "01020304 000001b0 05 000001b2 75736572", "01020304 000001b0 05"},
        {"two runs", "000001b0 01 000001b2 aa 000001b2 bb 00000120 cc", "000001b0 01 00000120 cc"},
        {"no run", "000001b0 01 00000120 cc", "000001b0 01 00000120 cc"},
        {"shorter than four", "0102", "0102"},
    };
    for (const auto& c : cases) {
        TrackFile t(File("mp4v.mp4"));
        MP4TrackId id = t.file->AddMP4VideoTrack(1000, 40, 16, 16, 0x20);
        Bytes given = FromHex(c.given);
        u8* stored = nullptr;
        // The call hands back its own copy of the stored bytes along with their length, and the
        // caller frees it. The same bytes are read again from the track below, so the copy and the
        // file cannot drift apart unnoticed.
        int length =
            SetEsdsConfig(t.file, id, given.data(), static_cast<u32>(given.size()), &stored);
        ASSERT_NE(stored, nullptr) << c.name;
        EXPECT_EQ(Bytes(stored, stored + length), FromHex(c.stored)) << c.name;
        MP4Free(stored);
        u8* config = nullptr;
        u32 size = 0;
        t.file->GetTrackESConfiguration(id, &config, &size);
        EXPECT_EQ(Bytes(config, config + size), FromHex(c.stored)) << c.name;
        MP4Free(config);
    }
}

// A video object layer's start code is 00 00 01 2x, x being the layer's id.
TEST(VisualScan, EveryLayerIdStartsAVideoObjectLayer) {
    // CreateVol allocates the layer header, start code included, and the test reuses it for each
    // id.
    u8* vol = nullptr;
    u32 length = 0;
    ASSERT_TRUE(MP4ES_Mpeg4CreateVol(&vol, &length, 1, 25.0, true, false, 320, 240, 0, nullptr));
    for (u8 code : {0x20, 0x21, 0x2F}) {
        Bytes data = Cat({FromHex("000001b0 08 000001b5 09 00000100"), Bytes(vol, vol + length),
                          FromHex("000001b6 1000")});
        // The headers in front of the layer take 5 + 5 + 4 = 14 bytes, so 14 + 3 is the last byte
        // of its start code, the one that carries the id.
        data[14 + 3] = code;
        u32 width = 0, height = 0;
        EXPECT_EQ(CFileMP4::GetInfoFromMP4VStreamData(data.data(), static_cast<u32>(data.size()),
                                                      &width, &height),
                  1);
        EXPECT_EQ(width, 320u) << int(code);
        EXPECT_EQ(height, 240u) << int(code);
    }
    MP4Free(vol);
}

// A file takes one object descriptor track, and asking for a second answers 0. The references are
// plain ids that need not name existing tracks; removing 7 takes out both of its entries, and the
// count follows.
TEST_F(Writer, TrackReferencesRemoveEveryEntryOfAnId) {
    TrackFile t(File("a.mp4"));
    MP4TrackId od = t.file->AddODTrack();
    ASSERT_NE(od, 0u);
    EXPECT_EQ(t.file->AddODTrack(), 0u);
    std::string tref = t.file->MakeTrackName(od, "tref.mpod");
    for (MP4TrackId id : {5u, 7u, 7u, 9u}) t.file->AddTrackReference(tref.c_str(), id);
    t.file->RemoveTrackReference(tref.c_str(), 7);
    EXPECT_EQ(t.Column(od, "tref.mpod.entries.trackId"), (std::vector<u64>{5, 9}));
    EXPECT_EQ(t.Integer(od, "tref.mpod.entryCount"), 2u);
}

// --- layout ---

TEST_F(Writer, LayoutByCreateFlagsAndReserve) {
    // The create flags and the reserve decide what comes between the 24 bytes at the start and the
    // first sample. With flag 1 an 8-byte free box and an 8-byte media header put it at 40,
    // without it the header alone gives 32. A reserve of 100 adds a box of 108 bytes, 0x6c, so the
    // sample moves to 24 + 108 + 16 = 148. Flag 2 selects the version 1 movie header.
    struct Case {
        u32 flags;
        unsigned long reserve;
        const char* mediaHeader;  // hex at 24
        size_t firstSample;
        bool co64;
        u8 headerVersion;
    } cases[] = {
        {1, 0, "00000008 66726565 0000000c 6d646174", 40, false, 0},
        {1, 100, "0000006c 696d6d6f", 148, false, 0},
        {0, 0, "0000000c 6d646174", 32, false, 0},
        {2, 0, "0000000c 6d646174", 32, false, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "l" + std::to_string(n++) + ".mp4";
        Cfile_mp4* file = Cfile_mp4::CreateEx(File(name.c_str()).c_str(), nullptr, false, 0,
                                              c.flags, c.reserve, nullptr, 0, nullptr, 0);
        ASSERT_NE(file, nullptr);
        MP4TrackId id = file->AddAudioTrack(44100, 1024, 0x40);
        const u8 sample[4] = {1, 2, 3, 4};
        file->WriteSample(id, sample, 4, 1024);
        file->EndWrite();
        file->EndWrite();  // finishes once
        delete file;
        Bytes b = Read(name.c_str());
        Bytes header = FromHex(c.mediaHeader);
        EXPECT_EQ(Bytes(b.begin() + 24, b.begin() + 24 + header.size()), header) << name;
        EXPECT_EQ(Bytes(b.begin() + c.firstSample, b.begin() + c.firstSample + 4),
                  Bytes(sample, sample + 4));
        EXPECT_EQ(FindBox(b, "co64"), std::string::npos);
        size_t stco = FindBox(b, "stco");
        ASSERT_NE(stco, std::string::npos);
        // The first chunk offset follows 8 bytes of box header, 4 of version and flags and 4 of
        // entry count. It must point at the sample itself, wherever the layout has put it.
        EXPECT_EQ(BE32(b, stco + 16), c.firstSample);
        size_t mvhd = FindBox(b, "mvhd");
        EXPECT_EQ(b[mvhd + 8], c.headerVersion);
        // Searches again from one byte past the first hit: ending the write twice must not append
        // a second movie box.
        EXPECT_EQ(FindBox(b, "moov", FindBox(b, "moov") + 1), std::string::npos);
        if (c.reserve) {
            // With a reserve, the free box and the media header move behind the reserved box, to
            // 24 + 108 = 132.
            EXPECT_EQ(Bytes(b.begin() + 132, b.begin() + 148),
                      FromHex("00000008 66726565 0000000c 6d646174"));
        }
    }
    // A directory that does not exist makes the creation answer null; the call does not make
    // directories.
    EXPECT_EQ(Cfile_mp4::CreateEx(File("missing/x.mp4").c_str(), nullptr, false, 0, 1, 0, nullptr,
                                  0, nullptr, 0),
              nullptr);
}

TEST_F(Writer, UnfinishedFileKeepsTheWideMediaHeader) {
    // During recording the media box uses the 16-byte header: a size of 1 announces a 64-bit size,
    // which stays 0 until the end. Finishing a small file rewrites the same 16 bytes as a free box
    // and a short header. The samples start at 40 either way, so the offsets already noted stay
    // right.
    Cfile_mp4* file =
        Cfile_mp4::CreateEx(File("u.mp4").c_str(), nullptr, false, 0, 1, 0, nullptr, 0, nullptr, 0);
    ASSERT_NE(file, nullptr);
    MP4TrackId id = file->AddAudioTrack(44100, 1024, 0x40);
    const u8 sample[3] = {9, 8, 7};
    file->WriteSample(id, sample, 3, 1024);
    // Written so far, as a killed process leaves it.
    Bytes b = Read("u.mp4");
    // The comparison runs to the end of the file: without finishing there is no movie box, but the
    // sample bytes are already on disk while the file is still open.
    EXPECT_EQ(Bytes(b.begin() + 24, b.end()),
              Cat({FromHex("00000001 6d646174 0000000000000000"), Bytes(sample, sample + 3)}));
    delete file;
}

// Bytes of a file at an offset, without reading the rest.
Bytes ReadRange(const std::string& path, u64 offset, size_t n) {
    // A read that passes the end of the file returns what was there: the buffer is cut to the
    // count actually read. This lets callers ask for a generous amount.
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes out(n);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

// Runs a shell command and collects its standard output. A command that fails to start gives an
// empty string, so the comparison at the caller fails instead of passing by chance.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST_F(Writer, MediaDataPastTwoAndFourGiB) {
    // The media data runs past 2 GiB and past 4 GiB over a hole (a sparse file): below 4 GiB
    // the 32-bit chunk offsets and the rewritten header, beyond it "co64" and the 64-bit
    // header.
    struct Case {
        // The holes are 2.5 GiB and 4.5 GiB: the first lies beyond what a signed 32-bit offset can
        // hold but within an unsigned one, the second beyond both.
        u64 hole;
        bool wide;
    } cases[] = {{(5ull << 29), false}, {(9ull << 29), true}};
    int n = 0;
    for (const Case& c : cases) {
        std::string name = File(("big" + std::to_string(n++) + ".mp4").c_str());
        Cfile_mp4* file =
            Cfile_mp4::CreateEx(name.c_str(), nullptr, false, 0, 1, 0, nullptr, 0, nullptr, 0);
        ASSERT_NE(file, nullptr);
        MP4TrackId id = file->AddAudioTrack(44100, 1024, 0x40);
        const u8 frame[6] = {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c};
        file->WriteSample(id, frame, 6, 1024);
        // The first frame has been written at 40. Moving the position forward leaves a gap that
        // takes next to no disk space, and the next two frames go behind it.
        file->SetPosition(40 + c.hole);
        for (int i = 0; i < 2; i++) file->WriteSample(id, frame, 6, 1024);
        file->EndWrite();
        delete file;
        // Two frames of 6 bytes follow the hole, and the movie box starts right after them.
        u64 mdatEnd = 40 + c.hole + 12;
        Bytes header = ReadRange(name, 24, 16);
        if (c.wide) {
            EXPECT_EQ(Bytes(header.begin(), header.begin() + 8), FromHex("00000001 6d646174"));
            u64 size = 0;
            for (int i = 8; i < 16; i++) size = (size << 8) | header[i];
            // The 64-bit size counts the whole box from 24, its 16-byte header included. In the
            // narrow case the box starts at 32, behind the free box, so its size is 8 less.
            EXPECT_EQ(size, mdatEnd - 24);
        } else {
            EXPECT_EQ(Bytes(header.begin(), header.begin() + 8), FromHex("00000008 66726565"));
            EXPECT_EQ(BE32(header, 8), mdatEnd - 32);
            EXPECT_EQ(Bytes(header.begin() + 12, header.end()), FromHex("6d646174"));
        }
        Bytes moov = ReadRange(name, mdatEnd, 4096);
        EXPECT_EQ(FindBox(moov, c.wide ? "stco" : "co64"), std::string::npos);
        size_t table = FindBox(moov, c.wide ? "co64" : "stco");
        ASSERT_NE(table, std::string::npos);
        // An independent reader has to find the packets at the right places, which checks the
        // offset table and not just its type. The test needs ffprobe on the path.
        std::string packets =
            Output("ffprobe -v error -show_entries packet=pos -of csv=p=0 '" + name + "'");
        EXPECT_EQ(packets,
                  "40\n" + std::to_string(40 + c.hole) + "\n" + std::to_string(46 + c.hole) + "\n");
        // Removed at once, as the apparent size of these files runs to gigabytes.
        std::remove(name.c_str());
    }
}

// --- the writer layer ---

Bytes Feed(const std::string& path, const std::vector<std::pair<Bytes, int>>& video,
           double fps = 30) {
    // Records the given access units, each with its duration, through the public interface and
    // returns the finished file. A frame rate of 0 leaves the writer without a default duration.
    // The checks are EXPECT because the ASSERT forms cannot be used in a function that returns a
    // value.
    void* h = MP4_Create(path.c_str(), 16, 16, 1000, fps, 32000, 44100, 2);
    EXPECT_NE(h, nullptr);
    for (const auto& unit : video)
        MP4_AddVideoSample(h, const_cast<u8*>(unit.first.data()),
                           static_cast<int>(unit.first.size()), unit.second);
    EXPECT_EQ(MP4_Close(h), 0);
    ByteString s = ReadFile(path);
    return Bytes(s.begin(), s.end());
}

Bytes Mdat(const Bytes& file) {
    // Holds for the finished short layout: the media box starts at 32, so its size is read there
    // and its payload runs from 40 to 32 + size.
    return Bytes(file.begin() + 40, file.begin() + 32 + BE32(file, 32));
}

std::vector<u32> Stts(const Bytes& file) {
    // Flattens the time table to count, duration, count, duration. The entry count lies at 12 in
    // the box, and rows of 8 bytes follow from 16. The box must exist.
    size_t stts = FindBox(file, "stts");
    std::vector<u32> out;
    for (u32 i = 0; i < BE32(file, stts + 12); i++) {
        out.push_back(BE32(file, stts + 16 + 8 * i));
        out.push_back(BE32(file, stts + 20 + 8 * i));
    }
    return out;
}

TEST_F(Writer, AccessUnitsBecomeLengthPrefixedSamples) {
    Bytes first = Cat({kSc4, kSps, kSc4, kPps, kSc3, kIdr});
    // The delimiter and the SEI are left out of the stored sample, while parameter sets stay in it
    // and are also copied to the configuration. The first unit comes again as the third, and the
    // configuration still holds one of each set.
    Bytes second = Cat({kSc4, kAud, kSc4, kSei, kSc4, kP});
    Bytes b = Feed(File("v.mp4"), {{first, 33}, {second, 33}, {first, 33}});
    Bytes idrSample = Cat({Length(kSps), kSps, Length(kPps), kPps, Length(kIdr), kIdr});
    EXPECT_EQ(Mdat(b), Cat({idrSample, Length(kP), kP, idrSample}));
    size_t avcc = FindBox(b, "avcC");
    // The configuration starts with version 1 and the three bytes after the SPS type: 42 c0 0a.
    // Then 0xff says that lengths take four bytes, 0xe1 that one SPS follows, and 0016 that it has
    // 22 bytes. The PPS follows in the same way with its count and its length of 5.
    EXPECT_EQ(Bytes(b.begin() + avcc + 8, b.begin() + avcc + BE32(b, avcc)),
              Cat({FromHex("0142c00affe1 0016"), kSps, FromHex("01 0005"), kPps}));
    size_t stss = FindBox(b, "stss");
    EXPECT_EQ(BE32(b, stss + 12), 2u);
    EXPECT_EQ(BE32(b, stss + 16), 1u);
    // Samples 1 and 3 hold the IDR slices; the list has sample numbers counted from 1.
    EXPECT_EQ(BE32(b, stss + 20), 3u);
}

TEST_F(Writer, NegativeOrZeroDurations) {
    Bytes idr = Cat({kSc4, kSps, kSc4, kPps, kSc4, kIdr});
    Bytes p = Cat({kSc4, kP});
    // -1 and -7 take the frame duration (33 at 30 fps), also after the durations varied;
    // 0 stays 0. No entry becomes all ones.
    Bytes b = Feed(File("d.mp4"), {{idr, -1}, {p, 40}, {p, 0}, {p, -7}, {p, -1}});
    // 1000 / 30 is cut to 33. The last two units both take this value and so share one row with a
    // count of 2.
    EXPECT_EQ(Stts(b), (std::vector<u32>{1, 33, 1, 40, 1, 0, 2, 33}));
}

// With a frame rate of 0 and no durations there is nothing to derive a time from, so frames are
// held back until one brings a duration. Those held back are then written with 0: the IDR and 14
// others make the row 15, 0, before the 40.
TEST_F(Writer, FramesWithoutDurationWaitForTheFirstOne) {
    Bytes idr = Cat({kSc4, kSps, kSc4, kPps, kSc4, kIdr});
    Bytes p = Cat({kSc4, kP});
    std::vector<std::pair<Bytes, int>> units = {{idr, 0}};
    // More than the ten parking slots: none is lost.
    for (int i = 0; i < 14; i++) units.push_back({p, 0});
    units.push_back({p, 40});
    Bytes b = Feed(File("p.mp4"), units, 0);
    EXPECT_EQ(Stts(b), (std::vector<u32>{15, 0, 1, 40}));
    // Each unit has a 4-byte length in front of it. The 15 P slices are the 14 without a duration
    // and the one with 40, so a lost frame would show in the size.
    EXPECT_EQ(Mdat(b).size(),
              4 + kSps.size() + 4 + kPps.size() + 4 + kIdr.size() + 15 * (4 + kP.size()));
}

// The duration never comes here, so the close has to write what is still waiting, in order of
// arrival. A negative duration counts as none when there is no frame rate to replace it.
TEST_F(Writer, FramesStillParkedAtTheCloseAreWritten) {
    Bytes idr = Cat({kSc4, kSps, kSc4, kPps, kSc4, kIdr});
    Bytes p = Cat({kSc4, kP});
    Bytes b = Feed(File("z.mp4"), {{idr, 0}, {p, 0}, {p, -3}}, 0);
    EXPECT_EQ(Stts(b), (std::vector<u32>{3, 0}));
    EXPECT_EQ(Mdat(b), Cat({Length(kSps), kSps, Length(kPps), kPps, Length(kIdr), kIdr, Length(kP),
                            kP, Length(kP), kP}));
}

TEST_F(Writer, SequenceParametersOutOfRangeAreRefused) {
    // High profile with chroma_format_idc 5: no track until a sound SPS comes.
    Bytes bad = Cat({kSc4, FromHex("6764000a9b3d"), kSc4, kPps, kSc4, kIdr});
    Bytes good = Cat({kSc4, kSps, kSc4, kPps, kSc4, kIdr});
    Bytes b = Feed(File("s.mp4"), {{bad, 33}, {good, 33}});
    EXPECT_EQ(Mdat(b), Cat({Length(kSps), kSps, Length(kPps), kPps, Length(kIdr), kIdr}));
    // The profile byte comes after the 8-byte box header and the version byte. 0x42 belongs to the
    // good SPS, so nothing of the refused one, whose profile is 0x64, was kept.
    EXPECT_EQ(b[FindBox(b, "avcC") + 9], 0x42);
}

TEST_F(Writer, HighProfileAvcCarriesChromaAndBitDepth) {
    // profile_idc 100, 4:2:0, 8 bits: the libx264 SPS of a 16x16 High stream.
    Bytes sps = FromHex("6764000aacb23d8088000003000800000301e078913240");
    Bytes unit = Cat({kSc4, sps, kSc4, FromHex("68ebc3cb22c0"), kSc4, kIdr});
    Bytes b = Feed(File("h.mp4"), {{unit, 33}});
    size_t avcc = FindBox(b, "avcC");
    u32 size = BE32(b, avcc);
    // High profiles end the configuration with four more bytes. With the reserved bits set, chroma
    // format 1 reads 0xfd, the two bit depths less 8 read 0xf8 each, and 00 says that no SPS
    // extensions follow.
    EXPECT_EQ(Bytes(b.begin() + avcc + size - 4, b.begin() + avcc + size), FromHex("fdf8f800"));
}

TEST_F(Writer, AdtsFramesBecomeSamplesWithoutHeaders) {
    // A width and height of 0 ask for a recording without a video track, which the last check
    // confirms.
    void* h = MP4_Create(File("a.mp4").c_str(), 0, 0, 1000, 30, 32000, 44100, 2);
    // One call may carry several frames. The middle one has the longer header with a checksum, so
    // the header length must be taken from each frame. The duration given applies to each frame,
    // not to the block as a whole.
    Bytes block = Cat({Adts({1, 2, 3}), Adts({4, 5}, true), Adts({6})});
    MP4_AddAudioSample(h, block.data(), static_cast<int>(block.size()), 1024);
    // A frame cut short by the end of the block is not taken.
    Bytes cut = Adts({7, 8, 9, 10});
    // The header still announces 11 bytes and the block now has 10.
    cut.pop_back();
    MP4_AddAudioSample(h, cut.data(), static_cast<int>(cut.size()), 1024);
    ASSERT_EQ(MP4_Close(h), 0);
    Bytes b = Read("a.mp4");
    EXPECT_EQ(Mdat(b), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Stts(b), (std::vector<u32>{3, 1024}));
    size_t esds = FindBox(b, "esds");
    ASSERT_NE(esds, std::string::npos);
    // The decoder information is a descriptor with tag 5, a length of 2 written in four bytes, and
    // the configuration 12 10: object type 2, rate index 4 for 44100 Hz and 2 channels. It is made
    // from the stream's format, as the samples no longer carry headers.
    const Bytes info = {0x05, 0x80, 0x80, 0x80, 0x02, 0x12, 0x10};
    EXPECT_NE(
        std::search(b.begin() + esds, b.begin() + esds + BE32(b, esds), info.begin(), info.end()),
        b.begin() + esds + BE32(b, esds));
    EXPECT_EQ(FindBox(b, "vide"), std::string::npos);
}

TEST_F(Writer, NegativeAudioDurationsTakeTheFrameDuration) {
    void* h = MP4_Create(File("n.mp4").c_str(), 0, 0, 1000, 30, 32000, 44100, 2);
    // -1 is the track's 1024, also after other durations; 0 stays 0.
    for (int duration : {-1, 0, -1, 100, -5}) {
        Bytes frame = Adts({1});
        MP4_AddAudioSample(h, frame.data(), static_cast<int>(frame.size()), duration);
    }
    ASSERT_EQ(MP4_Close(h), 0);
    // Each call adds one frame, and no two neighbours have the same duration, so every row has a
    // count of 1.
    EXPECT_EQ(Stts(Read("n.mp4")), (std::vector<u32>{1, 1024, 1, 0, 1, 1024, 1, 100, 1, 1024}));
}

TEST_F(Writer, PlayerBlocksByModel) {
    // The model name decides the content of the skip block. A null model gets a default name, and
    // names are padded with zeros to 24 bytes, from 240 to the end of the block at 264. QM-R4X has
    // a layout of its own, which is checked field by field.
    struct Case {
        const char* model;
        size_t at;
        Bytes bytes;
    } cases[] = {
        {nullptr, 240, Cat({Bytes{'Q', 'M', '-', 'R', '5', '/', 'K', '2'}, Bytes(16, 0)})},
        {"ABC", 240, Cat({Bytes{'A', 'B', 'C'}, Bytes(21, 0)})},
        {"QM-R4X", 8,
         FromHex("4b54564c 00 5665723120312e3130")},  // "KTVL", 0, "Ver1.10" checked below
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "m" + std::to_string(n++) + ".mp4";
        CFileMP4 writer;
        ASSERT_TRUE(writer.CreateQMR5Format(File(name.c_str()).c_str(), nullptr, 1280, 720, 1000, 0,
                                            30, 0, 44100, 2, 0, nullptr));
        writer.Close(c.model);
        Bytes b = Read(name.c_str());
        // The file ends with the 264-byte skip block and the 96-byte free block, so both are found
        // by counting back from the end. Their distance from the start depends on the movie box.
        size_t skip = b.size() - 96 - 264;
        EXPECT_EQ(Bytes(b.begin() + skip, b.begin() + skip + 8), FromHex("00000108 736b6970"));
        if (c.model && !std::strcmp(c.model, "QM-R4X")) {
            EXPECT_EQ(std::string(b.begin() + skip + 8, b.begin() + skip + 12), "KTVL");
            EXPECT_EQ(std::string(b.begin() + skip + 13, b.begin() + skip + 20), "Ver1.10");
            EXPECT_EQ(std::string(b.begin() + skip + 88, b.begin() + skip + 97), "Mpeg4/MP3");
            EXPECT_EQ(std::string(b.begin() + skip + 104, b.begin() + skip + 110), "QM-R4X");
            EXPECT_EQ(std::string(b.begin() + skip + 248, b.begin() + skip + 251), "DZH");
            EXPECT_EQ(Bytes(b.begin() + skip + 240, b.begin() + skip + 248), Bytes(8, 0));
        } else {
            EXPECT_EQ(Bytes(b.begin() + skip + c.at, b.begin() + skip + 264), c.bytes);
        }
        size_t free = b.size() - 96;
        // This block is little-endian throughout, its size included: 60000000 is 96, 00050000 is
        // the width 1280 and d0020000 the height 720. The skip block before it has the usual
        // big-endian size.
        EXPECT_EQ(Bytes(b.begin() + free, b.begin() + free + 32),
                  FromHex("60000000 66726565 50495820 05000000 4d503456 00050000 d0020000 "
                          "0f000000"));
        // Bit rate 0 at creation is written as 16; both index offsets name the trailer.
        EXPECT_EQ(Bytes(b.begin() + free + 8 + 56, b.begin() + free + 8 + 60), FromHex("10000000"));
        // The offset named by the two fields is that of the block's payload, 8 bytes past its
        // start and counted from the start of the file.
        u32 trailer = static_cast<u32>(free + 8);
        for (size_t at : {free + 8 + 48, free + 8 + 84})
            EXPECT_EQ(
                u32(b[at]) | u32(b[at + 1]) << 8 | u32(b[at + 2]) << 16 | u32(b[at + 3]) << 24,
                trailer);
    }
}

// Failures of opening show at once as a null handle, and failures of writing show at the close,
// which answers -1. A null handle passed to the close gives -1 as well.
TEST_F(Writer, RecordingApiAnswers) {
    EXPECT_EQ(MP4_Create(File("missing/x.mp4").c_str(), 16, 16, 1000, 30, 32000, 44100, 2),
              nullptr);
    EXPECT_EQ(MP4_Create(nullptr, 16, 16, 1000, 30, 32000, 44100, 2), nullptr);
    // A path longer than the stream can hold is refused, not cut.
    std::string longName = File("") + std::string(1400, 'n');
    EXPECT_EQ(MP4_Create(longName.c_str(), 16, 16, 1000, 30, 32000, 44100, 2), nullptr);
    // A deep path of a thousand characters records like any other.
    std::string deep = File("");
    // Several directories are needed because file systems limit a single name, commonly to 255
    // bytes. Five levels of 191 characters give 955 before the file name is added.
    for (int i = 0; i < 5; i++) {
        deep += std::string(190, 'd') + "/";
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    deep += "clip.mp4";
    ASSERT_GT(deep.size(), 950u);
    Bytes idr = Cat({kSc4, kSps, kSc4, kPps, kSc4, kIdr});
    Bytes b = Feed(deep, {{idr, 33}});
    // The 12 bytes are the three 4-byte lengths in front of the parameter sets and the slice.
    EXPECT_EQ(Mdat(b).size(), 12 + kSps.size() + kPps.size() + kIdr.size());

    // Every write failing (a full disk): the close says so.
    void* h = MP4_Create("/dev/full", 16, 16, 1000, 30, 32000, 44100, 2);
    ASSERT_NE(h, nullptr);
    // The Linux device opens normally and refuses each write with a full-disk error, so creation
    // succeeds. The answer of this call is left aside, because the close has to remember the
    // failure.
    MP4_AddVideoSample(h, idr.data(), static_cast<int>(idr.size()), 33);
    EXPECT_EQ(MP4_Close(h), -1);
    EXPECT_EQ(MP4_Close(nullptr), -1);
}

// --- the elementary-stream helpers ---

TEST(Aac, HeadersFramesAndConfigurations) {
    // Room for the longest header, 9 bytes with a checksum; the headers here have 7.
    u8 header[10];
    int last = 0;
    const u8 junk[] = {0x12, 0x34, 0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC};
    ASSERT_TRUE(Caac::LoadNextAdtsHeader(junk, sizeof(junk), header, &last));
    // The last value is the index of the header's final byte, not a count: two stray bytes and
    // seven of header end at index 8.
    EXPECT_EQ(last, 8);
    const u8 twice[] = {0xFF, 0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC};
    // The first 0xFF is followed by another one, which does not make a valid header, so the search
    // has to try again from the second 0xFF and may not skip both. The header then covers 1 to 7.
    ASSERT_TRUE(Caac::LoadNextAdtsHeader(twice, sizeof(twice), header, &last));
    EXPECT_EQ(last, 7);
    EXPECT_EQ(MP4ES_AdtsFindSamplingRateIndex(44100), 4);
    EXPECT_EQ(MP4ES_AdtsFindSamplingRateIndex(22050), 7);
    // 15 is the escape index, which tells a decoder that the rate is written out. A rate of 0
    // gives 13, the first index past the thirteen standard rates.
    EXPECT_EQ(MP4ES_AdtsFindSamplingRateIndex(12345), 15);
    EXPECT_EQ(MP4ES_AdtsFindSamplingRateIndex(0), 13);
    struct Config {
        u8 profile;
        u32 rate;
        u8 channels;
        Bytes bytes;
    } configs[] = {{1, 44100, 2, {0x12, 0x10}}, {1, 48000, 1, {0x11, 0x88}}};
    for (const Config& c : configs) {
        u8* config = nullptr;
        u32 length = 0;
        // The object type is the profile plus 1. For 48000 Hz mono the bits are 00010 0011 0001
        // 000: type 2, rate index 3 and one channel, which makes 11 88. Reading the rate back from
        // the bytes closes the circle.
        ASSERT_TRUE(MP4ES_AacGetConfiguration2(&config, &length, c.profile, c.rate, c.channels));
        EXPECT_EQ(Bytes(config, config + length), c.bytes);
        EXPECT_EQ(MP4ES_AacConfigGetSamplingRate(config, length), c.rate);
        free(config);
    }
    const u8 explicitRate[] = {0x17, 0x80, 0xBB, 0x80, 0x10, 0x00};
    // After the 5-bit type, index 15 announces a rate of 24 bits. They start in the middle of the
    // second byte and read 0x017700, which is 96000.
    EXPECT_EQ(MP4ES_AacConfigGetSamplingRate(explicitRate, sizeof(explicitRate)), 96000u);
    const u8 window960[] = {0x12, 0x14};
    // The third bit from the end is the frame length flag; set, it means 960 samples per frame
    // instead of 1024.
    EXPECT_EQ(MP4ES_AacConfigGetSamplingWindow(window960, 2), 960);
}

TEST(MemoryBitstream, PutsAndIgnoresWhatDoesNotFit) {
    CMemoryBitstream bs;
    ASSERT_NE(bs.AllocBytes(1), nullptr);
    // 5 in three bits is 101 and 1 in five bits is 00001, which fill the single byte as 10100001,
    // or 0xA1. The ninth bit must neither write past the buffer nor change it.
    bs.PutBits(5, 3);
    bs.PutBits(1, 5);
    bs.PutBits(1, 1);  // no room: ignored
    u8* buffer = bs.GetBuffer();
    EXPECT_EQ(buffer[0], 0xA1);
    // The buffer is a block from malloc that the caller frees.
    free(buffer);
    // The short header form has no 00 00 01 start code; it opens with sixteen zero bits, a 1 and
    // five zeros. A frame type other than 0 shows that this form is recognised too.
    const u8 shortHeader[] = {0x00, 0x00, 0x80, 0x02, 0x00, 0x00};
    EXPECT_NE(MP4ES_Mpeg4GetVopType(shortHeader, sizeof(shortHeader)), 0);
}

// A buffer of 512 MiB and more: its bit count would wrap in 32 bits (to 8 for one byte
// more), and the bits past the first byte could not be read.
TEST(MemoryBitstream, BuffersOf512MiBAndMoreKeepTheirBits) {
    const size_t length = (size_t{1} << 29) + 1;
    // The mapping reserves address space only: pages read as zero and take memory when they are
    // touched, so the test does not need 512 MiB of it.
    void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A 32-bit process may have no room for the reservation (nothing is touched but a page).
    if (block == MAP_FAILED) GTEST_SKIP() << "no address space for 512 MiB";
    u8* bytes = static_cast<u8*>(block);
    bytes[100] = 0xA5;
    CMemoryBitstream bs;
    bs.SetBytes(bytes, static_cast<u32>(length));
    // The count stops at the last whole byte that 32 bits can express: 536870911 bytes, or
    // 4294967288 bits.
    EXPECT_EQ(bs.GetNumberOfBits(), 0xFFFFFFF8u);
    // Byte 100 starts at bit 800. With a wrapped count of 8 bits this position would lie past the
    // end.
    bs.SetBitPosition(800);
    EXPECT_EQ(bs.GetBits(8), 0xA5u);
    munmap(block, length);
}

TEST(BoxViews, TextOfTablesAndTheFreeIndex) {
    const Bytes stts = FromHex(
        "00000020 73747473 00000000 00000002 00000002 00000021 00000001 "
        "00000022");
    MP4_STTS view(stts.data(), static_cast<u32>(stts.size()));
    EXPECT_TRUE(view.isSame("stts"));
    char text[256];
    // Counts are printed as eight hex digits and durations in decimal, so 0x21 appears as 33.
    view.GetInfo(text, sizeof text);
    EXPECT_STREQ(text,
                 "Entry Count : 2\r\ncout = 00000002 , delta : 33\r\ncout = 00000001 , delta : "
                 "34\r\n");
    // A capacity too small cuts the text, never writes past it.
    char small[20];
    view.GetInfo(small, sizeof small);
    // The cut text fills the buffer up to its terminator: 19 characters in 20 bytes.
    EXPECT_EQ(std::strlen(small), sizeof small - 1);

    // One fixed size: a line per sample while the text has room, then the total; a count of
    // four billion samples is listed as quickly as one of two.
    const Bytes stsz = FromHex("00000014 7374737a 00000000 00000100 00000002");
    MP4_STSZ sizes(stsz.data(), static_cast<u32>(stsz.size()));
    sizes.GetInfo(text, sizeof text);
    EXPECT_STREQ(text,
                 "Sample Size : 256\r\nSample Count : 2\r\n0001 : 256\r\n0002 : 256\r\nTotal : "
                 "512\r\n");
    const Bytes huge = FromHex("00000014 7374737a 00000000 00000100 ffffffff");
    const std::clock_t began = std::clock();  // processor time: no load stretches it
    char line[64];
    MP4_STSZ(huge.data(), static_cast<u32>(huge.size())).GetInfo(line, sizeof line);
    // The text has 63 characters, all that 64 bytes can hold: 19 and 27 for the first two lines,
    // 12 for the first sample and 5 of the next line. The listing must stop there instead of
    // running through the remaining samples.
    EXPECT_STREQ(line, "Sample Size : 256\r\nSample Count : 4294967295\r\n0001 : 256\r\n0002 ");
    EXPECT_LT(double(std::clock() - began) / CLOCKS_PER_SEC, 5.0);

    Bytes stco = FromHex("00000018 7374636f 00000000 00000002 00000028 00000100");
    MP4_STCO offsets(stco.data(), static_cast<u32>(stco.size()));
    // Offsets are written into the bytes passed in, at an index counted from 0. A fresh view of
    // the same bytes confirms the change, and an index at the count reads as 0.
    offsets.SetOffset(stco.data(), 1, 0x1234);
    EXPECT_EQ(MP4_STCO(stco.data(), static_cast<u32>(stco.size())).GetOffset(1), 0x1234u);
    EXPECT_EQ(offsets.GetOffset(2), 0u);

    const Bytes stsc = FromHex(
        "00000028 73747363 00000000 00000002 00000001 00000002 00000001 "
        "00000003 00000001 00000001");
    MP4_STSC runs(stsc.data(), static_cast<u32>(stsc.size()));
    // Expands the run-length table to one entry for each of the four chunks asked for. A row holds
    // until the first chunk of the next row, so chunk 2 repeats the 2 samples of chunk 1, and the
    // last row reaches to the end. The caller deletes the array.
    MP4_CHUNK_SAMPLES* chunks = runs.GetSampleCountByChunck(4);
    const u32 expected[4][2] = {{1, 2}, {2, 2}, {3, 1}, {4, 1}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(chunks[i].chunk, expected[i][0]);
        EXPECT_EQ(chunks[i].samples, expected[i][1]);
    }
    delete[] chunks;

    MP4_BLOCK block;
    // The size includes the 8-byte header, which leaves a payload of 104 zeroed bytes. The 16
    // bytes copied in are two little-endian pairs at its front: 100 with 20, and 200 with 30.
    block.size = 96 + 16;
    block.payload = new u8[block.size - 8]();
    const u8 index[16] = {100, 0, 0, 0, 20, 0, 0, 0, 200, 0, 0, 0, 30, 0, 0, 0};
    std::memcpy(block.payload, index, sizeof index);
    char free[64] = "";
    // The call takes no capacity, so the buffer must be large enough for the whole listing; two
    // lines need 21 bytes with the terminator.
    block.GetFreeInfo(free);
    EXPECT_STREQ(free, "100 : 20\r\n200 : 30\r\n");

    const u8 vop[] = {0x00, 0x00, 0x01, 0xB6, 0x10, 0x00};
    // A picture start code at the very beginning does not count as found. In the second buffer it
    // comes at offset 5, behind another header, and it does.
    EXPECT_FALSE(CFileMP4::FindVOP(vop, sizeof vop));
    const u8 later[] = {0x00, 0x00, 0x01, 0xB0, 0x03, 0x00, 0x00, 0x01, 0xB6, 0x10, 0x00};
    EXPECT_TRUE(CFileMP4::FindVOP(later, sizeof later));
}

}  // namespace
