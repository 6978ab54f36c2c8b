// Descriptor wire forms: generated, written and read back, and damaged payloads.
#include <gtest/gtest.h>

#include <memory>

#include "descriptors.h"
#include "mp4descriptor.h"
#include "mp4test_util.h"
#include "qosqualifiers.h"

namespace {

Catom_property_integer* Int(MP4Descriptor& d, const char* name) {
    return static_cast<Catom_property_integer*>(d.GetPropertyByName(name));
}

ByteVec WrittenDescriptor(MP4Descriptor& d) {
    return Written([&](Cfile_mp4& f) { d.Write(&f); });
}

// Reads one descriptor list of the given tag range from the bytes.
std::unique_ptr<Catom_property_descriptor> ReadList(const ByteVec& bytes, u8 first, u8 last,
                                                    u64* used = nullptr) {
    auto list = std::make_unique<Catom_property_descriptor>(nullptr, first, last, true, true);
    u64 consumed = ReadFrom(bytes, [&](Cfile_mp4& f) { list->Read(&f); });
    if (used) *used = consumed;
    return list;
}

TEST(Descriptor, GeneratedSLConfig) {
    MP4SLConfigDescriptor sl;
    sl.Generate();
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
    EXPECT_EQ(Hex(WrittenDescriptor(iod)), "10 80 80 80 07 00 4F FF FF 0F 7F FF");
}

TEST(Descriptor, AacEsDescriptor) {
    Catom_property_descriptor esds(nullptr, MP4ESDescrTag, MP4ESDescrTag, true, true);
    esds.Generate();
    ASSERT_EQ(esds.GetCount(), 1u);
    Catom_property* found = nullptr;
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.objectTypeId", &found));
    static_cast<Catom_property_integer*>(found)->SetValue(0x40);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.streamType", &found));
    static_cast<Catom_property_integer*>(found)->SetValue(MP4AudioStreamType);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.bufferSizeDB", &found));
    static_cast<Catom_property_integer*>(found)->SetValue(0x001800);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.maxBitrate", &found));
    static_cast<Catom_property_integer*>(found)->SetValue(128000);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.avgBitrate", &found));
    static_cast<Catom_property_integer*>(found)->SetValue(96000);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.decSpecificInfo", &found));
    auto* list = static_cast<Catom_property_descriptor*>(found);
    MP4Descriptor* info = list->AddDescriptor(MP4DecSpecificDescrTag);
    const u8 asc[] = {0x12, 0x10};
    static_cast<Catom_property_bytes*>(info->GetPropertyByName("info"))->SetValue(asc, 2);
    ASSERT_TRUE(esds.FindProperty("decConfigDescr.decSpecificInfo[0].info", &found));
    EXPECT_EQ(found, info->GetPropertyByName("info"));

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
    EXPECT_EQ(Hex(Written([&](Cfile_mp4& f) { copy->Write(&f); })), expected);
    ASSERT_TRUE(copy->FindProperty("decConfigDescr.avgBitrate", &found));
    EXPECT_EQ(static_cast<Catom_property_integer*>(found)->GetValue(), 96000u);
}

TEST(Descriptor, ShortLengthFormIsRead) {
    auto list = ReadList({0x06, 0x01, 0x02}, MP4SLConfigDescrTag, MP4SLConfigDescrTag);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(Int(*list->GetDescriptor(0), "predefined")->GetValue(), 2u);
}

}  // namespace
