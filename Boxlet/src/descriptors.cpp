// The descriptor catalogue as data, and the one interpreter that builds, generates, mutates
// and reads every kind from its row.
#include "descriptors.h"

#include "mp4file.h"
#include "qosqualifiers.h"

namespace {

// Describes each descriptor kind as a table of fields plus a row of options, which
// MP4CatalogDescriptor interprets. Its constructor makes one property per field in table order, so
// a field's place in the table is its property number; rules, sized bytes and the hand-written
// readers all depend on these numbers. Generate sets defaults, Mutate marks fields implicit or not
// from flag values, and Read sizes a trailing bytes field before reading. The SL config and
// content id kinds have readers of their own, since their layout depends on values read on the
// way.
constexpr Mp4DescriptorField Bits(const char* name, u8 bits, bool hasDefault = false,
                                  u64 value = 0) {
    return {name, Mp4FieldKind::Bits, bits, 0, 0, false, false, hasDefault, value};
}
constexpr Mp4DescriptorField Int(const char* name, Mp4FieldKind kind, bool hasDefault = false,
                                 u64 value = 0) {
    return {name, kind, 0, 0, 0, false, false, hasDefault, value};
}
constexpr Mp4DescriptorField U8(const char* name, bool hasDefault = false, u64 value = 0) {
    return Int(name, Mp4FieldKind::U8, hasDefault, value);
}
constexpr Mp4DescriptorField U16(const char* name) {
    return Int(name, Mp4FieldKind::U16);
}
constexpr Mp4DescriptorField U32(const char* name) {
    return Int(name, Mp4FieldKind::U32);
}
constexpr Mp4DescriptorField Text(const char* name) {
    return Int(name, Mp4FieldKind::String);
}
// Size 0 suits a field whose length is only known while reading; Read then sets it through
// SetValueSize.
constexpr Mp4DescriptorField Data(const char* name, u8 size = 0) {
    return {name, Mp4FieldKind::Bytes, size, 0, 0, false, false, false, 0};
}
constexpr Mp4DescriptorField List(const char* name, u8 first, u8 last, bool mandatory,
                                  bool onlyOne) {
    return {name, Mp4FieldKind::List, 0, first, last, mandatory, onlyOne, false, 0};
}

// The array is taken by reference so that its length is deduced and cannot drift from the table.
// The result is a u8, so a table may hold at most 255 rows.
template <size_t N>
constexpr u8 Count(const Mp4DescriptorField (&)[N]) {
    return static_cast<u8>(N);
}
template <size_t N>
constexpr u8 Count(const Mp4ImplicitRule (&)[N]) {
    return static_cast<u8>(N);
}

// The first four fields fill 16 bits (10 + 1 + 1 + 4), so URL starts on a byte boundary. URL is
// property 4, the profile levels are 5 to 9 and the lists 10 to 12. Adding or moving a row means
// renumbering kIODRules and the read-mutate point.
constexpr Mp4DescriptorField kIODFields[] = {
    Bits("objectDescriptorId", 10, true, 1),
    Bits("URLFlag", 1),
    Bits("includeInlineProfileLevelFlag", 1),
    Bits("reserved", 4, true, 0xF),
    Text("URL"),
    U8("ODProfileLevelId", true, 0xFF),
    U8("sceneProfileLevelId", true, 0xFF),
    U8("audioProfileLevelId", true, 0xFF),
    U8("visualProfileLevelId", true, 0xFF),
    U8("graphicsProfileLevelId", true, 0xFF),
    List("esIds", MP4ESIDIncDescrTag, MP4ESIDIncDescrTag, true, false),
    List("ipmpDescrPtr", MP4IPMPPtrDescrTag, MP4IPMPPtrDescrTag, false, false),
    List("extDescr", MP4ExtDescrTagsStart, MP4ExtDescrTagsEnd, false, false),
};
// Each rule gives first property, last property, flag property and the flag value that makes the
// range implicit. URLFlag is property 1: at 0 it makes the URL implicit, at 1 everything from the
// profile levels to the last list, so the descriptor holds either a URL or its contents.
constexpr Mp4ImplicitRule kIODRules[] = {{4, 4, 1, 0}, {5, 12, 1, 1}};

// The same URL-or-contents choice as in the IOD, but without the inline flag and the profile
// levels, so URL is property 3 and the lists are 4 to 6. The bit fields again add up to 16 (10 + 1
// + 5).
constexpr Mp4DescriptorField kODFields[] = {
    Bits("objectDescriptorId", 10),
    Bits("URLFlag", 1),
    Bits("reserved", 5, true, 0x1F),
    Text("URL"),
    List("esIds", MP4ESIDRefDescrTag, MP4ESIDRefDescrTag, true, false),
    List("ipmpDescrPtr", MP4IPMPPtrDescrTag, MP4IPMPPtrDescrTag, false, false),
    List("extDescr", MP4ExtDescrTagsStart, MP4ExtDescrTagsEnd, false, false),
};
constexpr Mp4ImplicitRule kODRules[] = {{3, 3, 1, 0}, {4, 6, 1, 1}};

// The three flags and streamPriority share one byte (1 + 1 + 1 + 5). Each flag governs one later
// optional field, and kESRules pairs them by number.
constexpr Mp4DescriptorField kESFields[] = {
    U16("ESID"),
    Bits("streamDependenceFlag", 1),
    Bits("URLFlag", 1),
    Bits("OCRstreamFlag", 1),
    Bits("streamPriority", 5),
    U16("dependsOnESID"),
    Text("URL"),
    U16("OCRESID"),
    List("decConfigDescr", MP4DecConfigDescrTag, MP4DecConfigDescrTag, true, true),
    List("slConfigDescr", MP4SLConfigDescrTag, MP4SLConfigDescrTag, true, true),
    List("ipiPtr", MP4IPIPtrDescrTag, MP4IPIPtrDescrTag, false, true),
    List("ipIds", MP4ContentIdDescrTag, MP4SupplContentIdDescrTag, false, false),
    List("ipmpDescrPtr", MP4IPMPPtrDescrTag, MP4IPMPPtrDescrTag, false, false),
    List("qosDescr", MP4QosDescrTag, MP4QosDescrTag, false, true),
    List("regDescr", MP4RegistrationDescrTag, MP4RegistrationDescrTag, false, true),
    List("extDescr", MP4ExtDescrTagsStart, MP4ExtDescrTagsEnd, false, false),
};
// Flag 1 governs dependsOnESID (5), flag 2 the URL (6) and flag 3 OCRESID (7). Each of these is
// implicit while its flag is 0, independently of the others.
constexpr Mp4ImplicitRule kESRules[] = {{5, 5, 1, 0}, {6, 6, 2, 0}, {7, 7, 3, 0}};

// streamType, upStream, reserved and bufferSizeDB together make 32 bits, so the two bitrates that
// follow are byte-aligned.
constexpr Mp4DescriptorField kDecConfigFields[] = {
    U8("objectTypeId"),
    Bits("streamType", 6),
    Bits("upStream", 1),
    Bits("reserved", 1, true, 1),
    Bits("bufferSizeDB", 24),
    U32("maxBitrate"),
    U32("avgBitrate"),
    List("decSpecificInfo", MP4DecSpecificDescrTag, MP4DecSpecificDescrTag, false, true),
    List("profileLevelIndicationIndexDescr", MP4ExtProfileLevelDescrTag, MP4ExtProfileLevelDescrTag,
         false, false),
};

constexpr Mp4DescriptorField kDecSpecificFields[] = {Data("info")};

// SLField below repeats the positions of some of these rows, so both must change together. The
// eight flags fill one byte, and the fields from degradationPriortyLength to reserved fill two (4
// + 5 + 5 + 2). The 64 bits of the two timestamps are only a starting width: Mutate sets the real
// one from timeStampLength.
constexpr Mp4DescriptorField kSLConfigFields[] = {
    U8("predefined", true, 2),
    Bits("useAccessUnitStartFlag", 1),
    Bits("useAccessUnitEndFlag", 1),
    Bits("useRandomAccessPointFlag", 1),
    Bits("hasRandomAccessUnitsOnlyFlag", 1),
    Bits("usePaddingFlag", 1),
    Bits("useTimeStampsFlag", 1, true, 1),
    Bits("useIdleFlag", 1),
    Bits("durationFlag", 1),
    U32("timeStampResolution"),
    U32("OCRResolution"),
    U8("timeStampLength"),
    U8("OCRLength"),
    U8("AULength"),
    U8("instantBitrateLength"),
    Bits("degradationPriortyLength", 4),
    Bits("AUSeqNumLength", 5),
    Bits("packetSeqNumLength", 5),
    Bits("reserved", 2, true, 3),
    U32("timeScale"),
    U16("accessUnitDuration"),
    U16("compositionUnitDuration"),
    Bits("startDecodingTimeStamp", 64),
    Bits("startCompositionTimeStamp", 64),
};

// The first five fields share one byte (2 + 1 + 1 + 1 + 3). MP4ContentIdDescriptor::Read addresses
// these rows by literal number, contentId being 7.
constexpr Mp4DescriptorField kContentIdFields[] = {
    Bits("compatibility", 2),    Bits("contentTypeFlag", 1), Bits("contentIdFlag", 1),
    Bits("protectedContent", 1), Bits("reserved", 3),        U8("contentType"),
    U8("contentIdType"),         Data("contentId"),
};
// contentTypeFlag (1) governs contentType; contentIdFlag (2) governs both contentIdType and
// contentId.
constexpr Mp4ImplicitRule kContentIdRules[] = {{5, 5, 1, 0}, {6, 7, 2, 0}};

constexpr Mp4DescriptorField kSupplContentIdFields[] = {Data("languageCode", 3), Text("title"),
                                                        Text("value")};
constexpr Mp4DescriptorField kIPIPtrFields[] = {U16("IPIESId")};
constexpr Mp4DescriptorField kIPMPPtrFields[] = {U8("IPMPDescriptorId")};
constexpr Mp4DescriptorField kIPMPFields[] = {U8("IPMPDescriptorId"), U16("IPMPSType"),
                                              Data("IPMPData")};
// The qualifiers row is spelled out because List would give it the plain descriptor list kind
// instead of QosList.
constexpr Mp4DescriptorField kQosFields[] = {
    U8("predefined"),
    {"qualifiers", Mp4FieldKind::QosList, 0, MP4QosTagsStart, MP4QosTagsEnd, false, false, false,
     0},
};
constexpr Mp4DescriptorField kRegistrationFields[] = {U32("formatIdentifier"),
                                                      Data("additionalIdentificationInfo")};
constexpr Mp4DescriptorField kESIDIncFields[] = {U32("id")};
constexpr Mp4DescriptorField kESIDRefFields[] = {U16("refIndex")};
constexpr Mp4DescriptorField kExtProfileLevelFields[] = {
    U8("profileLevelIndicationIndex"),  U8("ODProfileLevelIndication"),
    U8("sceneProfileLevelIndication"),  U8("audioProfileLevelIndication"),
    U8("visualProfileLevelIndication"), U8("graphicsProfileLevelIndication"),
    U8("MPEGJProfileLevelIndication"),
};
constexpr Mp4DescriptorField kExtensionFields[] = {Data("data")};

constexpr const Mp4ImplicitRule* kNoRules = nullptr;

// tag, fields, read-mutate point, own Generate, rules, sized bytes property and bytes less.
const Mp4DescriptorKind kIOD = {
    MP4FileIODescrTag, kIODFields, Count(kIODFields), 2, true, kIODRules, Count(kIODRules), -1, 0};
const Mp4DescriptorKind kOD = {
    MP4FileODescrTag, kODFields, Count(kODFields), 2, true, kODRules, Count(kODRules), -1, 0};
// Mutate point 5 lies after streamPriority, past all three flags and just before the first field
// that a rule can make implicit.
const Mp4DescriptorKind kES = {
    MP4ESDescrTag, kESFields, Count(kESFields), 5, false, kESRules, Count(kESRules), -1, 0};
const Mp4DescriptorKind kDecConfig = {
    MP4DecConfigDescrTag, kDecConfigFields, Count(kDecConfigFields), 0, true, kNoRules, 0, -1, 0};
const Mp4DescriptorKind kDecSpecific = {MP4DecSpecificDescrTag,
                                        kDecSpecificFields,
                                        Count(kDecSpecificFields),
                                        0,
                                        false,
                                        kNoRules,
                                        0,
                                        0,
                                        0};
const Mp4DescriptorKind kSLConfig = {
    MP4SLConfigDescrTag, kSLConfigFields, Count(kSLConfigFields), 0, true, kNoRules, 0, -1, 0};
// The mutate point stays 0 although there are rules, because this kind's own Read calls Mutate
// itself once the flags are in.
const Mp4DescriptorKind kContentId = {MP4ContentIdDescrTag,
                                      kContentIdFields,
                                      Count(kContentIdFields),
                                      0,
                                      false,
                                      kContentIdRules,
                                      Count(kContentIdRules),
                                      -1,
                                      0};
const Mp4DescriptorKind kSupplContentId = {MP4SupplContentIdDescrTag,
                                           kSupplContentIdFields,
                                           Count(kSupplContentIdFields),
                                           0,
                                           false,
                                           kNoRules,
                                           0,
                                           -1,
                                           0};
const Mp4DescriptorKind kIPIPtr = {
    MP4IPIPtrDescrTag, kIPIPtrFields, Count(kIPIPtrFields), 0, false, kNoRules, 0, -1, 0};
const Mp4DescriptorKind kIPMPPtr = {
    MP4IPMPPtrDescrTag, kIPMPPtrFields, Count(kIPMPPtrFields), 0, false, kNoRules, 0, -1, 0};
// IPMPData is property 2, and the 3 bytes less are the U8 and U16 before it. A change to those
// fields must be carried into this number.
const Mp4DescriptorKind kIPMP = {
    MP4IPMPDescrTag, kIPMPFields, Count(kIPMPFields), 0, false, kNoRules, 0, 2, 3};
const Mp4DescriptorKind kQos = {
    MP4QosDescrTag, kQosFields, Count(kQosFields), 0, false, kNoRules, 0, -1, 0};
// additionalIdentificationInfo is property 1 and gets the payload less the 4 bytes of
// formatIdentifier.
const Mp4DescriptorKind kRegistration = {MP4RegistrationDescrTag,
                                         kRegistrationFields,
                                         Count(kRegistrationFields),
                                         0,
                                         false,
                                         kNoRules,
                                         0,
                                         1,
                                         4};
const Mp4DescriptorKind kESIDInc = {
    MP4ESIDIncDescrTag, kESIDIncFields, Count(kESIDIncFields), 0, false, kNoRules, 0, -1, 0};
const Mp4DescriptorKind kESIDRef = {
    MP4ESIDRefDescrTag, kESIDRefFields, Count(kESIDRefFields), 0, false, kNoRules, 0, -1, 0};
const Mp4DescriptorKind kExtProfileLevel = {MP4ExtProfileLevelDescrTag,
                                            kExtProfileLevelFields,
                                            Count(kExtProfileLevelFields),
                                            0,
                                            false,
                                            kNoRules,
                                            0,
                                            -1,
                                            0};
const Mp4DescriptorKind kExtension = {
    0, kExtensionFields, Count(kExtensionFields), 0, false, kNoRules, 0, 0, 0};

// Builds the property in the descriptor's arena, so it is not to be deleted on its own. A new
// field kind needs a case here; otherwise the null at the end would go on to AddProperty.
Catom_property* MakeProperty(const Mp4DescriptorField& field, MP4Arena& arena) {
    switch (field.kind) {
        case Mp4FieldKind::Bits:
            return new (arena) Catom_property_bit(field.name, field.size);
        case Mp4FieldKind::U8:
            return new (arena) MP4I8Property(field.name);
        case Mp4FieldKind::U16:
            return new (arena) MP4I16Property(field.name);
        case Mp4FieldKind::U32:
            return new (arena) MP4I32Property(field.name);
        case Mp4FieldKind::Float:
            return new (arena) Catom_property_float(field.name);
        case Mp4FieldKind::String:
            return new (arena) Catom_property_string(field.name, true);
        case Mp4FieldKind::Bytes:
            return new (arena) Catom_property_bytes(field.name, field.size);
        case Mp4FieldKind::List:
            return new (arena) Catom_property_descriptor(field.name, field.tagsStart, field.tagsEnd,
                                                         field.mandatory, field.onlyOne);
        case Mp4FieldKind::QosList:
            return new (arena) Catom_property_qosqualifier(
                field.name, field.tagsStart, field.tagsEnd, field.mandatory, field.onlyOne);
    }
    return nullptr;
}

}  // namespace

