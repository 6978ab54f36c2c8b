// Descriptor wire forms: generated, written and read back, and damaged payloads.
#include <gtest/gtest.h>

#include <memory>

#include "descriptors.h"
#include "mp4descriptor.h"
#include "mp4test_util.h"
#include "qosqualifiers.h"

namespace {

// The cast is unchecked, so the name has to belong to an integer property of this descriptor.
// Callers use the result at once, without a null test.
Catom_property_integer* Int(MP4Descriptor& d, const char* name) {
    return static_cast<Catom_property_integer*>(d.GetPropertyByName(name));
}

// Writes the descriptor by itself, tag and length included, without going through a list. The
// expected strings built on it therefore start at the tag byte.
ByteVec WrittenDescriptor(MP4Descriptor& d) {
    return Written([&](Cfile_mp4& f) { d.Write(&f); });
}

// Reads one descriptor list of the given tag range from the bytes.
std::unique_ptr<Catom_property_descriptor> ReadList(const ByteVec& bytes, u8 first, u8 last,
                                                    u64* used = nullptr) {
    // The last two flags stand for mandatory and only one. They matter to Generate and do not cap
    // a read: the stale bits case further down gets two 07 descriptors from a list made here.
    auto list = std::make_unique<Catom_property_descriptor>(nullptr, first, last, true, true);
    u64 consumed = ReadFrom(bytes, [&](Cfile_mp4& f) { list->Read(&f); });
    if (used) *used = consumed;
    return list;
}

TEST(Descriptor, GeneratedSLConfig) {
    MP4SLConfigDescriptor sl;
    sl.Generate();
    // Tag 06, the length 1 spread over four bytes (80 80 80 01), then predefined = 2. With that
    // value the other fields stay out of the bytes, so the body is a single byte.
    EXPECT_EQ(Hex(WrittenDescriptor(sl)), "06 80 80 80 01 02");
}

TEST(Descriptor, DecSpecificInfoBytes) {
    MP4DecSpecificDescriptor info;
    const u8 asc[] = {0x12, 0x10};
    static_cast<Catom_property_bytes*>(info.GetPropertyByName("info"))->SetValue(asc, 2);
    EXPECT_EQ(Hex(WrittenDescriptor(info)), "05 80 80 80 02 12 10");
}

TEST(Descriptor, RecordingIod) {
    MP4IODescriptor iod;
    iod.SetTag(MP4FileIODescrTag);
    iod.Generate();
    Int(iod, "audioProfileLevelId")->SetValue(0x0F);
    Int(iod, "visualProfileLevelId")->SetValue(0x7F);
    // The first two body bytes are 0x004F: a ten-bit id of 1, a clear URL flag, one more clear
    // flag and four set bits. Of the five profile bytes, the three that the test leaves alone come
    // out of Generate as FF.
    EXPECT_EQ(Hex(WrittenDescriptor(iod)), "10 80 80 80 07 00 4F FF FF 0F 7F FF");
}

TEST(Descriptor, AacEsDescriptor) {
    Catom_property_descriptor esds(nullptr, MP4ESDescrTag, MP4ESDescrTag, true, true);
    // Both flags of the list are set, so Generate makes the one ES descriptor, with its nested 04
    // and 06 descriptors already in it.
    esds.Generate();
    ASSERT_EQ(esds.GetCount(), 1u);
    Catom_property* found = nullptr;
    // The list has no name, so a path starts at a field of its descriptor. No index is needed
    // while going through a list that holds one descriptor.
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.objectTypeId", &found));
    static_cast<Catom_property_integer*>(found)->SetValue(0x40);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.streamType", &found));
    // The stream type fills the upper six bits of its byte. Audio is 5, which with a clear
    // up-stream bit and the reserved bit set gives 5 * 4 + 1 = 0x15.
    static_cast<Catom_property_integer*>(found)->SetValue(MP4AudioStreamType);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.bufferSizeDB", &found));
    static_cast<Catom_property_integer*>(found)->SetValue(0x001800);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.maxBitrate", &found));
    static_cast<Catom_property_integer*>(found)->SetValue(128000);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.avgBitrate", &found));
    static_cast<Catom_property_integer*>(found)->SetValue(96000);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.decSpecificInfo", &found));
    auto* list = static_cast<Catom_property_descriptor*>(found);
    // Generate leaves this inner list empty, so the decoder info has to be added by hand. The
    // pointer returned is the object inside the list, as the indexed lookup below confirms.
    MP4Descriptor* info = list->AddDescriptor(MP4DecSpecificDescrTag);
    const u8 asc[] = {0x12, 0x10};
    static_cast<Catom_property_bytes*>(info->GetPropertyByName("info"))->SetValue(asc, 2);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.decSpecificInfo[0].info", &found));
    EXPECT_EQ(found, info->GetPropertyByName("info"));

    // Each length counts the whole of what is nested in it, headers included. The 04 descriptor
    // has 13 bytes of fields plus 7 for the 05 one, 20 = 0x14. The ES has 3 bytes of fields plus
    // 25 plus 6, 34 = 0x22.
    const std::string expected =
        "03 80 80 80 22 00 00 00 "
        "04 80 80 80 14 40 15 00 18 00 00 01 F4 00 00 01 77 00 "
        "05 80 80 80 02 12 10 "
        "06 80 80 80 01 02";
    ByteVec out = Written([&](Cfile_mp4& f) { esds.Write(&f); });
    EXPECT_EQ(Hex(out), expected);

    // Read back: the same tree writes the same bytes.
    auto copy = ReadList(out, MP4ESDescrTag, MP4ESDescrTag);
    ASSERT_EQ(copy->GetCount(), 1u);
    // Equal bytes show that nothing was lost in the read, including the nesting. The value check
    // after it guards against a read and a write that are wrong in the same way.
    EXPECT_EQ(Hex(Written([&](Cfile_mp4& f) { copy->Write(&f); })), expected);
    ASSERT_TRUE(copy->FindProperty("decConfigDescr.avgBitrate", &found));
    EXPECT_EQ(static_cast<Catom_property_integer*>(found)->GetValue(), 96000u);
}

// Lengths are written over four bytes here but may be read from fewer: a length ends at the first
// byte whose top bit is clear, so 01 alone means 1.
TEST(Descriptor, ShortLengthFormIsRead) {
    auto list = ReadList({0x06, 0x01, 0x02}, MP4SLConfigDescrTag, MP4SLConfigDescrTag);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(Int(*list->GetDescriptor(0), "predefined")->GetValue(), 2u);
}

u64 IntAt(MP4Descriptor& d, const char* name) {
    return Int(d, name)->GetValue();
}

// The body is 21 = 0x15 bytes: 16 of fixed fields, then two stamps of 20 bits each, 40 bits or
// five bytes. The width comes from the length byte 0x14. AB CD E1 23 45 splits in the middle of
// the third byte into 0xABCDE and 0x12345.
TEST(SLConfig, PredefinedZeroWithTwentyBitTimestamps) {
    const ByteVec bytes = {0x06, 0x15, 0x00, 0x00, 0,    0,    0x03, 0xE8, 0,    0,    0,   0,
                           0x14, 0,    0,    0,    0x00, 0x03, 0xAB, 0xCD, 0xE1, 0x23, 0x45};
    u64 used = 0;
    auto list = ReadList(bytes, MP4SLConfigDescrTag, MP4SLConfigDescrTag, &used);
    EXPECT_EQ(used, bytes.size());
    MP4Descriptor& sl = *list->GetDescriptor(0);
    auto* decoding =
        static_cast<Catom_property_bit*>(sl.GetPropertyByName("startDecodingTimeStamp"));
    // The width of this field is not fixed. It is set while reading, once the timestamp length is
    // known and before the stamp itself is taken.
    EXPECT_EQ(decoding->GetNumBits(), 20);
    EXPECT_EQ(decoding->GetValue(), 0xABCDEu);
    EXPECT_EQ(IntAt(sl, "startCompositionTimeStamp"), 0x12345u);
    EXPECT_EQ(IntAt(sl, "timeStampResolution"), 1000u);
    // The content must come back unchanged, with the one-byte length replaced by the four-byte
    // form. The hex starts after the tag, and substr(2) drops the old length 15 while keeping the
    // space behind it.
    EXPECT_EQ(Hex(WrittenDescriptor(sl)),
              "06 80 80 80 15" + Hex(ByteVec(bytes.begin() + 1, bytes.end())).substr(2));
}

// With a timestamp length of 0 the body is just the 16 = 0x10 bytes of fixed fields. The stamp
// stays among the descriptor's properties but is implicit, so it takes no bits from the data.
TEST(SLConfig, TimestampsAbsentForLengthZero) {
    const ByteVec bytes = {0x06, 0x10, 0x00, 0x00, 0, 0, 0, 0,    0,
                           0,    0,    0,    0x00, 0, 0, 0, 0x00, 0x03};
    u64 used = 0;
    auto list = ReadList(bytes, MP4SLConfigDescrTag, MP4SLConfigDescrTag, &used);
    EXPECT_EQ(used, bytes.size());
    EXPECT_TRUE(list->GetDescriptor(0)->GetPropertyByName("startDecodingTimeStamp")->IsImplicit());
}

// Predefined 1 has a body of nine bytes: the predefined byte and two stamps of 32 bits. The three
// values checked last go with that setting although none of them is in the bytes, so a reader has
// to know them from predefined alone.
TEST(SLConfig, PredefinedOneWritesTwoThirtyTwoBitTimestamps) {
    MP4SLConfigDescriptor sl;
    sl.Generate();
    Int(sl, "predefined")->SetValue(1);
    Int(sl, "startDecodingTimeStamp")->SetValue(0x11223344);
    Int(sl, "startCompositionTimeStamp")->SetValue(0x55667788);
    EXPECT_EQ(Hex(WrittenDescriptor(sl)), "06 80 80 80 09 01 11 22 33 44 55 66 77 88");
    EXPECT_EQ(IntAt(sl, "useTimeStampsFlag"), 0u);
    EXPECT_EQ(IntAt(sl, "timeStampLength"), 32u);
    EXPECT_EQ(IntAt(sl, "timeStampResolution"), 1000u);
}

// Optional fields appear only when their flag is set. The flag byte C0 has the dependence and URL
// bits on, which brings in 02 03 and the counted text 02 61 62.
TEST(ESDescriptor, FlagsSwitchTheirFields) {
    Catom_property_descriptor list(nullptr, MP4ESDescrTag, MP4ESDescrTag, true, true);
    list.Generate();
    MP4Descriptor& es = *list.GetDescriptor(0);
    Int(es, "ESID")->SetValue(1);
    Int(es, "streamDependenceFlag")->SetValue(1);
    Int(es, "dependsOnESID")->SetValue(0x0203);
    Int(es, "URLFlag")->SetValue(1);
    static_cast<Catom_property_string*>(es.GetPropertyByName("URL"))->SetValue("ab");
    ByteVec out = Written([&](Cfile_mp4& f) { list.Write(&f); });
    // Five bytes of tag and length plus eight of fields make the 13 compared here. The length 0x20
    // = 32 also covers the generated 04 (18 bytes) and 06 (6 bytes) descriptors behind them.
    EXPECT_EQ(Hex(ByteVec(out.begin(), out.begin() + 13)),
              "03 80 80 80 20 00 01 C0 02 03 02 61 62");
    auto copy = ReadList(out, MP4ESDescrTag, MP4ESDescrTag);
    // The flags are read before the fields they switch, so the copy has to turn these fields on in
    // the middle of its read. If it did not, the two bytes would be taken as the start of whatever
    // comes next.
    EXPECT_EQ(IntAt(*copy->GetDescriptor(0), "dependsOnESID"), 0x0203u);
    EXPECT_STREQ(
        static_cast<Catom_property_string*>(copy->GetDescriptor(0)->GetPropertyByName("URL"))
            ->GetValue(),
        "ab");
}

// With the URL flag set, the profile bytes drop out and the counted text follows the first two
// bytes directly. The flag is bit 0x20, which turns the generated 00 4F into 00 6F. The length is
// 4: two bytes, a count and one character.
TEST(IODescriptor, UrlFlagLeavesOnlyTheUrl) {
    MP4IODescriptor iod;
    iod.Generate();
    Int(iod, "URLFlag")->SetValue(1);
    static_cast<Catom_property_string*>(iod.GetPropertyByName("URL"))->SetValue("u");
    EXPECT_EQ(Hex(WrittenDescriptor(iod)), "10 80 80 80 04 00 6F 01 75");
}

// The length 0x10 covers the predefined byte and three qualifiers of 6, 6 and 3 bytes. Each
// qualifier has its own tag and length, and its tag picks the class that the list makes.
TEST(QosDescriptor, QualifiersByTag) {
    const ByteVec bytes = {0x0C, 0x10, 0x00, 0x01, 0x04, 0, 0,    0,    9,
                           0x41, 0x04, 0,    0,    1,    0, 0x7E, 0x01, 0xEE};
    auto list = ReadList(bytes, MP4QosDescrTag, MP4QosDescrTag);
    ASSERT_EQ(list->GetCount(), 1u);
    auto* qualifiers = static_cast<Catom_property_descriptor*>(
        list->GetDescriptor(0)->GetPropertyByName("qualifiers"));
    ASSERT_EQ(qualifiers->GetCount(), 3u);
    EXPECT_NE(dynamic_cast<MP4MaxDelayQosQualifier*>(qualifiers->GetDescriptor(0)), nullptr);
    EXPECT_EQ(IntAt(*qualifiers->GetDescriptor(0), "maxDelay"), 9u);
    EXPECT_NE(dynamic_cast<MP4MaxAUSizeQosQualifier*>(qualifiers->GetDescriptor(1)), nullptr);
    EXPECT_EQ(IntAt(*qualifiers->GetDescriptor(1), "maxAUSize"), 256u);
    // A qualifier tag without a class of its own still gives a descriptor. It keeps the tag and
    // holds the content as raw bytes, so the qualifier is not lost.
    MP4Descriptor* unknown = qualifiers->GetDescriptor(2);
    EXPECT_NE(dynamic_cast<MP4UnknownQosQualifier*>(unknown), nullptr);
    EXPECT_EQ(unknown->GetTag(), 0x7E);
    auto* data = static_cast<Catom_property_bytes*>(unknown->GetPropertyByName("data"));
    ASSERT_EQ(data->GetValueSize(), 1u);
    EXPECT_EQ(data->PeekValue()[0], 0xEE);
}

// The overrun test comes before each field and fires only once the position is past the length.
// After the first byte, 0 are left and the two-byte field is still read; then the count is -2 and
// reading stops.
TEST(DescriptorRead, FieldAtTheEndIsReadThenOverrun) {
    ::testing::internal::CaptureStdout();
    auto list = ReadList({0x0B, 0x01, 0x07, 0x12, 0x34}, MP4IPMPDescrTag, MP4IPMPDescrTag);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");  // the error bit is off
    MP4Descriptor& ipmp = *list->GetDescriptor(0);
    EXPECT_EQ(IntAt(ipmp, "IPMPDescriptorId"), 7u);
    EXPECT_EQ(IntAt(ipmp, "IPMPSType"), 0x1234u);  // remaining 0: still read

    Catom_property_descriptor verbose(nullptr, MP4IPMPDescrTag, MP4IPMPDescrTag);
    ::testing::internal::CaptureStdout();
    ReadFrom(
        {0x0B, 0x01, 0x07, 0x12, 0x34}, [&](Cfile_mp4& f) { verbose.Read(&f); }, MP4_DETAILS_ERROR);
    // The tag is printed in decimal, so 0B shows as 11. Properties count from 0, so 2 is the first
    // field that was not read.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Overran descriptor, tag 11 data size 1 property 2\n");
}

// A text that the descriptor's length leaves unread holds none; it is written as the empty
// text, and reads back as one: both readings dump it alike.
TEST(DescriptorRead, TextLeftUnreadDumpsAsTheEmptyTextItIsWritten) {
    // Length 4: the language code and the title's count; the title runs 2 past, the value is
    // not read.
    auto list = ReadList({0x08, 0x04, 'e', 'n', 'g', 0x02, 'a', 'b'}, MP4SupplContentIdDescrTag,
                         MP4SupplContentIdDescrTag);
    ASSERT_EQ(list->GetCount(), 1u);
    MP4Descriptor& read = *list->GetDescriptor(0);
    auto* value = static_cast<Catom_property_string*>(read.GetPropertyByName("value"));
    // An unread text is a null pointer, while the text read back below is an empty string. The
    // dump shows both the same way, so comparing dumps cannot tell them apart, and the values are
    // checked separately.
    EXPECT_EQ(value->GetValue(), nullptr);
    const std::string dump = " languageCode = <3 bytes> 65 6e 67 \n title = ab\n value = \n";
    EXPECT_EQ(Captured([&](FILE* f) { read.Dump(f, 1, true); }), dump);

    const ByteVec written = WrittenDescriptor(read);
    // The write completes the fields instead of repeating the old length 4: three bytes of
    // language code, a count and two characters for the title, and a zero count for the value make
    // 7.
    EXPECT_EQ(Hex(written), "08 80 80 80 07 65 6E 67 02 61 62 00");
    auto again = ReadList(written, MP4SupplContentIdDescrTag, MP4SupplContentIdDescrTag);
    ASSERT_EQ(again->GetCount(), 1u);
    EXPECT_STREQ(
        static_cast<Catom_property_string*>(again->GetDescriptor(0)->GetPropertyByName("value"))
            ->GetValue(),
        "");
    EXPECT_EQ(Captured([&](FILE* f) { again->GetDescriptor(0)->Dump(f, 1, true); }), dump);
    // The first write may change the length, but from then on reading and writing must change
    // nothing more.
    EXPECT_EQ(WrittenDescriptor(*again->GetDescriptor(0)), written);
}

// The length 0D is used up by the 13 bytes of fixed fields. A plain field is still read with 0
// bytes left, but a nested list is not: otherwise it would take the 05 descriptor behind its
// container as its own.
TEST(DescriptorRead, NestedListWithNoBytesLeftStaysEmpty) {
    const ByteVec bytes = {0x04, 0x0D, 0x40, 0x15, 0, 0, 0,    0,    0,
                           0,    0,    0,    0,    0, 0, 0x05, 0x01, 0x99};
    u64 used = 0;
    auto list = ReadList(bytes, MP4DecConfigDescrTag, MP4DecConfigDescrTag, &used);
    EXPECT_EQ(used, 15u);  // the 05 descriptor is not part of it
    Catom_property* info = nullptr;
    ASSERT_TRUE(list->FindProperty("decSpecificInfo", &info));
    EXPECT_EQ(info->GetCount(), 0u);
}

// The top list has no length to stop it, so a tag outside its range ends it. That tag is not used
// up: three bytes are consumed and 07 is still there for the next reader.
TEST(DescriptorRead, UnlimitedListStopsAtForeignTag) {
    u64 used = 0;
    auto list =
        ReadList({0x06, 0x01, 0x02, 0x07, 0x00}, MP4SLConfigDescrTag, MP4SLConfigDescrTag, &used);
    EXPECT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(used, 3u);
}

// One class serves the whole extension range, so the descriptor has to keep the tag it was read
// with. Without that the write could not give 85 again.
TEST(DescriptorRead, ExtensionDescriptor) {
    auto list = ReadList({0x85, 0x02, 0xAA, 0xBB}, MP4ExtDescrTagsStart, MP4ExtDescrTagsEnd);
    ASSERT_EQ(list->GetCount(), 1u);
    MP4Descriptor* ext = list->GetDescriptor(0);
    EXPECT_NE(dynamic_cast<MP4ExtensionDescriptor*>(ext), nullptr);
    EXPECT_EQ(ext->GetTag(), 0x85);
    EXPECT_EQ(Hex(WrittenDescriptor(*ext)), "85 80 80 80 02 AA BB");
}

TEST(DescriptorList, TagsAndGenerate) {
    Catom_property_descriptor list("esIds", 0, 0, true, false);
    // An end of 0 means a range of one tag, so the end is taken from the start.
    list.SetTags(MP4ESIDIncDescrTag, 0);
    EXPECT_EQ(list.GetTagsStart(), 0x0E);
    EXPECT_EQ(list.GetTagsEnd(), 0x0E);
    list.Generate();  // mandatory but not only one: nothing
    EXPECT_EQ(list.GetCount(), 0u);
    list.AddDescriptor(MP4ESIDIncDescrTag);
    list.AddDescriptor(MP4ESIDIncDescrTag);
    // An index past the last descriptor is ignored, and the count stays at 2.
    list.DeleteDescriptor(5);
    EXPECT_EQ(list.GetCount(), 2u);
    list.DeleteDescriptor(0);
    EXPECT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.GetType(), Desc);
}

