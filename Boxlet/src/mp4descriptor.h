// MPEG-4 Systems descriptors: a tag, an expandable length and a payload of properties, and
// the descriptor-list property that atoms and descriptors hold their descriptors in.
// Written lengths always take four bytes (80 80 80 nn); read lengths take one to four.
#ifndef BOXLET_MP4DESCRIPTOR_H
#define BOXLET_MP4DESCRIPTOR_H

#include <cstdio>

#include "mp4array.h"
#include "mp4property.h"
#include "mp4util.h"

class Cfile_mp4;
class Catom;

class MP4Descriptor {
public:
    explicit MP4Descriptor(u8 tag = 0);
    virtual ~MP4Descriptor();
    MP4Descriptor(const MP4Descriptor&) = delete;
    MP4Descriptor& operator=(const MP4Descriptor&) = delete;

    Catom* GetParentAtom() const { return m_pParentAtom; }
    void SetParentAtom(Catom* pParentAtom);
    u8 GetTag() const { return m_tag; }
    void SetTag(u8 tag) { m_tag = tag; }
    void SetReadMutate(u32 propIndex) { m_readMutatePoint = propIndex; }
    u64 GetStart() const { return m_start; }
    u32 GetSize() const { return m_size; }

    void AddProperty(Catom_property* pProperty);
    u32 GetNumProperties() const { return m_pProperties.Size(); }
    Catom_property* GetProperty(u32 index) { return m_pProperties[index]; }
    // The property of that name among this descriptor's own, or none.
    Catom_property* GetPropertyByName(const char* name);

    virtual void Generate();
    virtual void Read(Cfile_mp4* pFile);
    virtual void Write(Cfile_mp4* pFile);
    virtual void Dump(FILE* pFile, u8 indent, bool dumpImplicits);
    virtual void Mutate() {}

    bool FindProperty(const char* name, Catom_property** ppProperty, u32* pIndex = nullptr) {
        return FindContainedProperty(name, ppProperty, pIndex);
    }
    u8 GetDepth();
    // Serialises the descriptor into a new buffer (freed by the caller with MP4Free).
    void WriteToMemory(Cfile_mp4* pFile, u8** ppBytes, u64* pNumBytes);

    void ReadHeader(Cfile_mp4* pFile);
    // A count of 0xFFFFFFFF reads all remaining properties.
    void ReadProperties(Cfile_mp4* pFile, u32 startIndex = 0, u32 count = 0xFFFFFFFF);

protected:
    bool FindContainedProperty(const char* name, Catom_property** ppProperty, u32* pIndex);
    // Payload bytes that are really there: the declared size, capped by what the
    // container and the data still hold from the payload start. Untrusted sizes never
    // size an allocation beyond it.
    u32 GetAvailableSize(Cfile_mp4* pFile);

    Catom* m_pParentAtom;
    u8 m_tag;
    u64 m_start;
    u32 m_size;
    // The kind's own properties and their list live here (declared first: it ends after them).
    MP4Arena m_arena;
    Catom_propertyArray m_pProperties;
    u32 m_readMutatePoint;
};

class Catom_property_descriptor : public Catom_property {
public:
    Catom_property_descriptor(const char* name = nullptr, u8 tagsStart = 0, u8 tagsEnd = 0,
                              bool mandatory = false, bool onlyOne = false);
    ~Catom_property_descriptor() override;

    void SetParentAtom(Catom* pParentAtom) override;
    void SetTags(u8 tagsStart, u8 tagsEnd = 0) {
        m_tagsStart = tagsStart;
        m_tagsEnd = tagsEnd ? tagsEnd : tagsStart;
    }
    u8 GetTagsStart() const { return m_tagsStart; }
    u8 GetTagsEnd() const { return m_tagsEnd; }
    void SetSizeLimit(u64 sizeLimit) { m_sizeLimit = sizeLimit; }
    u64 GetSizeLimit() const { return m_sizeLimit; }
    bool IsMandatory() const { return m_mandatory; }
    bool IsOnlyOne() const { return m_onlyOne; }

    Catom_property_type GetType() override { return Desc; }
    u32 GetCount() override { return m_pDescriptors.Size(); }
    // Resizes the list; new elements are none until the caller fills them. Shrinking
    // deletes the descriptors cut off.
    void SetCount(u32 count) override;
    MP4Descriptor* GetDescriptor(u32 index) { return m_pDescriptors[index]; }

    MP4Descriptor* AddDescriptor(u8 tag);
    void DeleteDescriptor(u32 index);

    void Generate() override;
    void Read(Cfile_mp4* pFile, u32 index = 0) override;
    void Write(Cfile_mp4* pFile, u32 index = 0) override;
    void Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index = 0) override;
    bool FindProperty(const char* name, Catom_property** ppProperty,
                      u32* pIndex = nullptr) override;
    virtual MP4Descriptor* CreateDescriptor(u8 tag);

protected:
    bool FindContainedProperty(const char* name, Catom_property** ppProperty, u32* pIndex);

    u8 m_tagsStart;
    u8 m_tagsEnd;
    u64 m_sizeLimit;
    bool m_mandatory;
    bool m_onlyOne;
    MP4DescriptorArray m_pDescriptors;
};

#endif  // BOXLET_MP4DESCRIPTOR_H
