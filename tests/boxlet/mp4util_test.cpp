// Arrays, memory helpers, path parsing, text encoders, time and track type helpers.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "mp4array.h"
#include "mp4test_util.h"
#include "mp4util.h"

namespace {

// The first Add makes room for two elements, and after that the capacity doubles when an Add finds
// the array full: the third Add takes it from 2 to 4, while Size counts just the three elements
// held.
TEST(Array, CapacityDoublesFromTwo) {
    MP4Integer32Array a;
    EXPECT_EQ(a.MaxSize(), 0u);
    a.Add(1);
    EXPECT_EQ(a.MaxSize(), 2u);
    a.Add(2);
    EXPECT_EQ(a.MaxSize(), 2u);
    a.Add(3);
    EXPECT_EQ(a.MaxSize(), 4u);
    EXPECT_EQ(a.Size(), 3u);
}

// Insert takes an index up to and including the count, Delete takes one below it, and anything
// else leaves the array as it was. The elements go from 10 20 30 40 to 5 10 20 30 40 after the
// insert at 0, and to 5 20 30 40 after Delete(1).
TEST(Array, BadIndexesAreIgnored) {
    MP4Integer16Array a;
    a.Add(10);
    a.Add(20);
    a.Add(30);
    a.Insert(40, 3);  // at the count: appends
    EXPECT_EQ(a.Size(), 4u);
    EXPECT_EQ(a[3], 40);
    a.Insert(50, 5);  // past the count: nothing
    EXPECT_EQ(a.Size(), 4u);
    a.Delete(4);
    EXPECT_EQ(a.Size(), 4u);
    EXPECT_EQ(a[5], 10);  // a bad index gives the first element
    a.Insert(5, 0);
    EXPECT_EQ(a[0], 5);
    EXPECT_EQ(a[1], 10);
    a.Delete(1);
    EXPECT_EQ(a[1], 20);
}

TEST(Array, DeleteNeverShrinksStorage) {
    MP4Integer64Array a;
    a.Add(1);
    a.Delete(0);
    EXPECT_EQ(a.Size(), 0u);
    // The capacity of 2 from the first Add stays, so filling the array again needs no new storage.
    EXPECT_EQ(a.MaxSize(), 2u);
    // The deleted element was 1, so the 0 read here shows that the answer does not come from the
    // old slot.
    EXPECT_EQ(a[0], 0u);  // empty: a zeroed spare, not a crash
}

// Resize sets the capacity to exactly the count asked for, 5 here, where growth through Add would
// have given a power of two. Resize(0) also gives the storage up.
TEST(Array, ResizeIsExactAndZeroesNewElements) {
    MP4Integer8Array a;
    a.Add(7);
    ASSERT_TRUE(a.Resize(5));
    EXPECT_EQ(a.Size(), 5u);
    EXPECT_EQ(a.MaxSize(), 5u);
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(a[4], 0);
    ASSERT_TRUE(a.Resize(0));
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_EQ(a.MaxSize(), 0u);
}

TEST(Array, OwnersStorageUntilFullThenItsOwn) {
    u64 room[4] = {0, 0, 0, 0};
    MP4Integer64Array a;
    a.UseStorage(room, 4);
    EXPECT_EQ(a.MaxSize(), 4u);
    for (u64 v = 1; v <= 4; v++) a.Add(v);
    EXPECT_EQ(room[3], 4u);  // the elements are in the owner's room
    // Growth doubles the capacity of the borrowed room, 4 to 8, just as it does for storage of the
    // array's own.
    a.Add(5);                // full: moved to storage of its own, in order
    EXPECT_EQ(a.MaxSize(), 8u);
    for (u32 i = 0; i < 5; i++) EXPECT_EQ(a[i], i + 1u);
    a[0] = 9;
    EXPECT_EQ(room[0], 1u);  // and the room is left alone
    ASSERT_TRUE(a.Resize(0));

    // Taken only by an empty array without storage of its own; shrinking ends the loan (a free
    // of the room would stop the run under AddressSanitizer).
    MP4Integer64Array b;
    // This Add gives b storage of its own with a capacity of 2, so the UseStorage call that
    // follows changes nothing.
    b.Add(1);
    b.UseStorage(room, 4);
    EXPECT_EQ(b.MaxSize(), 2u);
    MP4Integer64Array c;
    c.UseStorage(room, 4);
    c.Add(7);
    // The count is already 1, yet the capacity drops from 4 to 1: the element is carried over to
    // an exact allocation and the room is no longer used.
    ASSERT_TRUE(c.Resize(1));
    EXPECT_EQ(c.MaxSize(), 1u);
    EXPECT_EQ(c[0], 7u);
}

// Rounds a size up to the next multiple of the arena's alignment. With an alignment of 16, for
// example, 17 gives (17 + 15) / 16 * 16 = 32, and a multiple of 16 stays as it is.
size_t Aligned(size_t bytes) {
    return (bytes + MP4Arena::kAlign - 1) / MP4Arena::kAlign * MP4Arena::kAlign;
}

bool IsAligned(const void* p) {
    return reinterpret_cast<uintptr_t>(p) % MP4Arena::kAlign == 0;
}

TEST(Arena, RoomIsAlignedApartAndFromTheChunkInUse) {
    // The room itself starts on an aligned address, so the first record's place depends on the
    // chunk header alone.
    alignas(MP4Arena::kAlign) u8 room[256];
    MP4Arena arena(room, sizeof(room));
    u8* a = static_cast<u8*>(arena.Take(1));
    u8* b = static_cast<u8*>(arena.Take(17));
    u8* c = static_cast<u8*>(arena.Take(16));
    EXPECT_TRUE(a > room && c < room + sizeof(room));  // after the chunk's own header
    EXPECT_TRUE(IsAligned(a));
    // Records follow one another directly, each taking its size rounded up, so the next address
    // can be predicted from the last.
    EXPECT_EQ(b, a + Aligned(1));
    EXPECT_EQ(c, b + Aligned(17));
    // More than the room holds: a chunk of its own, as large as reserved.
    arena.Reserve(1000);
    u8* d = static_cast<u8*>(arena.Take(400));
    // The size is chosen so that its rounded end still lies within the reservation. With an
    // alignment of 16 it is 585, which rounds to 592, and 400 + 592 = 992 of the 1000 bytes.
    u8* e = static_cast<u8*>(arena.Take(1000 - 400 - MP4Arena::kAlign + 1));
    EXPECT_TRUE(d < room || d >= room + sizeof(room));
    EXPECT_TRUE(IsAligned(d));
    EXPECT_EQ(e, d + 400);
    // Both records are written to their last byte, so a chunk smaller than promised would show up
    // under a memory checker.
    std::memset(d, 1, 400);
    std::memset(e, 1, 1000 - 400 - MP4Arena::kAlign + 1);
    // Taken when the reservation is nearly used up. Writing the last of the three elements checks
    // that the size was counted in elements, not in bytes.
    u32* f = arena.TakeArray<u32>(3);
    f[2] = 5;
    EXPECT_EQ(f[2], 5u);
}

#ifdef BOXLET_ASAN
// Built only with AddressSanitizer, whose report for memory marked off by hand is the text matched
// here. The record's last byte, 7, is writable, and the byte right after it stops the run.
TEST(ArenaDeath, ReadPastARecordStops) {
    MP4Arena arena;
    u8* record = static_cast<u8*>(arena.Take(8));
    record[7] = 1;
    EXPECT_DEATH(std::printf("%d", record[8]), "use-after-poison");
}
#endif

// A size of zero gives a null pointer instead of a block, and MP4Free accepts that null, so
// callers can free without a check.
TEST(Memory, ZeroSizesGiveNone) {
    EXPECT_EQ(MP4Malloc(0), nullptr);
    EXPECT_EQ(MP4Calloc(0), nullptr);
    EXPECT_EQ(MP4Realloc(nullptr, 0), nullptr);
    MP4Free(nullptr);
    char* copy = MP4Stralloc("text");
    EXPECT_STREQ(copy, "text");
    MP4Free(copy);
    wchar_t* wide = MP4WStralloc(L"wide");
    EXPECT_STREQ(wide, L"wide");
    MP4Free(wide);
    size_t product;
    // SIZE_MAX / 2 + 1 is the smallest factor whose double no longer fits size_t; unchecked, the
    // product would wrap to 0.
    EXPECT_FALSE(MP4MulSize(SIZE_MAX / 2 + 1, 2, &product));
}

// One row for both matching tests below; a null name or path is a valid input there.
struct MatchCase {
    const char* name;
    const char* path;
    bool matches;
};

// The name match is loose: letter case is ignored and the comparison ends with the shorter side,
// so ftyp matches both ftype.minor and ft. An empty or null name matches nothing.
TEST(Path, FirstMatches) {
    const MatchCase cases[] = {
        {"trak", "trak[2].tkhd", true},
        {"mdia", "mdhd", false},
        {"", "moov", false},
        {"moov", "*", true},
        {"ftyp", "FTYP", true},
        {"ftyp", "ftype.minor", true},
        {"ftyp", "ft", true},
        {"mdia", "m", true},
        {"moov", nullptr, false},
        {nullptr, "moov", false},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(MP4NameFirstMatches(c.name, c.path), c.matches)
            << (c.name ? c.name : "(none)") << " / " << (c.path ? c.path : "(none)");
}

// Box types are four exact bytes; "*" stands for any.
TEST(Path, TypeFirstMatchesExactly) {
    // The first path component ends at a dot or a bracket and must then equal the whole type,
    // trailing space included: "url " is not matched by url. In the \xA9 rows the hex escape ends
    // before the n, which is no hex digit.
    const MatchCase cases[] = {
        {"trak", "trak[2].tkhd", true},
        {"moov", "moov", true},
        {"moov", "moov.udta", true},
        {"moov", "*", true},
        {"moov", "*[1]", true},
        {"moov", "MOOV", false},
        {"moov", "mOov.trak", false},
        {"udta", "UDTA", false},
        {"meta", "Meta", false},
        {"ftyp", "ftype.minor", false},
        {"ftyp", "ft", false},
        {"url ", "url", false},
        {"url ", "url .location", true},
        {"\xA9nam", "\xA9nam.data", true},
        {"\xA9nam", "\xA9NAM.data", false},
        {"", "moov", false},
        {"moov", nullptr, false},
        {nullptr, "moov", false},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(MP4TypeFirstMatches(c.name, c.path), c.matches)
            << (c.name ? c.name : "(none)") << " / " << (c.path ? c.path : "(none)");
}

TEST(Path, FirstIndex) {
    u32 index = 0;
    EXPECT_TRUE(MP4NameFirstIndex("trak[2].tkhd", &index));
    EXPECT_EQ(index, 2u);
    // An index counts only when it belongs to the first component, and it must be a number.
    EXPECT_FALSE(MP4NameFirstIndex("trak.tkhd[2]", &index));
    EXPECT_FALSE(MP4NameFirstIndex("trak[x]", &index));
    EXPECT_FALSE(MP4NameFirstIndex(nullptr, &index));
    // The largest 32-bit value is still accepted; one more would wrap to 0.
    EXPECT_TRUE(MP4NameFirstIndex("trak[4294967295]", &index));
    EXPECT_EQ(index, 4294967295u);
    // Out of range or signed: refused instead of wrapping.
    EXPECT_FALSE(MP4NameFirstIndex("trak[4294967296]", &index));
    // A plain unsigned parse would turn -1 into a huge index. The next row has more digits than 64
    // bits can hold, so the range check cannot rest on a wider integer alone.
    EXPECT_FALSE(MP4NameFirstIndex("trak[-1]", &index));
    EXPECT_FALSE(MP4NameFirstIndex("trak[99999999999999999999999]", &index));
}

TEST(Path, FirstAndAfterFirst) {
    // The first component comes back as a copy with its index, which the caller frees.
    char* first = MP4NameFirst("trak[2].tkhd");
    EXPECT_STREQ(first, "trak[2]");
    MP4Free(first);
    EXPECT_EQ(MP4NameFirst(nullptr), nullptr);
    EXPECT_STREQ(MP4NameAfterFirst("moov.mvhd.timeScale"), "mvhd.timeScale");
    // A path that ends in a dot has no rest, so it answers null just like a path without a dot.
    EXPECT_EQ(MP4NameAfterFirst("moov."), nullptr);
    EXPECT_EQ(MP4NameAfterFirst("moov"), nullptr);
}

TEST(Text, Base16) {
    const u8 data[] = {0x00, 0xAB, 0x10};
    char* text = MP4ToBase16(data, 3);
    EXPECT_STREQ(text, "00ab10");
    MP4Free(text);
    // The Binary variants answer null for missing data, where MP4ToBase16 and MP4ToBase64 stop the
    // process, as the death tests at the end show.
    EXPECT_EQ(MP4BinaryToBase16(nullptr, 3), nullptr);
}

TEST(Text, Base64RoundTrip) {
    // Five bytes cover a full group and a padded one: Man becomes TWFu, and Ma becomes TWE= with
    // one padding sign.
    const u8 data[] = {'M', 'a', 'n', 'M', 'a'};
    char* text = MP4ToBase64(data, 5);
    EXPECT_STREQ(text, "TWFuTWE=");
    u32 size = 0;
    u8* back = Base64ToBinary(text, 8, &size);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(back, data, 5), 0);
    MP4Free(back);
    MP4Free(text);
    EXPECT_EQ(MP4BinaryToBase64(nullptr, 1), nullptr);
}

struct Base64Case {
    const char* text;
    int size;  // -1: refused
};

// Padding may be one or two signs at the very end, and the length must be a nonzero multiple of
// four. The refused rows break one rule or another: padding in the middle, three or more signs, a
// foreign character, a short group, empty text.
TEST(Text, Base64AcceptsOnlyValidPadding) {
    const Base64Case cases[] = {
        {"TWFuTQ==", 4}, {"TWFuTWE=", 5}, {"TWFu", 3},      {"TQ==TWFu", -1},
        {"T===", -1},    {"TW=u", -1},    {"====", -1},     {"TWF", -1},
        {"TW!u", -1},    {"", -1},        {"TWFuTQ=A", -1},
    };
    for (const Base64Case& c : cases) {
        u32 size = 0;
        u8* out = Base64ToBinary(c.text, static_cast<u32>(std::strlen(c.text)), &size);
        if (c.size < 0) {
            EXPECT_EQ(out, nullptr) << c.text;
        } else {
            ASSERT_NE(out, nullptr) << c.text;
            EXPECT_EQ(size, static_cast<u32>(c.size)) << c.text;
        }
        // Also reached for refused texts, where out is null.
        MP4Free(out);
    }
    u32 size;
    EXPECT_EQ(Base64ToBinary("TWFu", 4, nullptr), nullptr);
    EXPECT_EQ(Base64ToBinary(nullptr, 4, &size), nullptr);
}

TEST(Time, ConvertTime) {
    EXPECT_EQ(MP4ConvertTime(90000, 90000, 1000), 1000u);
    EXPECT_EQ(MP4ConvertTime(123, 0, 1000), 0u);
    // 1024 * 1000 / 44100 is 23.2, cut to 23. A source scale of 0, as in the line before, gives 0
    // instead of a division by zero.
    EXPECT_EQ(MP4ConvertTime(1024, 44100, 1000), 23u);
    // Too wide for 64-bit integers: double precision, rounded.
    EXPECT_EQ(MP4ConvertTime(1ULL << 60, 2048, 1024), 1ULL << 59);
    EXPECT_EQ(MP4ConvertTime(1ULL << 63, 1, 1000), UINT64_MAX);  // saturates
}

// The wall clock's seconds taken before and after: a second may begin between any two
// readings, so the stamp is checked against the range, on the clock it reads itself (time()
// may lag that clock by a tick).
TEST(Time, AbsTimestampCountsFrom1904) {
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    const u64 now = MP4GetAbsTimestamp();
    gettimeofday(&after, nullptr);
    // 2082844800 is the seconds from the start of 1904 to the start of 1970: 24107 days of 86400
    // seconds.
    EXPECT_GE(now, static_cast<u64>(before.tv_sec) + 2082844800ULL);
    EXPECT_LE(now, static_cast<u64>(after.tv_sec) + 2082844800ULL);
}

TEST(TrackType, Normalize) {
    EXPECT_STREQ(MP4NormalizeTrackType("AUDIO", 0), "soun");
    EXPECT_STREQ(MP4NormalizeTrackType("avc1", 0), "vide");
    EXPECT_STREQ(MP4NormalizeTrackType("bifs", 0), "sdsm");
    EXPECT_STREQ(MP4NormalizeTrackType("od", 0), "odsm");
    EXPECT_STREQ(MP4NormalizeTrackType("cntl", 0), "cntl");
    ::testing::internal::CaptureStdout();
    const char* other = "hint";
    // This compares pointers, not text: an unknown type comes back as the very string passed in,
    // so its lifetime stays the caller's.
    EXPECT_EQ(MP4NormalizeTrackType(other, 0), other);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(MP4NormalizeTrackType(other, MP4_DETAILS_WARNING), other);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Attempt to normalize hint did not match\n");
}

TEST(Dump, IndentAndHexDump) {
    // An indent of 0 still prints one space, so the smallest indent is the same as that of 1.
    EXPECT_EQ(Captured([](FILE* f) { Indent(f, 0); }), " ");
    EXPECT_EQ(Captured([](FILE* f) { Indent(f, 3); }), "   ");
    const u8 three[] = {1, 2, 0xFF};
    EXPECT_EQ(Captured([&](FILE* f) { MP4HexDump(three, 3, f, 2); }), "  <3 bytes> 01 02 ff \n");
    u8 seventeen[17] = {};
    std::string text = Captured([&](FILE* f) { MP4HexDump(seventeen, 17, f, 1); });
    // Three bytes follow the count on its own line, while seventeen start on a new line and break
    // after sixteen. Each line keeps the indent and ends in a space.
    EXPECT_EQ(text, " <17 bytes> \n 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n 00 \n");
}

// The parts are printed in the order place, text, system message. An error number of 0 leaves the
// system message out, and absent parts leave no stray colons.
TEST(Error, Print) {
    EXPECT_EQ(Captured([](FILE* f) { MP4Error(ENOENT, "no file", "Open").Print(f); }),
              std::string("MP4ERROR: Open: no file: ") + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(Captured([](FILE* f) { MP4Error(0, "just this").Print(f); }),
              "MP4ERROR: just this\n");
    EXPECT_EQ(Captured([](FILE* f) { MP4Error(ENOENT).Print(f); }),
              std::string("MP4ERROR: ") + std::strerror(ENOENT) + "\n");
}

TEST(UtilDeath, EncodersNeedTheirBytes) {
    // The pattern pins the form of an assertion message: source label, line number, function name
    // and the failed expression in parentheses.
    EXPECT_DEATH(MP4ToBase16(nullptr, 2), "Boxlet/src/mp4util:[0-9]+: .*MP4ToBase16.*\\(data\\)");
    EXPECT_DEATH(MP4ToBase64(nullptr, 2), "\\(data\\)");
}

TEST(UtilDeath, IndexNeedsAnOutput) {
    // The path does hold an index, so there is a value to store and no place to put it.
    EXPECT_DEATH(MP4NameFirstIndex("trak[1]", nullptr), "\\(pIndex\\)");
}

}  // namespace