MP4CatalogDescriptor::MP4CatalogDescriptor(const Mp4DescriptorKind& kind)
    : MP4Descriptor(kind.tag), m_kind(kind) {
    // The properties and their list in one chunk.
    m_arena.Reserve(kind.numFields * (kMP4FieldRoom + sizeof(Catom_property*)));
    // The list takes arena room only for three or more fields; smaller kinds leave m_pProperties
    // with the storage it already has. The Reserve above counts one pointer per field for this.
    if (kind.numFields > 2)
        m_pProperties.UseStorage(m_arena.TakeArray<Catom_property*>(kind.numFields),
                                 kind.numFields);
    // Adding in table order is what makes table positions valid as property numbers.
    for (u8 i = 0; i < kind.numFields; i++) AddProperty(MakeProperty(kind.fields[i], m_arena));
    SetReadMutate(kind.readMutatePoint);
}

// The type check guards the cast. A property that is no integer, or an index past the list, reads
// as 0, so a rule that pointed at such a field would behave as if its flag were clear.
u64 MP4CatalogDescriptor::IntValue(u32 index) {
    if (!m_pProperties.ValidIndex(index)) return 0;
    Catom_property* property = m_pProperties[index];
    switch (property->GetType()) {
        case I8:
        case I16:
        case I24:
        case I32:
        case I64:
            return static_cast<Catom_property_integer*>(property)->GetValue(0);
        default:
            return 0;
    }
}

