// Sample-table atoms (stbl, stsd, stsz, stsc) and the sample entries that stsd holds.
#include "atoms.h"

#include "mp4file.h"

namespace {

namespace af = atomfield;

constexpr AtomChildSpec kStbl[] = {
    {"stsd", true, true},  {"stts", true, true},  {"ctts", false, true}, {"stsz", true, true},
    {"stsc", true, true},  {"stco", false, true}, {"co64", false, true}, {"stss", false, true},
    {"stsh", false, true}, {"stdp", false, true},
};
constexpr AtomChildSpec kStsdEntries[] = {
    {"mp4a", false, false}, {"enca", false, false}, {"mp4s", false, false}, {"mp4v", false, false},
    {"encv", false, false}, {"rtp ", false, false}, {"samr", false, false}, {"sawb", false, false},
    {"s263", false, false}, {"avc1", false, false},
};
constexpr AtomChildSpec kAvc1[] = {{"avcC", true, true}, {"btrt", false, true}};
constexpr AtomChildSpec kEsds[] = {{"esds", true, true}};
// QuickTime sound descriptions keep the decoder configuration in a "wave" box.
constexpr AtomChildSpec kMp4aChildren[] = {{"esds", true, true}, {"wave", false, true}};
// The fields that QuickTime sound description versions 1 and 2 add after the rate.
constexpr AtomFieldSpec kMp4aVersion1[] = {af::Bytes("soundVersionFields", 16)};
constexpr AtomFieldSpec kMp4aVersion2[] = {af::Bytes("soundVersionFields", 36)};
constexpr AtomChildSpec kVideo[] = {{"smi ", false, true}};
constexpr AtomChildSpec kProtection[] = {{"sinf", true, true}};

constexpr AtomFieldSpec kStsd[] = {af::VersionFlags(), af::U32("entryCount")};
constexpr AtomFieldSpec kStsz[] = {af::VersionFlags(), af::U32("sampleSize"),
                                   af::U32("sampleCount"), af::Table("entries", 1),
                                   af::U32("sampleSize")};
constexpr AtomFieldSpec kStsc[] = {af::VersionFlags(),
                                   af::U32("entryCount"),
                                   af::Table("entries", 4),
                                   af::U32("firstChunk"),
                                   af::U32("samplesPerChunk"),
                                   af::U32("sampleDescriptionIndex"),
                                   af::Implicit(af::U32("firstSample"))};
constexpr AtomFieldSpec kAvcC[] = {
    af::U8("configurationVersion"),
    af::U8("AVCProfileIndication"),
    af::U8("profile_compatibility"),
    af::U8("AVCLevelIndication"),
    af::Bits("reserved", 6),
    af::Bits("lengthSizeMinusOne", 2),
    af::Bits("reserved1", 3),
    af::Bits("numOfSequenceParameterSets", 5),
    af::SizeTable("sequenceEntries"),
    af::U16("sequenceParameterSetLength"),
    af::Bytes("sequenceParameterSetNALUnit"),
    af::U8("numOfPictureParameterSets"),
    af::SizeTable("pictureEntries"),
    af::U16("pictureParameterSetLength"),
    af::Bytes("pictureParameterSetNALUnit"),
};
// After the picture parameter sets, for the High profiles.
constexpr AtomFieldSpec kAvcCHigh[] = {
    af::Bits("reserved2", 6),
    af::Bits("chroma_format", 2),
    af::Bits("reserved3", 5),
    af::Bits("bit_depth_luma_minus8", 3),
    af::Bits("reserved4", 5),
    af::Bits("bit_depth_chroma_minus8", 3),
    af::U8("numOfSequenceParameterSetExt"),
    af::SizeTable("sequenceExtEntries"),
    af::U16("sequenceParameterSetExtLength"),
    af::Bytes("sequenceParameterSetExtNALUnit"),
};

// Every sample entry starts with six reserved bytes and the data reference index.
constexpr AtomFieldSpec kEntryHead[] = {af::Reserved("reserved1", 6),
                                        af::U16("dataReferenceIndex")};
// Visual entries go on with their picture fields and a 32-byte compressor name.
constexpr AtomFieldSpec kVisual[] = {af::Reserved("reserved2", 16), af::U16("width"),
                                     af::U16("height"), af::Reserved("reserved3", 14),
                                     af::FixedString("compressorName", 32)};
constexpr AtomFieldSpec kVisualTail[] = {af::Reserved("reserved4", 4)};
constexpr AtomFieldSpec kVideoTail[] = {af::U16("depth"), af::U16("colorTableId")};
constexpr AtomFieldSpec kMp4a[] = {af::Reserved("reserved2", 16), af::U16("timeScale"),
                                   af::Reserved("reserved3", 2)};
// The QuickTime sound description: its 32-bit timeScale is followed by the two low bytes of
// the 16.16 sample rate, kept so that the entry and its version-1 fields stay in place.
constexpr AtomFieldSpec kSound[] = {af::U16("soundVersion"),     af::Reserved("reserved2", 6),
                                    af::U16("channels"),         af::U16("sampleSize"),
                                    af::U16("packetSize"),       af::U32("timeScale"),
                                    af::Reserved("reserved3", 2)};
constexpr AtomFieldSpec kSoundVersion1[] = {af::U32("samplesPerPacket"), af::U32("bytesPerPacket"),
                                            af::U32("bytesPerFrame"), af::U32("bytesPerSample")};

// Horizontal and vertical resolution 72.0 (16.16), data size 0, frame count 1.
constexpr u8 kVisualReserved3[14] = {0x00, 0x48, 0x00, 0x00, 0x00, 0x48, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
// Depth 24, colour table -1.
constexpr u8 kVisualReserved4[4] = {0x00, 0x18, 0xFF, 0xFF};
// Version 0, revision 0, vendor 0, 2 channels, 16-bit samples, compression id 0, packet size 0.
constexpr u8 kMp4aReserved2[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x10, 0, 0, 0, 0};

constexpr AtomDefault Integer(const char* name, u64 value) {
    return {name, value, nullptr, 0, nullptr};
}
template <size_t N>
constexpr AtomDefault Block(const char* name, const u8 (&bytes)[N]) {
    return {name, 0, bytes, N, nullptr};
}
constexpr AtomDefault Text(const char* name, const char* text) {
    return {name, 0, nullptr, 0, text};
}

// What Generate sets in each entry after making its mandatory children.
constexpr AtomDefault kAvc1Defaults[] = {
    Integer("dataReferenceIndex", 1), Block("reserved3", kVisualReserved3),
    Text("compressorName", "AVC Coding"), Block("reserved4", kVisualReserved4)};
constexpr AtomDefault kMp4vDefaults[] = {Integer("dataReferenceIndex", 1),
                                         Block("reserved3", kVisualReserved3),
                                         Block("reserved4", kVisualReserved4)};
constexpr AtomDefault kVideoDefaults[] = {Integer("dataReferenceIndex", 1),
                                          Block("reserved3", kVisualReserved3),
                                          Integer("depth", 24), Integer("colorTableId", 0xFFFF)};
constexpr AtomDefault kMp4aDefaults[] = {Integer("dataReferenceIndex", 1),
                                         Block("reserved2", kMp4aReserved2)};
constexpr AtomDefault kEntryDefaults[] = {Integer("dataReferenceIndex", 1)};
// The channel count and sample size of the default block that mp4a uses.
constexpr AtomDefault kSoundDefaults[] = {Integer("dataReferenceIndex", 1), Integer("channels", 2),
                                          Integer("sampleSize", 16)};
constexpr AtomDefault kAvcCDefaults[] = {Integer("configurationVersion", 1),
                                         Integer("reserved", 0x3F), Integer("reserved1", 7)};

}  // namespace

// stbl

Catom_stbl::Catom_stbl() : Catom("stbl") {
    ExpectChildren(kStbl);
}

void Catom_stbl::Generate() {
    Catom::Generate();
    bool use64 = m_pFile->Use64Bits("stbl");
    // With 64-bit chunk offsets both tables are made; the track keeps one at its finish.
    Catom* pChunkOffsets = create(use64 ? "co64" : "stco");
    AddChildAtom(pChunkOffsets);
    pChunkOffsets->Generate();
    if (use64) {
        Catom* pStco = create("stco");
        AddChildAtom(pStco);
        pStco->Generate();
    }
}

// stsd

Catom_stsd::Catom_stsd() : Catom("stsd") {
    AddFields(kStsd);
    GetIntegerByName("entryCount")->SetReadOnly(true);
    ExpectChildren(kStsdEntries);
}

void Catom_stsd::Read() {
    Catom::Read();
    RepairEntryCount("Warning: stsd inconsistency with number of entries");
    // Sample entries carry extensions this library does not model (QuickTime sound
    // descriptions, colour and aspect boxes in other places): an entry that would not be
    // written back as read is kept as read.
    for (u32 i = 0; i < GetNumberOfChildAtoms(); i++) {
        if (!GetChildAtom(i)->WritesBackAsRead()) GetChildAtom(i)->KeepVerbatim();
    }
}

// stsz

Catom_stsz::Catom_stsz() : Catom("stsz") {
    AddFields(kStsz);
}

void Catom_stsz::ApplyTableRule() {
    // One size for every sample: no table.
    GetPropertyByName("entries")->SetImplicit(GetIntegerByName("sampleSize")->GetValue() != 0);
}

void Catom_stsz::Read() {
    ReadProperties(0, 4);
    ApplyTableRule();
    ReadProperties(4, 0xFFFFFFFF);
    Skip();
}

void Catom_stsz::Write() {
    // Kept as read, it has no fields left to apply the rule to.
    if (IsKeptAsRead()) return Catom::Write();
    ApplyTableRule();
    Catom::Write();
}

// stsc

Catom_stsc::Catom_stsc() : Catom("stsc") {
    AddFields(kStsc);
}

void Catom_stsc::Read() {
    Catom::Read();
    Catom_property_table* pTable = static_cast<Catom_property_table*>(GetPropertyByName("entries"));
    MP4I32Property* pFirstChunk = static_cast<MP4I32Property*>(pTable->GetProperty(0));
    MP4I32Property* pSamplesPerChunk = static_cast<MP4I32Property*>(pTable->GetProperty(1));
    MP4I32Property* pFirstSample = static_cast<MP4I32Property*>(pTable->GetProperty(3));
    // The columns hold what was really read, which a damaged count may exceed.
    u32 entries = pTable->GetCount();
    if (pFirstChunk->GetCount() < entries) entries = pFirstChunk->GetCount();
    if (pSamplesPerChunk->GetCount() < entries) entries = pSamplesPerChunk->GetCount();
    if (pFirstSample->GetCount() < entries) entries = pFirstSample->GetCount();
    if (entries == 0) return;
    u32 firstSample = 1;
    pFirstSample->SetValue(firstSample, 0);
    for (u32 i = 0; i + 1 < entries; i++) {
        firstSample += (pFirstChunk->GetValue(i + 1) - pFirstChunk->GetValue(i)) *
                       pSamplesPerChunk->GetValue(i);
        pFirstSample->SetValue(firstSample, i + 1);
    }
}

// avc1

Catom_avc1::Catom_avc1() : Catom("avc1") {
    AddFields(kEntryHead);
    AddFields(kVisual);
    AddFields(kVisualTail);
    ExpectChildren(kAvc1);
}

void Catom_avc1::Generate() {
    Catom::Generate();
    ApplyDefaults(kAvc1Defaults);
}

// avcC

Catom_avcc::Catom_avcc() : Catom("avcC") {
    AddFields(kAvcC);
}

void Catom_avcc::Generate() {
    Catom::Generate();
    ApplyDefaults(kAvcCDefaults);
}

bool Catom_avcc::HasHighProfileFields(u8 profile) {
    static const u8 kProfiles[] = {100, 110, 122, 244, 44,  83,  86,
                                   118, 128, 134, 135, 138, 139, 144};
    for (u8 p : kProfiles) {
        if (p == profile) return true;
    }
    return false;
}

void Catom_avcc::AddHighProfileFields() {
    if (m_haveHighProfileFields) return;
    AddFields(kAvcCHigh);
    m_haveHighProfileFields = true;
}

void Catom_avcc::SetHighProfileFields(u8 chromaFormat, u8 bitDepthLumaMinus8,
                                      u8 bitDepthChromaMinus8) {
    AddHighProfileFields();
    GetIntegerByName("reserved2")->SetValue(0x3F);
    GetIntegerByName("chroma_format")->SetValue(chromaFormat & 3);
    GetIntegerByName("reserved3")->SetValue(0x1F);
    GetIntegerByName("bit_depth_luma_minus8")->SetValue(bitDepthLumaMinus8 & 7);
    GetIntegerByName("reserved4")->SetValue(0x1F);
    GetIntegerByName("bit_depth_chroma_minus8")->SetValue(bitDepthChromaMinus8 & 7);
}

void Catom_avcc::Read() {
    u32 base = GetNumberOfProperties();
    ReadProperties(0, base);
    u8 profile = static_cast<u8>(GetIntegerByName("AVCProfileIndication")->GetValue());
    // Files written before the extension existed stop after the picture sets.
    if (HasHighProfileFields(profile) && RemainingPayload() >= 4) {
        AddHighProfileFields();
        ReadProperties(base, 0xFFFFFFFF);
    }
    Skip();
}

// mp4a

Catom_mp4a::Catom_mp4a() : Catom_mp4a("mp4a") {}

Catom_mp4a::Catom_mp4a(const char* type) : Catom(type) {
    AddFields(kEntryHead);
    AddFields(kMp4a);
    ExpectChildren(kMp4aChildren);
}

void Catom_mp4a::Read() {
    u32 fixed = GetNumberOfProperties();
    if (m_size < 28) {
        // Too short for a sound entry (the format marker inside a QuickTime "wave" box):
        // kept as it is.
        while (m_pProperties.Size() > 0) {
            delete m_pProperties[m_pProperties.Size() - 1];
            m_pProperties.Delete(m_pProperties.Size() - 1);
        }
        KeepPayload();
        return;
    }
    ReadProperties(0, fixed);
    Catom_property* pReserved = GetPropertyByName("reserved2");
    const u8* head = static_cast<Catom_property_bytes*>(pReserved)->PeekValue();
    u16 version = head ? static_cast<u16>((head[0] << 8) | head[1]) : 0;
    if (version == 1 || version == 2) {
        if (version == 1)
            AddFields(kMp4aVersion1);
        else
            AddFields(kMp4aVersion2);
        ReadProperties(fixed, 1);
    }
    ReadChildAtoms();
    Skip();
}

void Catom_mp4a::Generate() {
    Catom::Generate();
    ApplyDefaults(kMp4aDefaults);
}

// mp4v

Catom_mp4v::Catom_mp4v() : Catom_mp4v("mp4v") {}

Catom_mp4v::Catom_mp4v(const char* type) : Catom(type) {
    AddFields(kEntryHead);
    AddFields(kVisual);
    AddFields(kVisualTail);
    ExpectChildren(kEsds);
}

void Catom_mp4v::Generate() {
    Catom::Generate();
    ApplyDefaults(kMp4vDefaults);
}

// enca, encv

Catom_enca::Catom_enca() : Catom_mp4a("enca") {
    ExpectChildren(kProtection);
}

Catom_encv::Catom_encv() : Catom_mp4v("encv") {
    ExpectChildren(kProtection);
}

// mp4s

Catom_mp4s::Catom_mp4s() : Catom("mp4s") {
    AddFields(kEntryHead);
    ExpectChildren(kEsds);
}

void Catom_mp4s::Generate() {
    Catom::Generate();
    ApplyDefaults(kEntryDefaults);
}

// href

Catom_href::Catom_href() : Catom("href") {
    AddFields(kEntryHead);
}

void Catom_href::Generate() {
    Catom::Generate();
    ApplyDefaults(kEntryDefaults);
}

// alaw, ima4, sowt, twos, ulaw

Catom_sound::Catom_sound(const char* type) : Catom(type) {
    AddFields(kEntryHead);
    AddFields(kSound);
}

void Catom_sound::AddProperties(u8 version) {
    if (version != 0) AddFields(kSoundVersion1);
}

void Catom_sound::Generate() {
    Catom::Generate();
    ApplyDefaults(kSoundDefaults);
}

void Catom_sound::Read() {
    ReadProperties(0, 3);
    AddProperties(static_cast<u8>(GetIntegerByName("soundVersion")->GetValue() & 0xFF));
    ReadProperties(3, 0xFFFFFFFF);
    Skip();
}

// SVQ3, h263, jpeg, raw, yuv2

Catom_video::Catom_video(const char* type) : Catom(type) {
    AddFields(kEntryHead);
    AddFields(kVisual);
    AddFields(kVideoTail);
    ExpectChildren(kVideo);
}

void Catom_video::Generate() {
    Catom::Generate();
    ApplyDefaults(kVideoDefaults);
}
