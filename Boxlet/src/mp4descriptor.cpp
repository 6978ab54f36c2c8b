// Descriptors and descriptor lists: header, properties in order, four-byte lengths patched
// in place after the payload is written.
#include "mp4descriptor.h"

#include <cstring>

#include "descriptors.h"
#include "mp4file.h"

namespace {

// Moves MPEG-4 descriptors between a file and memory, and finds values in them by dotted name. Two
// types recurse into each other: a descriptor walks its ordered properties, and a property may
// itself be a list of descriptors, which peeks at each tag, builds the matching object from a
// table and lets it read itself. The payload start and size taken from the header bound what
// nested lists may read. Some descriptors change their property set with their values, so Mutate
// runs partway through reading and before writing or dumping. Descriptors own their properties,
// lists own their descriptors, and the parent atom is passed down through both.
constexpr const char* kMp4SourceUnit = "Boxlet/src/mp4descriptor";

// Gives every constructor the same plain function type, so that the table below can hold them as
// constants.
template <typename T>
MP4Descriptor* Make() {
    return new T();
}

// The tag range is inclusive. The setTag flag is true where one class serves several tags, so the
// new object must be told which of them matched.
struct DescriptorFactoryRow {
    u8 first, last;
    MP4Descriptor* (*make)();
    bool setTag;
};

// Searched from the top, and the first row whose range holds the tag wins. Single tags have first
// equal to last.
constexpr DescriptorFactoryRow kDescriptorFactory[] = {
    {MP4ODescrTag, MP4ODescrTag, Make<MP4ODescriptor>, true},
    {MP4FileODescrTag, MP4FileODescrTag, Make<MP4ODescriptor>, true},
    {MP4IODescrTag, MP4IODescrTag, Make<MP4IODescriptor>, true},
    {MP4FileIODescrTag, MP4FileIODescrTag, Make<MP4IODescriptor>, true},
    {MP4ESDescrTag, MP4ESDescrTag, Make<MP4ESDescriptor>, false},
    {MP4DecConfigDescrTag, MP4DecConfigDescrTag, Make<MP4DecConfigDescriptor>, false},
    {MP4DecSpecificDescrTag, MP4DecSpecificDescrTag, Make<MP4DecSpecificDescriptor>, false},
    {MP4SLConfigDescrTag, MP4SLConfigDescrTag, Make<MP4SLConfigDescriptor>, false},
    {MP4ContentIdDescrTag, MP4ContentIdDescrTag, Make<MP4ContentIdDescriptor>, false},
    {MP4SupplContentIdDescrTag, MP4SupplContentIdDescrTag, Make<MP4SupplContentIdDescriptor>,
     false},
    {MP4IPIPtrDescrTag, MP4IPIPtrDescrTag, Make<MP4IPIPtrDescriptor>, false},
    {MP4IPMPPtrDescrTag, MP4IPMPPtrDescrTag, Make<MP4IPMPPtrDescriptor>, false},
    {MP4IPMPDescrTag, MP4IPMPDescrTag, Make<MP4IPMPDescriptor>, false},
    {MP4QosDescrTag, MP4QosDescrTag, Make<MP4QosDescriptor>, false},
    {MP4RegistrationDescrTag, MP4RegistrationDescrTag, Make<MP4RegistrationDescriptor>, false},
    {MP4ESIDIncDescrTag, MP4ESIDIncDescrTag, Make<MP4ESIDIncDescriptor>, false},
    {MP4ESIDRefDescrTag, MP4ESIDRefDescrTag, Make<MP4ESIDRefDescriptor>, false},
    {MP4ExtProfileLevelDescrTag, MP4ExtProfileLevelDescrTag, Make<MP4ExtProfileLevelDescriptor>,
     false},
    {MP4ExtDescrTagsStart, MP4ExtDescrTagsEnd, Make<MP4ExtensionDescriptor>, true},
};

u32 VerbosityOf(Cfile_mp4* pFile) {
    return pFile ? pFile->GetVerbosity() : 0;
}

}  // namespace

