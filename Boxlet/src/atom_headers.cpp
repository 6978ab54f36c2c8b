// Header and reference atoms: movie, track and media headers, the handler, data references,
// edit lists, track references, the fragment header, hint statistics and metadata pieces.
#include "atoms.h"

#include "mp4file.h"

namespace {

namespace af = atomfield;

// The versioned atoms start with just these fields, because the width of what follows is unknown
// until the version is read or chosen.
constexpr AtomFieldSpec kVersionFlags[] = {af::VersionFlags()};

// Fields after version and flags; Time rows are 64-bit in version 1.
constexpr AtomFieldSpec kMvhdVersioned[] = {
    af::Time("creationTime"),      af::Time("modificationTime"), af::U32("timeScale"),
    af::Time("duration"),          af::Fixed32("rate"),          af::Fixed16("volume"),
    af::Reserved("reserved1", 70), af::U32("nextTrackId"),
};
// In version 0 the payload is 84 bytes with version and flags; the three Time rows add 4 bytes
// each in version 1, making 96.
constexpr AtomFieldSpec kTkhdVersioned[] = {
    af::Time("creationTime"),     af::Time("modificationTime"),  af::U32("trackId"),
    af::Reserved("reserved1", 4), af::Time("duration"),          af::Reserved("reserved2", 12),
    af::Fixed16("volume"),        af::Reserved("reserved3", 38), af::Fixed32("width"),
    af::Fixed32("height"),
};
constexpr AtomFieldSpec kMdhdVersioned[] = {
    af::Time("creationTime"), af::Time("modificationTime"), af::U32("timeScale"),
    af::Time("duration"),     af::U16("language"),          af::Reserved("reserved", 2),
};
// The four rows after the table are its columns, repeated for each entry: 12 bytes an entry in
// version 0, 20 in version 1.
constexpr AtomFieldSpec kElstVersioned[] = {
    af::U32("entryCount"), af::Table("entries", 4), af::Time("segmentDuration"),
    af::Time("mediaTime"), af::U16("mediaRate"),    af::U16("reserved"),
};
constexpr AtomFieldSpec kVmhd[] = {af::VersionFlags(), af::Reserved("reserved", 8)};
constexpr AtomFieldSpec kHdlr[] = {
    af::VersionFlags(),
    af::Reserved("reserved1", 4),
    af::FixedString("handlerType", 4),
    af::Reserved("reserved2", 12),
    af::String("name"),
};
constexpr AtomFieldSpec kDref[] = {af::VersionFlags(), af::U32("entryCount")};
constexpr AtomFieldSpec kUrl[] = {af::VersionFlags(), af::String("location")};
// The count is not stored in the file, so Read has to derive it from the box size before the table
// can be read.
constexpr AtomFieldSpec kTrefType[] = {af::Implicit(af::U32("entryCount")), af::Table("entries", 1),
                                       af::U32("trackId")};
constexpr AtomFieldSpec kTfhd[] = {af::VersionFlags(), af::U32("trackId")};
// Each row exists only when its flag bit is set, and the rows stand in file order. Flags of 0x0A
// give a sampleDescriptionIndex followed by a defaultSampleDuration.
constexpr AtomFieldSpec kTfhdOptional[] = {
    af::When(0x01, af::U64("baseDataOffset")),
    af::When(0x02, af::U32("sampleDescriptionIndex")),
    af::When(0x08, af::U32("defaultSampleDuration")),
    af::When(0x10, af::U32("defaultSampleSize")),
    af::When(0x20, af::U32("defaultSampleFlags")),
};
constexpr AtomFieldSpec kMetadataPiece[] = {af::VersionFlags(), af::Bytes("metadata")};
constexpr AtomFieldSpec kData[] = {af::VersionFlags(), af::Reserved("reserved2", 4),
                                   af::Bytes("metadata")};
constexpr AtomFieldSpec kSdp[] = {af::String("sdpText")};

constexpr AtomChildSpec kUdta[] = {{"meta", false, true}};
constexpr AtomChildSpec kItem[] = {
    {"mean", false, true}, {"name", false, true}, {"data", false, false}};
constexpr AtomChildSpec kDrefEntries[] = {
    {"url ", false, false}, {"urn ", false, false}, {"alis", false, false}};
constexpr AtomChildSpec kHinf[] = {
    {"trpy", false, true}, {"nump", false, true}, {"tpyl", false, true}, {"maxr", false, false},
    {"dmed", false, true}, {"dimm", false, true}, {"drep", false, true}, {"tmin", false, true},
    {"tmax", false, true}, {"pmax", false, true}, {"dmax", false, true}, {"payt", false, true},
};

// Ten reserved bytes, the identity matrix and 24 pre-defined bytes.
constexpr u8 kIdentityMatrix[36] = {
    0x00, 0x01, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,  //
    0,    0,    0,    0,    0x00, 0x01, 0x00, 0x00, 0,    0,    0,    0,  //
    0,    0,    0,    0,    0,    0,    0,    0,    0x40, 0x00, 0x00, 0x00,
};

}  // namespace