// The counterpart of IntValue: a wrong index or a property that is no integer is silently left
// alone. A default given to a text or bytes field would therefore have no effect.
void MP4CatalogDescriptor::SetIntValue(u32 index, u64 value) {
    if (!m_pProperties.ValidIndex(index)) return;
    Catom_property* property = m_pProperties[index];
    switch (property->GetType()) {
        case I8:
        case I16:
        case I24:
        case I32:
        case I64:
            static_cast<Catom_property_integer*>(property)->SetValue(value, 0);
            break;
        default:
            break;
    }
}

// Both ends are included, and the range is cut at the end of the property list.
void MP4CatalogDescriptor::SetImplicitRange(u32 first, u32 last, bool implicit) {
    for (u32 i = first; i <= last && i < m_pProperties.Size(); i++)
        m_pProperties[i]->SetImplicit(implicit);
}

void MP4CatalogDescriptor::Generate() {
    if (!m_kind.ownGenerate) {
        MP4Descriptor::Generate();
        return;
    }
    // This path sets only the defaults and does not call the base Generate. For an IOD that means
    // object descriptor id 1, reserved 0xF and 0xFF for the five profile levels.
    for (u8 i = 0; i < m_kind.numFields; i++) {
        if (m_kind.fields[i].hasDefault) SetIntValue(i, m_kind.fields[i].defaultValue);
    }
}