// --- MP4Descriptor ---

MP4Descriptor::MP4Descriptor(u8 tag)
    : m_pParentAtom(nullptr), m_tag(tag), m_start(0), m_size(0), m_readMutatePoint(0) {}

// The body runs before the members are destroyed, so the properties go while m_arena still exists.
MP4Descriptor::~MP4Descriptor() {
    for (u32 i = 0; i < m_pProperties.Size(); i++) delete m_pProperties[i];
}

void MP4Descriptor::SetParentAtom(Catom* pParentAtom) {
    m_pParentAtom = pParentAtom;
    for (u32 i = 0; i < m_pProperties.Size(); i++) m_pProperties[i]->SetParentAtom(pParentAtom);
}

// Takes ownership. The order of the calls is the order in the file, and a property added late
// still gets the current parent atom.
void MP4Descriptor::AddProperty(Catom_property* pProperty) {
    MP4_ASSERT(pProperty);
    m_pProperties.Add(pProperty);
    pProperty->SetParentAtom(m_pParentAtom);
}

// Compares whole names, not dotted paths. Unnamed properties are skipped, and a null name finds
// nothing.
Catom_property* MP4Descriptor::GetPropertyByName(const char* name) {
    for (u32 i = 0; i < m_pProperties.Size(); i++) {
        const char* own = m_pProperties[i]->GetName();
        if (own && name && !std::strcmp(own, name)) return m_pProperties[i];
    }
    return nullptr;
}

void MP4Descriptor::Generate() {
    for (u32 i = 0; i < m_pProperties.Size(); i++) m_pProperties[i]->Generate();
}

// Reads in two phases, so that Mutate can use the values already read. With five properties and a
// mutate point of 2, properties 0 and 1 are read, Mutate runs, and the rest follow, counted afresh
// in case the list changed. A mutate point of 0 reads nothing before Mutate.
void MP4Descriptor::Read(Cfile_mp4* pFile) {
    ReadHeader(pFile);
    ReadProperties(pFile, 0, m_readMutatePoint);
    Mutate();
    ReadProperties(pFile, m_readMutatePoint);
    pFile->FlushReadBits();
}

void MP4Descriptor::ReadHeader(Cfile_mp4* pFile) {
    u32 verbosity = VerbosityOf(pFile);
    if (verbosity & MP4_DETAILS_READ)
        std::printf("ReadDescriptor: pos = 0x%llx\n",
                    static_cast<unsigned long long>(pFile->GetPosition()));
    u8 tag = pFile->ReadUInt8();
    // A descriptor built with tag 0 takes whatever tag the file has; otherwise the two must agree.
    if (m_tag)
        MP4_ASSERT(tag == m_tag);
    else
        m_tag = tag;
    m_size = pFile->ReadMpegLength();
    // Taken after the length field, so m_size counts from here and covers the payload only.
    m_start = pFile->GetPosition();
    if (verbosity & MP4_DETAILS_READ)
        std::printf("ReadDescriptor: tag 0x%02x data size %u (0x%x)\n", m_tag, m_size, m_size);
}

