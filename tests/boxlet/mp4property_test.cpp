// Properties: wire forms, value rules, tables, path look-ups and dump texts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mp4descriptor.h"
#include "mp4property.h"
#include "mp4test_util.h"

namespace {

// Checks property objects by comparing the bytes they write, the values they hold after a read and
// the text they dump with literal expectations. Written collects what a callback writes to a
// Cfile_mp4, ReadFrom feeds given bytes to a read callback, and Captured returns what is printed
// to a FILE. Tables work on shared parts: the count and the columns are separate properties, so a
// count is read before its table and raised with each added row. Later tests feed cut or oversized
// input, then provoke assertions and a warning.
ByteVec WrittenProperty(Catom_property& p) {
    return Written([&](Cfile_mp4& f) { p.Write(&f); });
}

TEST(IntegerProperty, WidthsOnTheWire) {
    MP4I8Property i8("a");
    MP4I16Property i16("b");
    MP4I24Property i24("c");
    MP4I32Property i32("d");
    MP4I64Property i64("e");
    Catom_property_integer* all[] = {&i8, &i16, &i24, &i32, &i64};
    // Each byte of the pattern differs, so the hex below shows which low bytes a width keeps: the
    // 16-bit form writes 07 08.
    for (Catom_property_integer* p : all) p->SetValue(0x0102030405060708ULL);
    EXPECT_EQ(Hex(WrittenProperty(i8)), "08");
    EXPECT_EQ(Hex(WrittenProperty(i16)), "07 08");
    EXPECT_EQ(Hex(WrittenProperty(i24)), "06 07 08");
    EXPECT_EQ(i24.GetValue(), 0x05060708u);  // kept in 32 bits, written in 24
    EXPECT_EQ(Hex(WrittenProperty(i32)), "05 06 07 08");
    EXPECT_EQ(Hex(WrittenProperty(i64)), "01 02 03 04 05 06 07 08");
    MP4I24Property small("f");
    small.SetValue(0x01020304);
    EXPECT_EQ(Hex(WrittenProperty(small)), "02 03 04");
}

TEST(IntegerProperty, ReadOnlyRefusesSetButNotIncrement) {
    MP4I32Property p("count");
    p.SetReadOnly(true);
    p.SetValue(7);
    EXPECT_EQ(p.GetValue(), 0u);
    p.IncrementValue(1);
    EXPECT_EQ(p.GetValue(), 1u);
    // Same object, other static type: the type of the expression picks which IncrementValue runs,
    // so this call meets the read-only check and the value stays 1.
    Catom_property_integer& generic = p;
    generic.IncrementValue(1);  // the generic form goes through SetValue
    EXPECT_EQ(p.GetValue(), 1u);
}

TEST(BitProperty, ThreeThenFiveBits) {
    Catom_property_bit a("a", 3);
    Catom_property_bit b("b", 5);
    a.SetValue(5);
    b.SetValue(1);
    // Both fields must go through one file object, because neither fills a byte alone: 101
    // followed by 00001 is 10100001, or A1.
    ByteVec out = Written([&](Cfile_mp4& f) {
        a.Write(&f);
        b.Write(&f);
    });
    EXPECT_EQ(Hex(out), "A1");
}

TEST(StringProperty, FixedLengthIsZeroPadded) {
    Catom_property_string p("compressorName");
    p.SetFixedLength(32);
    p.SetValue("0123456789");
    ByteVec out = WrittenProperty(p);
    ASSERT_EQ(out.size(), 32u);
    // Index 9 is the last of the ten characters; 10 and 31 are the two ends of the 22 padding
    // bytes.
    EXPECT_EQ(out[9], '9');
    EXPECT_EQ(out[10], 0);
    EXPECT_EQ(out[31], 0);
    Catom_property_string empty("none");
    empty.SetFixedLength(4);  // no text at all still takes its four bytes
    EXPECT_EQ(Hex(WrittenProperty(empty)), "00 00 00 00");
}

TEST(StringProperty, CountedForms) {
    Catom_property_string narrow("n", true);
    narrow.SetValue("abc");
    EXPECT_EQ(Hex(WrittenProperty(narrow)), "03 61 62 63");
    // With the third argument set, the count is in two-byte units, so six bytes are written after
    // a count of 3. The text bytes themselves are not widened.
    Catom_property_string wide("w", true, true);
    wide.SetValue("abcdef");
    EXPECT_EQ(Hex(WrittenProperty(wide)), "03 61 62 63 64 65 66");
}

TEST(BytesProperty, FixedSizeRules) {
    Catom_property_bytes p("reserved", 4);
    p.SetFixedSize(4);
    const u8 five[] = {1, 2, 3, 4, 5};
    // A value longer than the fixed size is refused whole, not cut: the four zero bytes stay. The
    // shorter one below is taken and padded.
    p.SetValue(five, 5);
    EXPECT_EQ(Hex(WrittenProperty(p)), "00 00 00 00");
    p.SetValue(five, 2);
    EXPECT_EQ(Hex(WrittenProperty(p)), "01 02 00 00");
}

// A two-column table with its count. The count is declared before the table because the table is
// built with its address. The table keeps the very column objects it is given, so tests can fill
// and inspect them through these pointers.
struct TableFixture {
    MP4I32Property count{"entryCount"};
    Catom_property_table table{"entries", &count};
    MP4I32Property* trackId = new MP4I32Property("trackId");
    MP4I16Property* flags = new MP4I16Property("flags");
    TableFixture() {
        // The order of these calls is the order within a row: four bytes of trackId, then two of
        // flags.
        table.AddProperty(trackId);
        table.AddProperty(flags);
    }
    // Adds one value to each column and then raises the count. All three must agree afterwards,
    // since writing the table asserts that a column's length equals the count.
    void Append(u32 id, u16 f) {
        trackId->AddValue(id);
        flags->AddValue(f);
        count.IncrementValue();
    }
};

TEST(TableProperty, WritesRowByRow) {
    TableFixture t;
    t.Append(1, 0x0A0B);
    t.Append(2, 0x0C0D);
    EXPECT_EQ(Hex(WrittenProperty(t.table)), "00 00 00 01 0A 0B 00 00 00 02 0C 0D");
}

TEST(TableProperty, ReadResizesEveryColumn) {
    TableFixture t;
    // A count of 3, then three rows of six bytes. The count has to be read first, as the table
    // takes its number of rows from it.
    ReadFrom({0, 0, 0, 3, 0, 0, 0, 4, 0, 1, 0, 0, 0, 5, 0, 2, 0, 0, 0, 6, 0, 3}, [&](Cfile_mp4& f) {
        t.count.Read(&f);
        t.table.Read(&f);
    });
    ASSERT_EQ(t.table.GetCount(), 3u);
    EXPECT_EQ(t.trackId->GetCount(), 3u);
    EXPECT_EQ(t.flags->GetCount(), 3u);
    EXPECT_EQ(t.trackId->GetValue(2), 6u);
    EXPECT_EQ(t.flags->GetValue(2), 3u);
}

TEST(TableProperty, FindByPath) {
    TableFixture t;
    t.Append(1, 0);
    t.Append(2, 0);
    Catom_property* found = nullptr;
    // No row has the number 99, so the 1 expected below must come from the look-up.
    u32 index = 99;
    // The bracket holds a zero-based row. The look-up returns the whole column and hands the row
    // back separately. A row that does not exist, or a row without a column name, is not found.
    EXPECT_TRUE(t.table.FindProperty("entries[1].trackId", &found, &index));
    EXPECT_EQ(found, t.trackId);
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(t.table.FindProperty("entries[5].trackId", &found, &index));
    EXPECT_FALSE(t.table.FindProperty("entries[1]", &found, &index));
    EXPECT_TRUE(t.table.FindProperty("entries", &found, &index));
    EXPECT_EQ(found, &t.table);
}

TEST(PropertyDump, IntegerAtIndex) {
    MP4I8Property p("size");
    p.SetCount(3);
    p.SetValue(10, 2);
    // Entry 0 is printed without brackets, other entries with their index. An indent of 0 still
    // gives one space, the same as 1.
    EXPECT_EQ(Captured([&](FILE* f) { p.Dump(f, 2, false, 2); }), "  size[2] = 10 (0x0a)\n");
    EXPECT_EQ(Captured([&](FILE* f) { p.Dump(f, 0, false, 0); }), " size = 0 (0x00)\n");
    // An implicit property prints nothing unless the dump's third argument asks for implicit ones.
    p.SetImplicit(true);
    EXPECT_EQ(Captured([&](FILE* f) { p.Dump(f, 1, false, 0); }), "");
    EXPECT_EQ(Captured([&](FILE* f) { p.Dump(f, 1, true, 0); }), " size = 0 (0x00)\n");
}

TEST(PropertyDump, Formats) {
    Catom_property_bit bits("flags", 5);
    bits.SetValue(17);
    EXPECT_EQ(Captured([&](FILE* f) { bits.Dump(f, 1, false, 0); }),
              " flags = 17 (0x11) <5 bits>\n");
    MP4I64Property wide("duration");
    // The hex is padded to the full width of the type: 16 digits here, six for the 24-bit property
    // below.
    wide.SetValue(0x123456789ULL);
    EXPECT_EQ(Captured([&](FILE* f) { wide.Dump(f, 1, false, 0); }),
              " duration = 4886718345 (0x0000000123456789)\n");
    MP4I24Property flags("flags");
    flags.SetValue(3);
    EXPECT_EQ(Captured([&](FILE* f) { flags.Dump(f, 1, false, 0); }), " flags = 3 (0x000003)\n");
    Catom_property_float rate("rate");
    rate.SetValue(1.5f);
    EXPECT_EQ(Captured([&](FILE* f) { rate.Dump(f, 1, false, 0); }), " rate = 1.500000\n");
    Catom_property_string name("name");
    // A new string property already has one entry, so the added text lands at index 1.
    name.AddValue("second");
    EXPECT_EQ(Captured([&](FILE* f) { name.Dump(f, 1, false, 1); }), " name[1] = second\n");
    Catom_property_string wideName("title", true, true);
    // The leading 2 counts two-byte characters, so four bytes follow it; the dump shows each as a
    // single character.
    ReadFrom({2, 0, 'a', 0, 'b'}, [&](Cfile_mp4& f) { wideName.Read(&f); });
    EXPECT_EQ(Captured([&](FILE* f) { wideName.Dump(f, 1, false, 0); }), " title = ab\n");
    // No text dumps as the empty text it is written as.
    Catom_property_string none("URL", true);
    EXPECT_EQ(Captured([&](FILE* f) { none.Dump(f, 1, false, 0); }), " URL = \n");
    Catom_property_string wideNone("title", true, true);
    EXPECT_EQ(Captured([&](FILE* f) { wideNone.Dump(f, 1, false, 0); }), " title = \n");
    Catom_property_bytes data("data");
    const u8 two[] = {0xAB, 0x01};
    data.SetValue(two, 2);
    EXPECT_EQ(Captured([&](FILE* f) { data.Dump(f, 1, false, 0); }), " data = <2 bytes> ab 01 \n");
}

TEST(PropertyDump, TablesSkipWhenImplicit) {
    TableFixture t;
    t.Append(1, 2);
    EXPECT_EQ(Captured([&](FILE* f) { t.table.Dump(f, 0, false, 0); }),
              " trackId = 1 (0x00000001)\n flags = 2 (0x0002)\n");
    // Unlike an integer, an implicit table stays silent even when implicit properties are asked
    // for, and its columns with it.
    t.table.SetImplicit(true);
    EXPECT_EQ(Captured([&](FILE* f) { t.table.Dump(f, 0, true, 0); }), "");
}

TEST(FloatProperty, FixedForms) {
    Catom_property_float volume("volume");
    // Eight bits of whole number and eight of fraction: 1.0 is 0x0100, and the bytes 00 80 read
    // below are 128/256, or 0.5.
    volume.SetFixed16Format();
    volume.SetValue(1.0f);
    EXPECT_EQ(Hex(WrittenProperty(volume)), "01 00");
    Catom_property_float width("width");
    width.SetFixed32Format();
    // Sixteen bits on each side of the point: 720 is 0x02D0 in the upper half.
    width.SetValue(720.0f);
    EXPECT_EQ(Hex(WrittenProperty(width)), "02 D0 00 00");
    ReadFrom({0x00, 0x80}, [&](Cfile_mp4& f) { volume.Read(&f); });
    EXPECT_FLOAT_EQ(volume.GetValue(), 0.5f);
}

TEST(BytesProperty, SizesAndCopies) {
    // The second argument sizes the first entry, the third is the default for entries made later.
    Catom_property_bytes p("payload", 2, 3);
    EXPECT_EQ(Hex(WrittenProperty(p)), "00 00");
    p.SetCount(2);  // new entries: no buffer, the default size
    EXPECT_EQ(p.GetValueSize(1), 3u);
    EXPECT_EQ(Hex(WrittenProperty(p)), "00 00");
    const u8 three[] = {1, 2, 3};
    p.AddValue(three, 3);
    u8* copy = nullptr;
    u32 size = 0;
    // Hands out a copy that the caller must release with MP4Free. The added value is entry 2,
    // after the two made by SetCount.
    p.GetValue(&copy, &size, 2);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(copy[2], 3);
    MP4Free(copy);
    // The size comes first and the entry second: entry 2 grows from three bytes to five.
    p.SetValueSize(5, 2);  // grown bytes are zero
    // Filled with nines, so that a zero at the end can only have been copied from the property.
    u8 out[5] = {9, 9, 9, 9, 9};
    p.CopyValue(out, 2);
    EXPECT_EQ(out[4], 0);
    p.SetReadOnly(true);
    p.SetValue(nullptr, 0, 2);
    EXPECT_EQ(p.GetValueSize(2), 5u);
}

TEST(BytesProperty, SmallValuesGrowAndShrinkWithTheirBytes) {
    Catom_property_bytes p("payload");
    const u8 four[] = {1, 2, 3, 4};
    p.SetValue(four, 4);
    // Growing must carry the four bytes over to the larger storage as well as clear the new ones.
    p.SetValueSize(20);  // past what the property holds in itself
    u8 out[20];
    std::memset(out, 9, sizeof(out));
    p.CopyValue(out);
    EXPECT_EQ(Hex(ByteVec(out, out + 20)),
              "01 02 03 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    p.SetValueSize(2);
    EXPECT_EQ(Hex(WrittenProperty(p)), "01 02");
    p.SetValueSize(3);  // grown bytes are zero here too
    EXPECT_EQ(Hex(WrittenProperty(p)), "01 02 00");
    // Only the two end bytes are set, so a copy that loses either end while growing to 17 shows
    // up.
    const u8 sixteen[16] = {0xA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF};
    p.SetValue(sixteen, 16);
    p.SetValueSize(17);
    EXPECT_EQ(Hex(WrittenProperty(p)), "0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0F 00");
    // Size zero leaves no buffer: PeekValue gives null and nothing is written.
    p.SetValueSize(0);
    EXPECT_EQ(p.PeekValue(), nullptr);
    EXPECT_EQ(Hex(WrittenProperty(p)), "");
    // The first entry's copy is its own, and a second entry keeps its bytes beside it.
    p.SetValue(four, 4);
    p.AddValue(sixteen, 16);
    u8* copy = nullptr;
    u32 size = 0;
    p.GetValue(&copy, &size, 0);
    ASSERT_EQ(size, 4u);
    copy[0] = 7;
    EXPECT_EQ(p.PeekValue(0)[0], 1);
    EXPECT_EQ(p.PeekValue(1)[15], 0xF);
    MP4Free(copy);
    // Going down to no entries and back to one must give an empty entry, not the bytes held
    // before.
    p.SetCount(0);
    p.SetCount(1);
    EXPECT_EQ(p.PeekValue(), nullptr);
}

// A property made in an arena ends with delete as one made on its own does; its room stays
// the arena's.
TEST(PropertyRoom, ArenaAndOwnPropertiesEndByDelete) {
    MP4Arena arena;
    Catom_property* inArena = new (arena) Catom_property_bytes("a", 4);
    Catom_property* own = new Catom_property_bytes("b", 40);
    // The arena must return room aligned for any standard scalar type, as plain new does.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(inArena) % alignof(std::max_align_t), 0u);
    delete inArena;
    delete own;
    Catom_property* again = new (arena) MP4I8Property("c");
    EXPECT_NE(again, inArena);  // the room of an ended property is not handed out again
    delete again;
}

#ifdef BOXLET_ASAN
TEST(PropertyRoomDeath, AnEndedArenaPropertyStops) {
    MP4Arena arena;
    MP4I8Property* property = new (arena) MP4I8Property("c");
    delete property;
    // The arena still owns this memory, so the read stops only because the ended property's room
    // is poisoned. The statement runs in a child process, which leaves the test itself running.
    EXPECT_DEATH(std::printf("%s", property->GetName()), "use-after-poison");
}

TEST(PropertyRoomDeath, ReadPastASmallValueStops) {
    Catom_property_bytes p("payload");
    const u8 four[] = {1, 2, 3, 4};
    p.SetValue(four, 4);
    // Index 4 is one past the value, in room the property keeps for small values; the unused part
    // is poisoned.
    EXPECT_DEATH(std::printf("%d", p.PeekValue()[4]), "use-after-poison");
}
#endif

TEST(SizeTable, LengthThenBytes) {
    MP4I8Property count("numOfSequenceParameterSets");
    SizeTableProperty table("sequenceEntries", &count);
    auto* length = new MP4I16Property("sequenceParameterSetLength");
    auto* nal = new Catom_property_bytes("sequenceParameterSetNALUnit");
    table.AddProperty(length);
    table.AddProperty(nal);
    // A count of 1, a length of 4 and four bytes end at position 7. The trailing 0x99 belongs to
    // no entry and must stay unread.
    ReadFrom({1, 0x00, 0x04, 0x67, 0x42, 0x00, 0x1E, 0x99}, [&](Cfile_mp4& f) {
        count.Read(&f);
        table.Read(&f);
        EXPECT_EQ(f.GetPosition(), 7u);
    });
    ASSERT_EQ(nal->GetValueSize(0), 4u);
    EXPECT_EQ(nal->PeekValue(0)[3], 0x1E);
    EXPECT_EQ(Hex(WrittenProperty(table)), "00 04 67 42 00 1E");
}

// --- damaged input ---

TEST(PropertyMalformed, TableCountBeyondTheData) {
    TableFixture t;
    ::testing::internal::CaptureStderr();
    // The count claims over four billion rows, but eight bytes hold only one row of six. The read
    // must lower the count and size both columns to match, or the write below would assert.
    ReadFrom({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9, 0, 1, 0, 0}, [&](Cfile_mp4& f) {
        t.count.Read(&f);
        t.table.Read(&f);
    });
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.table.GetCount(), 1u);  // six bytes per entry, eight left
    EXPECT_EQ(t.trackId->GetCount(), 1u);
    EXPECT_EQ(t.trackId->GetValue(0), 9u);
    Written([&](Cfile_mp4& f) { t.table.Write(&f); });  // consistent again: no assertion
}

TEST(PropertyMalformed, SizeTableLengthBeyondTheData) {
    MP4I8Property count("n");
    SizeTableProperty table("entries", &count);
    auto* nal = new Catom_property_bytes("unit");
    table.AddProperty(new MP4I16Property("length"));
    table.AddProperty(nal);
    ::testing::internal::CaptureStderr();
    // The entry claims 65535 bytes and two are left, so both the stored bytes and the length
    // column must come down to 2.
    ReadFrom({1, 0xFF, 0xFF, 0x67, 0x42}, [&](Cfile_mp4& f) {
        count.Read(&f);
        table.Read(&f);
    });
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(nal->GetValueSize(0), 2u);
    // The length tells what is held: the entry is written as one that reads back the same.
    EXPECT_EQ(static_cast<Catom_property_integer*>(table.GetProperty(0))->GetValue(0), 2u);
    EXPECT_EQ(Hex(Written([&](Cfile_mp4& f) {
                  count.Write(&f);
                  table.Write(&f);
              })),
              "01 00 02 67 42");
}

TEST(PropertyMalformed, StringsStopAtTheEnd) {
    Catom_property_string plain("name");
    Catom_property_string counted("title", true);
    Catom_property_string fixed("brand");
    fixed.SetFixedLength(4);
    ReadFrom({'a', 'b'}, [&](Cfile_mp4& f) { plain.Read(&f); });
    EXPECT_STREQ(plain.GetValue(), "ab");
    // The count byte promises 200 characters and one follows: the string keeps what is there.
    ReadFrom({200, 'x'}, [&](Cfile_mp4& f) { counted.Read(&f); });
    EXPECT_STREQ(counted.GetValue(), "x");
    ReadFrom({'i', 's'}, [&](Cfile_mp4& f) { fixed.Read(&f); });
    EXPECT_STREQ(fixed.GetValue(), "");  // a short read gives zeros
}

TEST(PropertyMalformed, BytesSizedBeyondTheData) {
    Catom_property_bytes p("data");
    // The size set beforehand is what the read asks for; it must end up as the three bytes that
    // exist.
    p.SetValueSize(0xFFFFFFFF);
    ::testing::internal::CaptureStderr();
    ReadFrom({1, 2, 3}, [&](Cfile_mp4& f) { p.Read(&f); });
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.GetValueSize(), 3u);
}