// Each rule sets its range both ways, so calling this again after a flag changes brings the fields
// up to date. For an IOD with URLFlag 0 the first rule compares 0 with 0 and makes the URL
// implicit, while the second compares 0 with 1 and makes 5 to 12 explicit. Kinds without rules are
// left unchanged.
void MP4CatalogDescriptor::Mutate() {
    for (u8 r = 0; r < m_kind.numRules; r++) {
        const Mp4ImplicitRule& rule = m_kind.rules[r];
        SetImplicitRange(rule.first, rule.last, IntValue(rule.flag) == rule.implicitWhen);
    }
}

void MP4CatalogDescriptor::Read(Cfile_mp4* pFile) {
    // A negative index means that no bytes field depends on the payload size, and the base reader
    // does all the work.
    if (m_kind.sizedBytes < 0) {
        MP4Descriptor::Read(pFile);
        return;
    }
    ReadHeader(pFile);
    // The trailing bytes take the payload less the fixed fields, never more than is there.
    u32 available = GetAvailableSize(pFile);
    // A registration payload of 10 bytes leaves 10 - 4 = 6. One of 3 bytes gives 0, where a plain
    // unsigned subtraction would wrap to a huge size.
    u32 size = available > m_kind.sizedBytesLess ? available - m_kind.sizedBytesLess : 0;
    // Must come before ReadProperties, which needs the size to know how much to read. The cast is
    // unchecked, so sizedBytes in the kind's row has to name a field made with Data.
    static_cast<Catom_property_bytes*>(m_pProperties[static_cast<u32>(m_kind.sizedBytes)])
        ->SetValueSize(size, 0);
    ReadProperties(pFile);
    pFile->FlushReadBits();
}