void MP4Descriptor::ReadProperties(Cfile_mp4* pFile, u32 startIndex, u32 count) {
    u32 numProperties = m_pProperties.Size();
    if (startIndex >= numProperties) return;
    // The return above keeps this subtraction from wrapping. With six properties and a start index
    // of 2, the default count of 0xFFFFFFFF becomes 4.
    if (count > numProperties - startIndex) count = numProperties - startIndex;
    u32 verbosity = VerbosityOf(pFile);
    for (u32 i = startIndex; i < startIndex + count; i++) {
        Catom_property* property = m_pProperties[i];
        // As wide as needed: a damaged size must not overflow the arithmetic.
        i64 used = static_cast<i64>(pFile->GetPosition() - m_start);
        i64 remaining = static_cast<i64>(m_size) - used;
        if (property->GetType() == Desc) {
            // A list takes a size limit of 0 to mean no limit, so an exhausted payload must skip
            // the read rather than pass 0 on. With a size of 30 and 12 bytes used, the list gets
            // 18.
            if (remaining > 0) {
                static_cast<Catom_property_descriptor*>(property)->SetSizeLimit(
                    static_cast<u64>(remaining));
                property->Read(pFile, 0);
            }
            continue;
        }
        // Stops only once the position has passed the declared end; with exactly nothing left the
        // property is still read.
        if (remaining < 0) {
            if (verbosity & MP4_DETAILS_ERROR)
                std::printf("Overran descriptor, tag %u data size %u property %u\n", m_tag, m_size,
                            i);
            return;
        }
        property->Read(pFile, 0);
        bool trace = (verbosity & MP4_DETAILS_READ) != 0;
        // Tables are traced only when their own flag is set as well.
        if (property->GetType() == Table) trace = trace && (verbosity & MP4_DETAILS_TABLE);
        if (trace) {
            std::printf("Read: ");
            property->Dump(stdout, 0, true, 0);
        }
    }
}

void MP4Descriptor::Write(Cfile_mp4* pFile) {
    Mutate();
    u32 numProperties = m_pProperties.Size();
    // Without properties nothing is written, not even the tag.
    if (numProperties == 0) {
        MP4_WARNING(numProperties == 0);
        return;
    }
    pFile->WriteUInt8(m_tag);
    u64 lengthPos = pFile->GetPosition();
    // Holds the place of the length, which is unknown until the properties are written. The final
    // value takes the same four bytes, so the payload does not move.
    pFile->WriteMpegLength(0);
    u64 startPos = pFile->GetPosition();
    for (u32 i = 0; i < numProperties; i++) m_pProperties[i]->Write(pFile, 0);
    // Completes a partly filled byte before the end is measured, so that the length counts it.
    pFile->PadWriteBits(0);
    u64 endPos = pFile->GetPosition();
    pFile->SetPosition(lengthPos);
    u64 length = endPos - startPos;
    // With the length field at 101, the payload starts at 105; if it ends at 405, the length is
    // 300 and the field becomes 80 80 82 2C.
    pFile->WriteMpegLength(length > UINT32_MAX ? UINT32_MAX : static_cast<u32>(length));
    // Back to the end, so that whatever is written next follows the payload.
    pFile->SetPosition(endPos);
}

void MP4Descriptor::Dump(FILE* pFile, u8 indent, bool dumpImplicits) {
    Mutate();
    u32 numProperties = m_pProperties.Size();
    if (numProperties == 0) {
        MP4_WARNING(numProperties == 0);
        return;
    }
    for (u32 i = 0; i < numProperties; i++) m_pProperties[i]->Dump(pFile, indent, dumpImplicits, 0);
}

// Asks the properties in order; the first that resolves the name wins.
bool MP4Descriptor::FindContainedProperty(const char* name, Catom_property** ppProperty,
                                          u32* pIndex) {
    for (u32 i = 0; i < m_pProperties.Size(); i++) {
        if (m_pProperties[i]->FindProperty(name, ppProperty, pIndex)) return true;
    }
    return false;
}

u8 MP4Descriptor::GetDepth() {
    return m_pParentAtom ? MP4GetAtomDepth(m_pParentAtom) : 0;
}

// Runs the ordinary Write while the file's output goes to a memory buffer, so both routes share
// one serialiser.
void MP4Descriptor::WriteToMemory(Cfile_mp4* pFile, u8** ppBytes, u64* pNumBytes) {
    pFile->EnableMemoryBuffer();
    Write(pFile);
    pFile->DisableMemoryBuffer(ppBytes, pNumBytes);
}