// --- assertions ---

class OddInteger : public Catom_property_integer {
public:
    OddInteger() : Catom_property_integer("odd") {}
    // Float matches no integer width, which is what drives the base class's GetValue and SetValue
    // into their (0) assertion.
    Catom_property_type GetType() override { return Float; }
    u32 GetCount() override { return 1; }
    void SetCount(u32) override {}
    void Read(Cfile_mp4*, u32) override {}
    void Write(Cfile_mp4*, u32) override {}
    void Dump(FILE*, u8, bool, u32) override {}
};

TEST(PropertyDeath, BitWidths) {
    // Widths from 1 to 64 are accepted, so 0 and 65 are the nearest failures. This pattern also
    // pins the source name and line number in the message.
    EXPECT_DEATH(Catom_property_bit("b", 0), "Boxlet/src/mp4property:[0-9]+: .*\\(numBits != 0\\)");
    EXPECT_DEATH(Catom_property_bit("b", 65), "\\(numBits <= 64\\)");
}

TEST(PropertyDeath, UnknownIntegerWidth) {
    OddInteger odd;
    EXPECT_DEATH(odd.GetValue(), "\\(0\\)");
    EXPECT_DEATH(odd.SetValue(1), "\\(0\\)");
}

TEST(PropertyDeath, TableColumns) {
    TableFixture t;
    MP4I32Property innerCount("n");
    // A column may be neither null, nor a table, nor a descriptor. Each attempt dies in its own
    // child process, so the fixture's table stays as built.
    EXPECT_DEATH(t.table.AddProperty(nullptr), "\\(pProperty\\)");
    EXPECT_DEATH(t.table.AddProperty(new Catom_property_table("inner", &innerCount)),
                 "\\(pProperty->GetType\\(\\) != Table\\)");
    EXPECT_DEATH(t.table.AddProperty(new Catom_property_descriptor("d", 3, 3)),
                 "\\(pProperty->GetType\\(\\) != Desc\\)");
    // A table can be built without a name; only the look-up by path asserts that there is one.
    Catom_property_table unnamed(nullptr, &innerCount);
    Catom_property* found;
    EXPECT_DEATH(unnamed.FindProperty("x", &found), "\\(m_name\\)");
}