// Each class gets only a constructor that binds it to its row; behaviour that a row cannot express
// goes into overrides, as for the SL config and content id classes.
#define BOXLET_CATALOG_CONSTRUCTOR(Class, kind) \
    Class::Class() : MP4CatalogDescriptor(kind) {}

BOXLET_CATALOG_CONSTRUCTOR(MP4IODescriptor, kIOD)
BOXLET_CATALOG_CONSTRUCTOR(MP4ODescriptor, kOD)
BOXLET_CATALOG_CONSTRUCTOR(MP4ESDescriptor, kES)
BOXLET_CATALOG_CONSTRUCTOR(MP4DecConfigDescriptor, kDecConfig)
BOXLET_CATALOG_CONSTRUCTOR(MP4DecSpecificDescriptor, kDecSpecific)
BOXLET_CATALOG_CONSTRUCTOR(MP4SupplContentIdDescriptor, kSupplContentId)
BOXLET_CATALOG_CONSTRUCTOR(MP4IPIPtrDescriptor, kIPIPtr)
BOXLET_CATALOG_CONSTRUCTOR(MP4IPMPPtrDescriptor, kIPMPPtr)
BOXLET_CATALOG_CONSTRUCTOR(MP4IPMPDescriptor, kIPMP)
BOXLET_CATALOG_CONSTRUCTOR(MP4QosDescriptor, kQos)
BOXLET_CATALOG_CONSTRUCTOR(MP4RegistrationDescriptor, kRegistration)
BOXLET_CATALOG_CONSTRUCTOR(MP4ESIDIncDescriptor, kESIDInc)
BOXLET_CATALOG_CONSTRUCTOR(MP4ESIDRefDescriptor, kESIDRef)
BOXLET_CATALOG_CONSTRUCTOR(MP4ExtProfileLevelDescriptor, kExtProfileLevel)
BOXLET_CATALOG_CONSTRUCTOR(MP4ExtensionDescriptor, kExtension)
BOXLET_CATALOG_CONSTRUCTOR(MP4SLConfigDescriptor, kSLConfig)
BOXLET_CATALOG_CONSTRUCTOR(MP4ContentIdDescriptor, kContentId)