// mvhd

Catom_mvhd::Catom_mvhd() : Catom("mvhd") {
    AddFields(kVersionFlags);
}

void Catom_mvhd::AddProperties(u8 version) {
    AddFields(kMvhdVersioned, version);
}

void Catom_mvhd::Generate() {
    GenerateVersioned(kMvhdVersioned);
    // A new movie counts time in milliseconds until another scale is set.
    GetIntegerByName("timeScale")->SetValue(1000);
    static_cast<Catom_property_float*>(GetPropertyByName("rate"))->SetValue(1.0f);
    static_cast<Catom_property_float*>(GetPropertyByName("volume"))->SetValue(1.0f);
    u8 reserved[70] = {};
    // The 70 reserved bytes are 10 + 36 + 24, so the matrix starts at offset 10 and the rest stays
    // zero.
    std::memcpy(reserved + 10, kIdentityMatrix, sizeof(kIdentityMatrix));
    ForceBytesValue("reserved1", reserved, sizeof(reserved));
    GetIntegerByName("nextTrackId")->SetValue(1);
}

void Catom_mvhd::Read() {
    ReadVersioned(kMvhdVersioned);
}

// tkhd

Catom_tkhd::Catom_tkhd() : Catom("tkhd") {
    AddFields(kVersionFlags);
}

void Catom_tkhd::AddProperties(u8 version) {
    AddFields(kTkhdVersioned, version);
}

void Catom_tkhd::Generate() {
    GenerateVersioned(kTkhdVersioned);
    u8 reserved[38] = {};
    // Here only two reserved bytes come before the matrix, and 2 + 36 fills the field exactly.
    std::memcpy(reserved + 2, kIdentityMatrix, sizeof(kIdentityMatrix));
    ForceBytesValue("reserved3", reserved, sizeof(reserved));
}

void Catom_tkhd::Read() {
    ReadVersioned(kTkhdVersioned);
}

// mdhd

Catom_mdhd::Catom_mdhd() : Catom("mdhd") {
    AddFields(kVersionFlags);
}

void Catom_mdhd::AddProperties(u8 version) {
    AddFields(kMdhdVersioned, version);
}

void Catom_mdhd::Generate() {
    GenerateVersioned(kMdhdVersioned);
}

void Catom_mdhd::Read() {
    ReadVersioned(kMdhdVersioned);
}

// vmhd

Catom_vmhd::Catom_vmhd() : Catom("vmhd") {
    AddFields(kVmhd);
}

void Catom_vmhd::Generate() {
    Catom::Generate();
    // The file format fixes the flags of a video media header at 1.
    SetFlags(1);
}

// hdlr

Catom_hdlr::Catom_hdlr() : Catom("hdlr") {
    AddFields(kHdlr);
}

void Catom_hdlr::Read() {
    // Version and flags are two properties, so the first five end with reserved2 and the name is
    // number 5. It is held back until its format is known.
    ReadProperties(0, 5);
    // QuickTime writes the name as a count byte and exactly that many characters.
    u8 count = 0;
    m_pFile->PeekBytes(&count, 1);
    Catom_property_string* pName = static_cast<Catom_property_string*>(GetPropertyByName("name"));
    // The peeked byte is taken for a count only if it accounts for the payload exactly. A 5
    // followed by five characters does; a C string starting with V (86) would need 87 bytes left.
    if (m_pFile->GetPosition() + 1 + count == m_end) {
        // And so it is written back: a QuickTime reader takes the first byte for the length.
        pName->SetCountedFormat(true);
        // The counted format has to be set before this read, since the string is parsed according
        // to it.
        ReadProperties(5, 0xFFFFFFFF);
    } else {
        ReadProperties(5, 0xFFFFFFFF);
    }
    Skip();
}