TEST(PropertyDeath, TableIndexAndCounts) {
    TableFixture t;
    t.Append(1, 1);
    t.Append(2, 2);
    // Puts trackId one value ahead of the count, so the write below reports 3 against 2 before it
    // asserts.
    t.trackId->AddValue(3);
    Cfile_mp4 file;
    file.EnableMemoryBuffer();
    // A table as a whole has a single entry, so any index but 0 is refused; its rows are reached
    // through the columns.
    EXPECT_DEATH(t.table.Read(&file, 1), "\\(index == 0\\)");
    EXPECT_DEATH(t.table.Dump(stdout, 0, false, 1), "\\(index == 0\\)");
    EXPECT_DEATH(
        t.table.Write(&file, 0),
        "entries \"trackId\"3 2\n.*\\(m_pProperties\\[0\\]->GetCount\\(\\) == numEntries\\)");
    file.DisableMemoryBuffer();
}

TEST(PropertyWarning, EmptyTable) {
    MP4I32Property count("n");
    Catom_property_table empty("entries", &count);
    ::testing::internal::CaptureStderr();
    // A table without columns only warns, so the write returns and the process goes on.
    Written([&](Cfile_mp4& f) { empty.Write(&f); });
    // The text stops before the line number, so moving code in the source does not break the test.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Warning (numProperties == 0) in Boxlet/src/mp4property at line "),
              std::string::npos);
}
}  // namespace