// SL config: property numbers of the fields its presets and timestamps depend on.
namespace {
// These values are positions in kSLConfigFields. kReserved is the last field of the part that is
// present only when predefined is 0, and since that part starts at 1 its value is also the number
// of fields in it.
enum SLField : u32 {
    kPredefined = 0,
    kUseTimeStampsFlag = 6,
    kDurationFlag = 8,
    kTimeStampResolution = 9,
    kTimeStampLength = 11,
    kReserved = 18,
    kTimeScale = 19,
    kCompositionUnitDuration = 21,
    kStartDecodingTimeStamp = 22,
    kStartCompositionTimeStamp = 23,
};
}  // namespace

// Replaces the rule table, since widths and values change here as well as implicit marks. Order
// matters: the preset first decides the whole range, then the duration and timestamp fields are
// set again from their own flags.
void MP4SLConfigDescriptor::Mutate() {
    u64 predefined = IntValue(kPredefined);
    if (predefined) {
        SetImplicitRange(1, kStartCompositionTimeStamp, true);
        // Preset 1 leads to explicit timestamps of 32 bits: the loop below sees the flag at 0 and
        // a length of 32. Preset 2 sets the flag to 1, which makes both timestamps implicit.
        // Another nonzero value hides the fields but leaves their values as they were.
        if (predefined == 1) {
            SetIntValue(kUseTimeStampsFlag, 0);
            SetIntValue(kTimeStampResolution, 1000);
            SetIntValue(kTimeStampLength, 32);
        } else if (predefined == 2) {
            SetIntValue(kUseTimeStampsFlag, 1);
        }
    } else {
        SetImplicitRange(1, kReserved, false);
        // Puts the two reserved bits back to ones, whatever was read or set before.
        SetIntValue(kReserved, 3);
    }
    // Runs for presets too, so with durationFlag set the three duration fields become explicit
    // again after the range above was made implicit.
    SetImplicitRange(kTimeScale, kCompositionUnitDuration, IntValue(kDurationFlag) == 0);
    u64 length = IntValue(kTimeStampLength);
    // timeStampLength is a whole byte and can hold up to 255; 200, for instance, becomes 64, the
    // widest value a u64 can carry.
    u8 width = length > 64 ? 64 : static_cast<u8>(length);
    bool implicit = IntValue(kUseTimeStampsFlag) == 1 || width == 0;
    for (u32 i = kStartDecodingTimeStamp; i <= kStartCompositionTimeStamp; i++) {
        Catom_property_bit* stamp = static_cast<Catom_property_bit*>(m_pProperties[i]);
        // At width 0 the old width stays, and the field is implicit in that case anyway.
        if (width) stamp->SetNumBits(width);
        stamp->SetImplicit(implicit);
    }
}