// dref

Catom_dref::Catom_dref() : Catom("dref") {
    AddFields(kDref);
    GetIntegerByName("entryCount")->SetReadOnly(true);
    ExpectChildren(kDrefEntries);
}

void Catom_dref::Read() {
    Catom::Read();
    RepairEntryCount("waring");
}

// url, alis

Catom_url::Catom_url(const char* type) : Catom(type) {
    AddFields(kUrl);
}

void Catom_url::Read() {
    ReadProperties(0, 2);
    // Flag 1 says the media is in this same file, and then no location string follows. Property 2
    // is the location, after version and flags.
    if (!(GetFlags() & 1)) ReadProperties(2, 1);
    Skip();
}

void Catom_url::Write() {
    // A box kept as its original bytes goes out unchanged, so neither its flags nor its location
    // are adjusted.
    if (IsKeptAsRead()) return Catom::Write();
    Catom_property_string* pLocation =
        static_cast<Catom_property_string*>(GetPropertyByName("location"));
    // The flag and the string must agree for Read to work: no location sets flag 1 and leaves the
    // string out, a location clears the flag and writes it. Both are settled before the base class
    // writes anything.
    if (!pLocation->GetValue()) {
        SetFlags(GetFlags() | 1);
        pLocation->SetImplicit(true);
    } else {
        SetFlags(GetFlags() & ~1u);
        pLocation->SetImplicit(false);
    }
    Catom::Write();
}

// elst

Catom_elst::Catom_elst() : Catom("elst") {
    AddFields(kVersionFlags);
}

void Catom_elst::AddProperties(u8 version) {
    AddFields(kElstVersioned, version);
}

void Catom_elst::Generate() {
    SetVersion(0);
    // The versioned fields have to exist before the base class generates, or they would be left
    // out of it. New edit lists use version 0.
    AddProperties(0);
    Catom::Generate();
}

void Catom_elst::Read() {
    ReadVersioned(kElstVersioned);
}

// dpnd, hint, ipir, mpod, sync

Catom_treftype::Catom_treftype(const char* type) : Catom(type) {
    AddFields(kTrefType);
}

void Catom_treftype::Read() {
    // Each entry is a 4-byte track ID, so a 12-byte payload holds 3. The count must be in place
    // before the base class reads the table.
    ForceIntegerValue("entryCount", m_size / 4);
    Catom::Read();
}

// tfhd

Catom_tfhd::Catom_tfhd() : Catom("tfhd") {
    AddFields(kTfhd);
}

void Catom_tfhd::AddProperties(u32 flags) {
    // The 0 is the version, which changes nothing here because no row is a Time field.
    AddFields(kTfhdOptional, 0, flags);
}

void Catom_tfhd::Read() {
    // Version, flags and trackId come first, because the flags decide which of the optional fields
    // exist. Those are then added from property 3 on and read in a second pass.
    ReadProperties(0, 3);
    AddProperties(GetFlags());
    ReadProperties(3, 0xFFFFFFFF);
    Skip();
}

// hinf

Catom_hinf::Catom_hinf() : Catom("hinf") {
    ExpectChildren(kHinf);
}

void Catom_hinf::Generate() {
    GenerateChildren(true);
}

// mean, name, data

Catom_mean::Catom_mean() : Catom("mean") {
    AddFields(kMetadataPiece);
}

void Catom_mean::Read() {
    // The 4 is the size of version and flags ahead of the metadata, which takes the rest: a
    // 20-byte payload leaves 16.
    ReadWithSizedBytes("metadata", 4);
}

Catom_name::Catom_name() : Catom("name") {
    AddFields(kMetadataPiece);
}

void Catom_name::Read() {
    ReadWithSizedBytes("metadata", 4);
}

Catom_data::Catom_data() : Catom("data") {
    AddFields(kData);
}