// With the payload start at 100, the position at 110 and 40 bytes left, the data ends at 150, so
// 50 bytes are there: a declared size of 200 gives 50, one of 30 gives 30. The result is 0 if the
// data ends at or before the payload start.
u32 MP4Descriptor::GetAvailableSize(Cfile_mp4* pFile) {
    u64 position = pFile->GetPosition();
    u64 end = position + pFile->GetRemainingReadBytes();
    if (end <= m_start) return 0;
    u64 available = end - m_start;
    return available < m_size ? static_cast<u32>(available) : m_size;
}

// --- Catom_property_descriptor ---

Catom_property_descriptor::Catom_property_descriptor(const char* name, u8 tagsStart, u8 tagsEnd,
                                                     bool mandatory, bool onlyOne)
    : Catom_property(name),
      m_tagsStart(0),
      m_tagsEnd(0),
      m_sizeLimit(0),
      m_mandatory(mandatory),
      m_onlyOne(onlyOne) {
    SetTags(tagsStart, tagsEnd);
}

Catom_property_descriptor::~Catom_property_descriptor() {
    for (u32 i = 0; i < m_pDescriptors.Size(); i++) delete m_pDescriptors[i];
}

void Catom_property_descriptor::SetParentAtom(Catom* pParentAtom) {
    m_pParentAtom = pParentAtom;
    for (u32 i = 0; i < m_pDescriptors.Size(); i++) {
        // SetCount can leave empty elements, so the loops over the list test for null.
        if (m_pDescriptors[i]) m_pDescriptors[i]->SetParentAtom(pParentAtom);
    }
}

void Catom_property_descriptor::SetCount(u32 count) {
    // Must come before the resize, which would drop the pointers to the descriptors cut off. When
    // the list grows, the loop does not run.
    for (u32 i = count; i < m_pDescriptors.Size(); i++) delete m_pDescriptors[i];
    m_pDescriptors.Resize(count);
}

// The tag must lie in the list's range and CreateDescriptor must know it. The list owns the
// result; the returned pointer is for filling it in.
MP4Descriptor* Catom_property_descriptor::AddDescriptor(u8 tag) {
    MP4_ASSERT(tag >= m_tagsStart && tag <= m_tagsEnd);
    MP4Descriptor* pDescriptor = CreateDescriptor(tag);
    MP4_ASSERT(pDescriptor);
    m_pDescriptors.Add(pDescriptor);
    pDescriptor->SetParentAtom(m_pParentAtom);
    return pDescriptor;
}

void Catom_property_descriptor::DeleteDescriptor(u32 index) {
    if (!m_pDescriptors.ValidIndex(index)) return;
    delete m_pDescriptors[index];
    m_pDescriptors.Delete(index);
}

// Only a list that must hold exactly one descriptor gets one by default, with the first tag of its
// range. Other lists gain nothing here.
void Catom_property_descriptor::Generate() {
    if (m_mandatory && m_onlyOne) AddDescriptor(m_tagsStart)->Generate();
}

void Catom_property_descriptor::Read(Cfile_mp4* pFile, u32 index) {
    MP4_ASSERT(index == 0);
    if (m_implicit) return;
    u64 start = pFile->GetPosition();
    // The descriptors of a sized list stay inside it: their reads end at its end.
    u64 oldLimit = pFile->GetReadLimit();
    if (m_sizeLimit) {
        u64 end = start + m_sizeLimit;
        // The limit is only ever tightened: if an outer list ends at 500 and this one claims to
        // end at 600, 500 stays. An old limit of 0 means there was none.
        if (!oldLimit || end < oldLimit) pFile->SetReadLimit(end);
    }
    for (;;) {
        u64 position = pFile->GetPosition();
        if (m_sizeLimit && position >= start + m_sizeLimit) break;
        u8 tag;
        // Peeking leaves the tag in place, because the descriptor's own ReadHeader consumes it.
        if (pFile->PeekBytes(&tag, 1) != 1) break;
        // A tag outside the range ends the list and stays unread for the property that follows.
        if (tag < m_tagsStart || tag > m_tagsEnd) break;
        AddDescriptor(tag)->Read(pFile);
        if (pFile->GetPosition() <= position) break;  // no progress: the data ended
    }
    // Puts back the enclosing limit, so that later siblings are not cut off at the end of this
    // list.
    pFile->SetReadLimit(oldLimit);
    u32 count = m_pDescriptors.Size();
    // A wrong number of descriptors is only traced; the list keeps what it read.
    if ((m_mandatory && count == 0) || (m_onlyOne && count > 1)) {
        if (VerbosityOf(pFile) & MP4_DETAILS_READ) std::printf("0x%02x", m_tagsStart);
    }
}

