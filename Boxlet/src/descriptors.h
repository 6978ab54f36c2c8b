// The descriptor catalogue: every descriptor kind with its tag and its properties in payload
// order, their generated defaults and the flag rules that switch properties implicit. The
// kinds are rows of one table interpreted by MP4CatalogDescriptor; the named classes only
// pick their row.
#ifndef BOXLET_DESCRIPTORS_H
#define BOXLET_DESCRIPTORS_H

#include "mp4descriptor.h"

constexpr u8 MP4ODescrTag = 0x01;
constexpr u8 MP4IODescrTag = 0x02;
constexpr u8 MP4ESDescrTag = 0x03;
constexpr u8 MP4DecConfigDescrTag = 0x04;
constexpr u8 MP4DecSpecificDescrTag = 0x05;
constexpr u8 MP4SLConfigDescrTag = 0x06;
constexpr u8 MP4ContentIdDescrTag = 0x07;
constexpr u8 MP4SupplContentIdDescrTag = 0x08;
constexpr u8 MP4IPIPtrDescrTag = 0x09;
constexpr u8 MP4IPMPPtrDescrTag = 0x0A;
constexpr u8 MP4IPMPDescrTag = 0x0B;
constexpr u8 MP4QosDescrTag = 0x0C;
constexpr u8 MP4RegistrationDescrTag = 0x0D;
constexpr u8 MP4ESIDIncDescrTag = 0x0E;
constexpr u8 MP4ESIDRefDescrTag = 0x0F;
constexpr u8 MP4FileIODescrTag = 0x10;
constexpr u8 MP4FileODescrTag = 0x11;
constexpr u8 MP4ExtProfileLevelDescrTag = 0x13;
constexpr u8 MP4ExtDescrTagsStart = 0x80;
constexpr u8 MP4ExtDescrTagsEnd = 0xFE;

constexpr u8 MP4SystemsV1ObjectType = 0x01;
constexpr u8 MP4SystemsV2ObjectType = 0x02;

constexpr u8 MP4ObjectDescriptionStreamType = 0x01;
constexpr u8 MP4ClockReferenceStreamType = 0x02;
constexpr u8 MP4SceneDescriptionStreamType = 0x03;
constexpr u8 MP4VisualStreamType = 0x04;
constexpr u8 MP4AudioStreamType = 0x05;
constexpr u8 MP4Mpeg7StreamType = 0x06;
constexpr u8 MP4IPMPStreamType = 0x07;
constexpr u8 MP4OCIStreamType = 0x08;
constexpr u8 MP4MPEGJStreamType = 0x09;
constexpr u8 MP4UserPrivateStreamType = 0x20;

// One property of a catalogue row.
enum class Mp4FieldKind : u8 { Bits, U8, U16, U32, Float, String, Bytes, List, QosList };

struct Mp4DescriptorField {
    const char* name;
    Mp4FieldKind kind;
    u8 size;  // bits for Bits, initial byte count for Bytes
    u8 tagsStart, tagsEnd;
    bool mandatory, onlyOne;
    bool hasDefault;  // Generate sets defaultValue
    u64 defaultValue;
};

// Properties first..last are implicit while property flag holds implicitWhen.
struct Mp4ImplicitRule {
    u8 first, last;
    u8 flag;
    u64 implicitWhen;
};

struct Mp4DescriptorKind {
    u8 tag;  // 0: the factory sets it
    const Mp4DescriptorField* fields;
    u8 numFields;
    u32 readMutatePoint;
    bool ownGenerate;  // defaults only; otherwise every property generates (sub-descriptors)
    const Mp4ImplicitRule* rules;
    u8 numRules;
    i8 sizedBytes;      // bytes property sized on reading to the payload length less...
    u8 sizedBytesLess;  // ...this many bytes; -1 for none
};

class MP4CatalogDescriptor : public MP4Descriptor {
public:
    explicit MP4CatalogDescriptor(const Mp4DescriptorKind& kind);
    void Generate() override;
    void Read(Cfile_mp4* pFile) override;
    void Mutate() override;

protected:
    // The integer value of property i (0 for a property that is not an integer).
    u64 IntValue(u32 index);
    void SetIntValue(u32 index, u64 value);
    void SetImplicitRange(u32 first, u32 last, bool implicit);

    const Mp4DescriptorKind& m_kind;
};

#define BOXLET_CATALOG_DESCRIPTOR(Class)        \
    class Class : public MP4CatalogDescriptor { \
    public:                                     \
        Class();                                \
    }

BOXLET_CATALOG_DESCRIPTOR(MP4IODescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4ODescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4ESDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4DecConfigDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4DecSpecificDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4SupplContentIdDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4IPIPtrDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4IPMPPtrDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4IPMPDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4QosDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4RegistrationDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4ESIDIncDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4ESIDRefDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4ExtProfileLevelDescriptor);
BOXLET_CATALOG_DESCRIPTOR(MP4ExtensionDescriptor);

// The SL config descriptor's predefined presets and timestamp widths need code of their own.
class MP4SLConfigDescriptor : public MP4CatalogDescriptor {
public:
    MP4SLConfigDescriptor();
    void Read(Cfile_mp4* pFile) override;
    void Mutate() override;
};

// Reads its fields only when its compatibility field is 0.
class MP4ContentIdDescriptor : public MP4CatalogDescriptor {
public:
    MP4ContentIdDescriptor();
    void Read(Cfile_mp4* pFile) override;
};

#endif  // BOXLET_DESCRIPTORS_H
