// The atoms of the written file's layout: the root, the file type, the reserve box, the media
// data and the free/skip boxes.
#include "atoms.h"

#include "mp4file.h"

namespace {

constexpr const char* kMp4SourceUnit = "Boxlet/src/atoms";

namespace af = atomfield;

constexpr AtomChildSpec kRoot[] = {
    {"moov", true, true},   {"ftyp", false, true},  {"mdat", false, false}, {"free", false, false},
    {"skip", false, false}, {"udta", false, false}, {"moof", false, false},
};
constexpr AtomFieldSpec kFtyp[] = {
    af::FixedString("majorBrand", 4),
    af::U32("minorVersion"),
    af::Implicit(af::U32("compatibleBrandsCount")),
    af::Table("compatibleBrands", 1),
    af::FixedString("brand", 4),
};

void WriteZeros(Cfile_mp4* pFile, u64 count) {
    static const u8 kZeros[4096] = {};
    while (count > 0) {
        u32 chunk = count < sizeof(kZeros) ? static_cast<u32>(count) : sizeof(kZeros);
        pFile->WriteBytes(kZeros, chunk);
        count -= chunk;
    }
}

}  // namespace

// root

Catom_root::Catom_root() : Catom(nullptr) {
    ExpectChildren(kRoot);
}

void Catom_root::BeginWrite(bool) {
    WriteAtomType("ftyp", true);
    WriteAtomType("immo", true);
    m_pChildAtoms[GetLastMdatIndex()]->BeginWrite(m_pFile->Use64Bits("mdat"));
}

void Catom_root::Write() {
    // The root has no header; its children are written by BeginWrite and FinishWrite.
}

void Catom_root::FinishWrite(bool) {
    u32 mdatIndex = GetLastMdatIndex();
    m_pChildAtoms[mdatIndex]->FinishWrite(m_pFile->Use64Bits("mdat"));
    for (u32 i = mdatIndex + 1; i < m_pChildAtoms.Size(); i++) m_pChildAtoms[i]->Write();
}

void Catom_root::BeginOptimalWrite() {
    WriteAtomType("ftyp", true);
    WriteAtomType("moov", true);
    WriteAtomType("udta", false);
    // Then the boxes that nothing else places (a camera's XMP "uuid", a "meta"), in file
    // order: dropping them would lose what they hold.
    for (u32 i = 0; i < m_pChildAtoms.Size(); i++) {
        if (IsCarriedOver(i)) m_pChildAtoms[i]->Write();
    }
    m_pChildAtoms[GetLastMdatIndex()]->BeginWrite(m_pFile->Use64Bits("mdat"));
}

bool Catom_root::IsCarriedOver(u32 index) {
    static const char* const kPlacedOrDropped[] = {"moov", "udta", "mdat", "free", "skip", "wide"};
    u32 type = ATOMID(m_pChildAtoms[index]->GetType());
    for (const char* placed : kPlacedOrDropped) {
        if (type == ATOMID(placed)) return false;
    }
    if (type != ATOMID("ftyp")) return true;
    for (u32 i = 0; i < index; i++) {
        if (ATOMID(m_pChildAtoms[i]->GetType()) == type) return true;
    }
    return false;
}

void Catom_root::FinishOptimalWrite() {
    m_pChildAtoms[GetLastMdatIndex()]->FinishWrite(m_pFile->Use64Bits("mdat"));
    u32 size = m_pChildAtoms.Size();
    u32 i;
    for (i = 0; i < size; i++) {
        if (ATOMID(m_pChildAtoms[i]->GetType()) == ATOMID("moov")) break;
    }
    MP4_ASSERT(i < size);
    Catom* pMoov = m_pChildAtoms[i];
    u64 oldSize = pMoov->GetSize();
    m_pFile->SetPosition(pMoov->GetStart());
    pMoov->Write();
    u64 newSize = pMoov->GetSize();
    // After a failed write the sizes say nothing; the write has failed already.
    if (!m_pFile->HasIOError()) MP4_ASSERT(oldSize == newSize);
}

u32 Catom_root::GetLastMdatIndex() {
    for (u32 i = m_pChildAtoms.Size(); i > 0; i--) {
        if (ATOMID(m_pChildAtoms[i - 1]->GetType()) == ATOMID("mdat")) return i - 1;
    }
    MP4_ASSERT(false);
    return 0;
}

void Catom_root::WriteAtomType(const char* type, bool onlyOne) {
    for (u32 i = 0; i < m_pChildAtoms.Size(); i++) {
        if (ATOMID(m_pChildAtoms[i]->GetType()) != ATOMID(type)) continue;
        m_pChildAtoms[i]->Write();
        if (onlyOne) break;
    }
}

// ftyp

Catom_ftyp::Catom_ftyp() : Catom("ftyp") {
    AddFields(kFtyp);
}

void Catom_ftyp::Generate() {
    Catom::Generate();
    static_cast<Catom_property_string*>(GetPropertyByName("majorBrand"))->SetValue("isom");
    Catom_property_table* pTable =
        static_cast<Catom_property_table*>(GetPropertyByName("compatibleBrands"));
    Catom_property* pBrandProperty = pTable->GetNumProperties() ? pTable->GetProperty(0) : nullptr;
    MP4_ASSERT(pBrandProperty);
    Catom_property_string* pBrands = static_cast<Catom_property_string*>(pBrandProperty);
    pBrands->SetCount(2);
    pBrands->SetValue("isom", 0);
    pBrands->SetValue("mp42", 1);
    ForceIntegerValue("compatibleBrandsCount", 2);
}

void Catom_ftyp::Read() {
    // Everything after the major brand and minor version is brands.
    u64 brands = m_size / 4;
    ForceIntegerValue("compatibleBrandsCount", brands > 2 ? brands - 2 : 0);
    Catom::Read();
}

// immo

Catom_immo::Catom_immo() : Catom("immo"), m_reserveSize(0) {}

void Catom_immo::Write() {
    MP4_ASSERT(m_pFile);
    // One read from a file (below the top level, or kept as read) is written as it was.
    if (IsKeptAsRead() || (m_pParentAtom && !m_pParentAtom->IsRootAtom())) {
        Catom::Write();
        return;
    }
    BeginWrite(false);
    WriteZeros(m_pFile, m_reserveSize);
    FinishWrite(false);
}

// mdat

Catom_mdat::Catom_mdat() : Catom("mdat") {}

void Catom_mdat::Read() {
    // Below the top level it is copied like any other box when its parent is written.
    if (m_pParentAtom && !m_pParentAtom->IsRootAtom())
        KeepPayload();
    else
        SkipToEnd();
}

void Catom_mdat::Write() {
    if (IsKeptAsRead() || (m_pParentAtom && !m_pParentAtom->IsRootAtom())) {
        Catom::Write();
        return;
    }
    // At the top level the root writes the header and the tracks the payload.
    MP4_ASSERT(false);
}

// free, skip

Catom_free::Catom_free() : Catom("free") {}

void Catom_free::Read() {
    // Padding inside another box may hold bytes its owner relies on: kept there.
    if (m_pParentAtom && !m_pParentAtom->IsRootAtom())
        KeepPayload();
    else
        SkipToEnd();
}

void Catom_free::Write() {
    MP4_ASSERT(m_pFile);
    if (IsKeptAsRead() || GetNumberOfProperties() > 0) {
        Catom::Write();
        return;
    }
    bool use64 = m_size > 0xFFFFFFF7;
    u64 payload = m_size;
    BeginWrite(use64);
    WriteZeros(m_pFile, payload);
    FinishWrite(use64);
}