void MP4SLConfigDescriptor::Read(Cfile_mp4* pFile) {
    ReadHeader(pFile);
    ReadProperties(pFile, kPredefined, 1);
    // Passes kReserved as the count: 18 fields from property 1, ending with property 18. A nonzero
    // predefined skips them, and Mutate supplies the values of presets 1 and 2.
    if (IntValue(kPredefined) == 0) ReadProperties(pFile, 1, kReserved);
    // Has to run between the two reads, because it decides which of the remaining fields are
    // explicit and how wide the timestamps are.
    Mutate();
    ReadProperties(pFile, kTimeScale);
    // Odd timestamp widths end inside a byte: the rest of it belongs to no one.
    pFile->FlushReadBits();
}

void MP4ContentIdDescriptor::Read(Cfile_mp4* pFile) {
    ReadHeader(pFile);
    ReadProperties(pFile, 0, 1);
    // Only compatibility 0 has the layout in the table. For other values nothing more is read
    // here, and the closing flush drops the 6 unused bits of the first byte.
    if (IntValue(0) == 0) {
        ReadProperties(pFile, 1, 4);
        // Both flags are known now, so the rules can settle contentType, contentIdType and
        // contentId before those are read.
        Mutate();
        ReadProperties(pFile, 5, 2);
        // contentId takes the rest of the payload.
        u32 available = GetAvailableSize(pFile);
        u64 used = pFile->GetPosition() - m_start;
        // With 12 bytes available and 3 used, contentId gets 9. If the fields ran past the
        // available size it gets 0 instead of a wrapped difference.
        u32 size = available > used ? static_cast<u32>(available - used) : 0;
        // Property 7 is contentId. Its size is set even when contentIdFlag made it implicit, since
        // the implicit mark is separate from the size.
        static_cast<Catom_property_bytes*>(m_pProperties[7])->SetValueSize(size, 0);
        ReadProperties(pFile, 7, 1);
    } else if (pFile->GetVerbosity() & MP4_DETAILS_READ) {
        std::printf("  \n");
    }
    pFile->FlushReadBits();
}