void Catom_property_descriptor::Write(Cfile_mp4* pFile, u32 index) {
    MP4_ASSERT(index == 0);
    if (m_implicit) return;
    // The descriptors follow one another with no count or length for the list itself, which is why
    // reading relies on tags and the size limit.
    for (u32 i = 0; i < m_pDescriptors.Size(); i++) {
        if (m_pDescriptors[i]) m_pDescriptors[i]->Write(pFile);
    }
}

void Catom_property_descriptor::Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index) {
    MP4_ASSERT(index == 0);
    if (m_implicit && !dumpImplicits) return;
    if (m_name && *m_name) {
        Indent(pFile, indent);
        std::fprintf(pFile, "%s\n", m_name);
        indent++;
    }
    for (u32 i = 0; i < m_pDescriptors.Size(); i++) {
        if (m_pDescriptors[i]) m_pDescriptors[i]->Dump(pFile, indent, dumpImplicits);
    }
}

bool Catom_property_descriptor::FindProperty(const char* name, Catom_property** ppProperty,
                                             u32* pIndex) {
    // An unnamed list adds no part to the path, so the whole name goes on to its descriptors.
    if (!m_name || !*m_name) return FindContainedProperty(name, ppProperty, pIndex);
    if (!MP4NameFirstMatches(m_name, name)) return false;
    u32 descrIndex = 0;
    bool haveIndex = MP4NameFirstIndex(name, &descrIndex);
    // Must precede the element access below.
    if (haveIndex && descrIndex >= GetCount()) return false;
    Cfile_mp4* file = MP4GetAtomFile(m_pParentAtom);
    if (file && (file->GetVerbosity() & MP4_DETAILS_FIND)) std::printf("%s", name);
    const char* rest = MP4NameAfterFirst(name);
    if (!rest) {
        // For a list called "d", "d" yields the list itself, "d[1]" alone fails, "d[1].x" searches
        // the second descriptor only, and "d.x" searches them in order until one matches.
        if (haveIndex) return false;
        *ppProperty = this;
        return true;
    }
    if (haveIndex) {
        MP4Descriptor* descriptor = m_pDescriptors[descrIndex];
        return descriptor && descriptor->FindProperty(rest, ppProperty, pIndex);
    }
    return FindContainedProperty(rest, ppProperty, pIndex);
}

bool Catom_property_descriptor::FindContainedProperty(const char* name, Catom_property** ppProperty,
                                                      u32* pIndex) {
    for (u32 i = 0; i < m_pDescriptors.Size(); i++) {
        if (m_pDescriptors[i] && m_pDescriptors[i]->FindProperty(name, ppProperty, pIndex))
            return true;
    }
    return false;
}

MP4Descriptor* Catom_property_descriptor::CreateDescriptor(u8 tag) {
    for (const DescriptorFactoryRow& row : kDescriptorFactory) {
        if (tag >= row.first && tag <= row.last) {
            MP4Descriptor* descriptor = row.make();
            if (row.setTag) descriptor->SetTag(tag);
            return descriptor;
        }
    }
    // A tag outside the table gives null, which AddDescriptor asserts against.
    return nullptr;
}