TEST(DescriptorList, FactoryByTag) {
    struct Row {
        u8 tag;
        bool made;
    };
    // The tags that make nothing (00, 12, 14, 7F and FF) lie at the borders of the ones that do,
    // so a range that is off by one shows up here.
    const Row rows[] = {{0x00, false}, {0x01, true}, {0x02, true},  {0x03, true}, {0x0F, true},
                        {0x10, true},  {0x11, true}, {0x12, false}, {0x13, true}, {0x14, false},
                        {0x7F, false}, {0x80, true}, {0xFE, true},  {0xFF, false}};
    // The list is given no tag range, yet CreateDescriptor still works on it. The range is checked
    // by AddDescriptor, as the death test at the end shows.
    Catom_property_descriptor list;
    for (const Row& row : rows) {
        // CreateDescriptor does not put the new object into the list. The caller has to delete it,
        // hence the unique_ptr.
        std::unique_ptr<MP4Descriptor> d(list.CreateDescriptor(row.tag));
        EXPECT_EQ(d != nullptr, row.made) << int(row.tag);
        if (d) {
            EXPECT_EQ(d->GetTag(), row.tag) << int(row.tag);
        }
    }
    std::unique_ptr<MP4Descriptor> od(list.CreateDescriptor(MP4ODescrTag));
    EXPECT_NE(dynamic_cast<MP4ODescriptor*>(od.get()), nullptr);
    std::unique_ptr<MP4Descriptor> iod(list.CreateDescriptor(MP4IODescrTag));
    EXPECT_NE(dynamic_cast<MP4IODescriptor*>(iod.get()), nullptr);
}

