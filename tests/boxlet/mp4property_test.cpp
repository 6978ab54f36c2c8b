// Properties: wire forms, value rules, tables, path look-ups and dump texts.
#include <gtest/gtest.h>

#include "mp4property.h"
#include "mp4test_util.h"

namespace {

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
    Catom_property_integer& generic = p;
    generic.IncrementValue(1);  // the generic form goes through SetValue
    EXPECT_EQ(p.GetValue(), 1u);
}

TEST(BitProperty, ThreeThenFiveBits) {
    Catom_property_bit a("a", 3);
    Catom_property_bit b("b", 5);
    a.SetValue(5);
    b.SetValue(1);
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
    Catom_property_string wide("w", true, true);
    wide.SetValue("abcdef");
    EXPECT_EQ(Hex(WrittenProperty(wide)), "03 61 62 63 64 65 66");
}

TEST(BytesProperty, FixedSizeRules) {
    Catom_property_bytes p("reserved", 4);
    p.SetFixedSize(4);
    const u8 five[] = {1, 2, 3, 4, 5};
    p.SetValue(five, 5);
    EXPECT_EQ(Hex(WrittenProperty(p)), "00 00 00 00");
    p.SetValue(five, 2);
    EXPECT_EQ(Hex(WrittenProperty(p)), "01 02 00 00");
}

struct TableFixture {
    MP4I32Property count{"entryCount"};
    Catom_property_table table{"entries", &count};
    MP4I32Property* trackId = new MP4I32Property("trackId");
    MP4I16Property* flags = new MP4I16Property("flags");
    TableFixture() {
        table.AddProperty(trackId);
        table.AddProperty(flags);
    }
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
    u32 index = 99;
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
    EXPECT_EQ(Captured([&](FILE* f) { p.Dump(f, 2, false, 2); }), "  size[2] = 10 (0x0a)\n");
    EXPECT_EQ(Captured([&](FILE* f) { p.Dump(f, 0, false, 0); }), " size = 0 (0x00)\n");
    p.SetImplicit(true);
    EXPECT_EQ(Captured([&](FILE* f) { p.Dump(f, 1, false, 0); }), "");
    EXPECT_EQ(Captured([&](FILE* f) { p.Dump(f, 1, true, 0); }), " size = 0 (0x00)\n");
}

}  // namespace