void Catom_data::Read() {
    // Four reserved bytes follow version and flags, so 8 bytes come before the metadata.
    ReadWithSizedBytes("metadata", 8);
}

// udta

Catom_udta::Catom_udta() : Catom("udta") {
    ExpectChildren(kUdta);
}

namespace {

// Each box below that would not be written back as read is kept as its bytes, after the same
// is done inside it: a QuickTime text item beside a "meta" leaves that "meta" (and each of its
// items) open to the metadata look-ups and setters.
void KeepChildrenAsRead(Catom* pAtom) {
    for (u32 i = 0; i < pAtom->GetNumberOfChildAtoms(); i++) {
        Catom* pChild = pAtom->GetChildAtom(i);
        if (pChild->WritesBackAsRead()) continue;
        KeepChildrenAsRead(pChild);
        // Asked again because keeping a box further down may have been enough to make this one
        // write back as read.
        if (!pChild->WritesBackAsRead()) pChild->KeepOpaque();
    }
}

}  // namespace

// Tries three steps, each only if the one before does not reproduce the input: the parsed boxes as
// they are, then single boxes kept as bytes, then the whole payload kept as one piece.
void Catom_udta::Read() {
    Catom::Read();
    if (WritesBackAsRead()) return;
    KeepChildrenAsRead(this);
    if (WritesBackAsRead()) return;
    // A payload that is no list of boxes: it stays one piece, written back unchanged.
    while (GetNumberOfChildAtoms() > 0) {
        Catom* pChild = GetChildAtom(0);
        // The child is detached before it is deleted, so the list never holds a dead pointer.
        // Index 0 then names the next one.
        DeleteChildAtom(pChild);
        delete pChild;
    }
    // These leftover bytes belong to the payload that is now kept whole.
    m_trailing.clear();
    SetUnknownType(true);
    KeepPayload();
}

// meta

void Catom_meta::Read() {
    u8 head[8];
    // In a full box, bytes 4 to 7 are the first child's size, and its type comes after them.
    // Finding "hdlr" there means a child starts at once, with no version and flags. Peeking leaves
    // the position at the start of that child.
    if (RemainingPayload() >= 8 && m_pFile->PeekBytes(head, 8) == 8 &&
        !std::memcmp(head + 4, "hdlr", 4)) {
        // The handler's header where a full box has its version and flags: they go.
        for (int i = 0; i < 2 && GetNumberOfProperties() > 0; i++) {
            // Index 0 is right both times: removing the version moves the flags to the front.
            delete m_pProperties[0];
            m_pProperties.Delete(0);
        }
    }
    Catom::Read();
}

// items of other codes

Catom_item::Catom_item(const char* type) : Catom(type) {
    // One class serves many item codes, so the type comes from the caller while the expected
    // children stay the same.
    ExpectChildren(kItem);
}

// sdp

Catom_sdp::Catom_sdp() : Catom("sdp ") {
    AddFields(kSdp);
}

void Catom_sdp::Read() {
    u64 remaining = RemainingPayload();
    u32 length = remaining > UINT32_MAX - 1 ? UINT32_MAX - 1 : static_cast<u32>(remaining);
    // The text has no terminator in the file; the extra zeroed byte supplies it.
    char* text = static_cast<char*>(MP4Calloc(static_cast<size_t>(length) + 1));
    if (text) {
        m_pFile->ReadBytes(reinterpret_cast<u8*>(text), length);
        static_cast<Catom_property_string*>(GetPropertyByName("sdpText"))->SetValue(text);
        MP4Free(text);
    }
    // Set outright, so reading goes on behind the box even when the allocation failed or the
    // length was capped.
    m_pFile->SetPosition(m_end);
}

void Catom_sdp::Write() {
    if (IsKeptAsRead()) return Catom::Write();
    Catom_property_string* pText =
        static_cast<Catom_property_string*>(GetPropertyByName("sdpText"));
    const char* text = pText->GetValue();
    // Fixing the length to that of the text writes it without a terminator, the form Read expects.
    if (text) pText->SetFixedLength(static_cast<u32>(std::strlen(text)));
    Catom::Write();
    // The fixed length is only for this write; left in place, it would still apply to a text of
    // another length set later.
    pText->SetFixedLength(0);
}