// A named list prints its name on a line of its own and its descriptors one step deeper, so indent
// 1 becomes two spaces. The hex width follows the field width: six digits for 24 bits.
TEST(DescriptorList, NamedDumpIndentsItsDescriptors) {
    MP4DecConfigDescriptor dc;
    dc.Generate();
    auto* list = static_cast<Catom_property_descriptor*>(dc.GetPropertyByName("decSpecificInfo"));
    list->AddDescriptor(MP4DecSpecificDescrTag);
    std::string text = Captured([&](FILE* f) { dc.Dump(f, 1, false); });
    EXPECT_NE(text.find(" objectTypeId = 0 (0x00)\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" reserved = 1 (0x1) <1 bits>\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" bufferSizeDB = 0 (0x000000) <24 bits>\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" decSpecificInfo\n  info = <0 bytes> \n"), std::string::npos) << text;
}

// A descriptor without properties gives a warning and not even a tag or a length. The line number
// at the end of the message is left out of the match, as it moves with every edit of the source.
TEST(DescriptorWarning, EmptyDescriptorWritesNothing) {
    MP4Descriptor empty(5);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(WrittenDescriptor(empty).size(), 0u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Warning (numProperties == 0) in Boxlet/src/mp4descriptor at line "),
              std::string::npos);
}

// --- damaged input: each case ends quickly and keeps what it read ---

struct MalformedCase {
    const char* name;
    ByteVec bytes;
    u8 first, last;
    // May be null. Such a case only has to finish the read and the write.
    std::function<void(Catom_property_descriptor&)> check;
};

// gtest finds this by argument type and uses it for the parameter in its messages, so it must stay
// in the namespace of the struct.
void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, EndsCleanly) {
    const MalformedCase& c = GetParam();
    auto list = ReadList(c.bytes, c.first, c.last);
    if (c.check) c.check(*list);
    Written([&](Cfile_mp4& f) { list->Write(&f); });  // and what was read writes again
}

ByteVec Cat(ByteVec a, const ByteVec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives null when the nested descriptor was not read at all, so callers can tell that from an
// empty value.
Catom_property_bytes* InfoOf(Catom_property_descriptor& list) {
    Catom_property* found = nullptr;
    if (!list.FindProperty("decConfigDescr.decSpecificInfo[0].info", &found)) return nullptr;
    return static_cast<Catom_property_bytes*>(found);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, Malformed,
    ::testing::Values(
        MalformedCase{"huge length sizes no huge buffer",
                      {0x05, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2},
                      5,
                      5,
                      [](Catom_property_descriptor& l) {
                          auto* info = static_cast<Catom_property_bytes*>(
                              l.GetDescriptor(0)->GetPropertyByName("info"));
                          // FF FF FF 7F is the largest length four bytes can hold, 0x0FFFFFFF, but
                          // only two bytes follow. The value gets the size of what was there, not
                          // of what was announced.
                          EXPECT_EQ(info->GetValueSize(), 2u);
                      }},
        MalformedCase{"nested length beyond its container",
                      Cat({0x03, 0x14, 0, 1, 0, 0x04, 0x0F, 0x40, 0x15, 0,    0,   0,
                           0,    0,    0, 0, 0, 0,    0,    0,    0x05, 0x7F, 0x11},
                          ByteVec(40, 0xEE)),
                      3, 3,
                      [](Catom_property_descriptor& l) {
                          // The ES length 0x14 covers 3 bytes of fields, the 04 header, its 13
                          // bytes of fields and the 05 header, so it ends right behind the 7F. The
                          // 05 descriptor claims 127 bytes and 41 more do follow; a limit taken
                          // from the data alone would let it have all 41.
                          Catom_property_bytes* info = InfoOf(l);
                          ASSERT_NE(info, nullptr);
                          EXPECT_LE(info->GetValueSize(), 1u);  // ends where the ES ends
                      }},
        MalformedCase{"tag only", {0x03}, 3, 3, nullptr},
        MalformedCase{"length cut off", {0x03, 0x80}, 3, 3, nullptr},
        MalformedCase{"zero lengths in a row", {0x03, 0x00, 0x03, 0x00, 0x03, 0x00}, 3, 3, nullptr},
        MalformedCase{"counted URL longer than the data",
                      {0x10, 0x05, 0x00, 0x3F, 0xFF, 'a', 'b'},
                      0x10,
                      0x11,
                      [](Catom_property_descriptor& l) {
                          auto* url = static_cast<Catom_property_string*>(
                              l.GetDescriptor(0)->GetPropertyByName("URL"));
                          // The count byte FF asks for 255 characters where two are left. The text
                          // ends with the data and keeps those two.
                          EXPECT_STREQ(url->GetValue(), "ab");
                      }},
        MalformedCase{"registration shorter than its fixed field",
                      {0x0D, 0x02, 0xAA, 0xBB},
                      0x0D,
                      0x0D,
                      [](Catom_property_descriptor& l) {
                          auto* info = static_cast<Catom_property_bytes*>(
                              l.GetDescriptor(0)->GetPropertyByName(
                                  "additionalIdentificationInfo"));
                          // The info size is what remains of the length after the four-byte
                          // identifier. Here that would be 2 - 4, which must end as 0 and not wrap
                          // round to a huge unsigned size.
                          EXPECT_EQ(info->GetValueSize(), 0u);
                      }},
        MalformedCase{"stale bits do not leak into the next descriptor",
                      {0x07, 0x01, 0x40, 0x07, 0x02, 0x20, 0x55},
                      0x07,
                      0x08,
                      [](Catom_property_descriptor& l) {
                          ASSERT_EQ(l.GetCount(), 2u);
                          // In 0x20 the flag is the third bit from the top. Zero bits left over
                          // from the 0x40 of the first descriptor would be taken ahead of it and
                          // give 0, and the 55 would not be read as the content type.
                          EXPECT_EQ(IntAt(*l.GetDescriptor(1), "contentTypeFlag"), 1u);
                          EXPECT_EQ(IntAt(*l.GetDescriptor(1), "contentType"), 0x55u);
                      }},
        MalformedCase{"sl config timestamp width over 64",
                      {0x06, 0x10, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xC8, 0, 0, 0, 0, 3},
                      6,
                      6,
                      [](Catom_property_descriptor& l) {
                          auto* stamp = static_cast<Catom_property_bit*>(
                              l.GetDescriptor(0)->GetPropertyByName("startDecodingTimeStamp"));
                          // The width byte C8 asks for 200 bits, while a bit read takes 64 at most
                          // and asserts beyond that. The width is capped before the field is read.
                          EXPECT_EQ(stamp->GetNumBits(), 64);
                      }},
        MalformedCase{"many tiny descriptors", Cat({}, ByteVec(3000, 0x0E)), 0x0E, 0x0E, nullptr},
        MalformedCase{"qos qualifier with huge length",
                      {0x0C, 0x06, 0x00, 0x7E, 0xFF, 0xFF, 0xFF, 0x7F},
                      0x0C,
                      0x0C,
                      nullptr}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return CaseName(info.param.name); });

// --- assertions ---

TEST(DescriptorDeath, ProgrammingErrors) {
    // Each statement inside EXPECT_DEATH runs in a child process, so the objects here stay as they
    // are and can be used for the next check.
    MP4Descriptor d(5);
    EXPECT_DEATH(d.AddProperty(nullptr), "Boxlet/src/mp4descriptor:[0-9]+: .*\\(pProperty\\)");
    Catom_property_descriptor list(nullptr, 0x03, 0x03);
    EXPECT_DEATH(list.AddDescriptor(0x04), "\\(tag >= m_tagsStart && tag <= m_tagsEnd\\)");
    // 0x12 is inside this list's range, so the range check passes. The factory makes nothing for
    // that tag, which trips the second assertion.
    Catom_property_descriptor odd(nullptr, 0x12, 0x12);
    EXPECT_DEATH(odd.AddDescriptor(0x12), "\\(pDescriptor\\)");
    Cfile_mp4 file;
    // The file needs somewhere to read and write, so that the index is what fails here and not a
    // missing buffer.
    file.EnableMemoryBuffer();
    EXPECT_DEATH(list.Read(&file, 1), "\\(index == 0\\)");
    EXPECT_DEATH(list.Write(&file, 1), "\\(index == 0\\)");
    EXPECT_DEATH(list.Dump(stdout, 0, false, 1), "\\(index == 0\\)");
    file.DisableMemoryBuffer();
}

// A descriptor built with a tag of its own accepts only that tag when read directly. A caller that
// does not know what comes next has to read through a list, which picks the class by the tag.
TEST(DescriptorDeath, PresetTagMustMatch) {
    MP4ESDescriptor es;
    EXPECT_DEATH(ReadFrom({0x04, 0x00}, [&](Cfile_mp4& f) { es.Read(&f); }), "\\(tag == m_tag\\)");
}
}  // namespace
