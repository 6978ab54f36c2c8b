// QoS qualifiers as rows of the descriptor catalogue, and their factory.
#include "qosqualifiers.h"

namespace {

// Each qualifier is built from three pieces: a field table like this one, a kind that joins it to
// a tag, and a class whose constructor passes the kind to the catalogue base.
constexpr Mp4DescriptorField kMaxDelay[] = {
    {"maxDelay", Mp4FieldKind::U32, 0, 0, 0, false, false, false, 0}};
constexpr Mp4DescriptorField kPrefMaxDelay[] = {
    {"prefMaxDelay", Mp4FieldKind::U32, 0, 0, 0, false, false, false, 0}};
// The one field here read as a floating-point number; the other listed qualifiers use 32-bit
// integers.
constexpr Mp4DescriptorField kLossProb[] = {
    {"lossProb", Mp4FieldKind::Float, 0, 0, 0, false, false, false, 0}};
constexpr Mp4DescriptorField kMaxGapLoss[] = {
    {"maxGapLoss", Mp4FieldKind::U32, 0, 0, 0, false, false, false, 0}};
constexpr Mp4DescriptorField kMaxAUSize[] = {
    {"maxAUSize", Mp4FieldKind::U32, 0, 0, 0, false, false, false, 0}};
constexpr Mp4DescriptorField kAvgAUSize[] = {
    {"avgAUSize", Mp4FieldKind::U32, 0, 0, 0, false, false, false, 0}};
constexpr Mp4DescriptorField kMaxAURate[] = {
    {"maxAURate", Mp4FieldKind::U32, 0, 0, 0, false, false, false, 0}};
constexpr Mp4DescriptorField kUnknown[] = {
    {"data", Mp4FieldKind::Bytes, 0, 0, 0, false, false, false, 0}};

// One property each; the unknown qualifier holds its whole payload.
const Mp4DescriptorKind kMaxDelayKind = {MP4MaxDelayQosTag, kMaxDelay, 1,  0, false,
                                         nullptr,           0,         -1, 0};
const Mp4DescriptorKind kPrefMaxDelayKind = {
    MP4PrefMaxDelayQosTag, kPrefMaxDelay, 1, 0, false, nullptr, 0, -1, 0};
const Mp4DescriptorKind kLossProbKind = {MP4LossProbQosTag, kLossProb, 1,  0, false,
                                         nullptr,           0,         -1, 0};
const Mp4DescriptorKind kMaxGapLossKind = {
    MP4MaxGapLossQosTag, kMaxGapLoss, 1, 0, false, nullptr, 0, -1, 0};
const Mp4DescriptorKind kMaxAUSizeKind = {
    MP4MaxAUSizeQosTag, kMaxAUSize, 1, 0, false, nullptr, 0, -1, 0};
const Mp4DescriptorKind kAvgAUSizeKind = {
    MP4AvgAUSizeQosTag, kAvgAUSize, 1, 0, false, nullptr, 0, -1, 0};
const Mp4DescriptorKind kMaxAURateKind = {
    MP4MaxAURateQosTag, kMaxAURate, 1, 0, false, nullptr, 0, -1, 0};
// Tag 0 is only a placeholder, because one kind serves every unlisted tag; CreateDescriptor puts
// the real tag on the object.
const Mp4DescriptorKind kUnknownKind = {0, kUnknown, 1, 0, false, nullptr, 0, 0, 0};

// A constructor has no address to store, so this wraps it in a plain function that the table can
// point to.
template <typename T>
MP4Descriptor* Make() {
    return new T();
}

struct QualifierRow {
    u8 tag;
    MP4Descriptor* (*make)();
};

// Tags are distinct, so the order of rows does not matter. A new qualifier needs a row here, or
// its tag falls through to the unknown one and its payload stays raw.
constexpr QualifierRow kQualifiers[] = {
    {MP4MaxDelayQosTag, Make<MP4MaxDelayQosQualifier>},
    {MP4PrefMaxDelayQosTag, Make<MP4PrefMaxDelayQosQualifier>},
    {MP4LossProbQosTag, Make<MP4LossProbQosQualifier>},
    {MP4MaxGapLossQosTag, Make<MP4MaxGapLossQosQualifier>},
    {MP4MaxAUSizeQosTag, Make<MP4MaxAUSizeQosQualifier>},
    {MP4AvgAUSizeQosTag, Make<MP4AvgAUSizeQosQualifier>},
    {MP4MaxAURateQosTag, Make<MP4MaxAURateQosQualifier>},
};

}  // namespace

// The constructors add nothing but the choice of kind, so a class paired with the wrong kind would
// take another qualifier's tag and field.
MP4MaxDelayQosQualifier::MP4MaxDelayQosQualifier() : MP4CatalogDescriptor(kMaxDelayKind) {}
MP4PrefMaxDelayQosQualifier::MP4PrefMaxDelayQosQualifier()
    : MP4CatalogDescriptor(kPrefMaxDelayKind) {}
MP4LossProbQosQualifier::MP4LossProbQosQualifier() : MP4CatalogDescriptor(kLossProbKind) {}
MP4MaxGapLossQosQualifier::MP4MaxGapLossQosQualifier() : MP4CatalogDescriptor(kMaxGapLossKind) {}
MP4MaxAUSizeQosQualifier::MP4MaxAUSizeQosQualifier() : MP4CatalogDescriptor(kMaxAUSizeKind) {}
MP4AvgAUSizeQosQualifier::MP4AvgAUSizeQosQualifier() : MP4CatalogDescriptor(kAvgAUSizeKind) {}
MP4MaxAURateQosQualifier::MP4MaxAURateQosQualifier() : MP4CatalogDescriptor(kMaxAURateKind) {}
MP4UnknownQosQualifier::MP4UnknownQosQualifier() : MP4CatalogDescriptor(kUnknownKind) {}

// Tag 0x41 matches the MP4MaxAUSizeQosTag row and gives that class; 0x44 matches none and gives an
// unknown qualifier tagged 0x44. Either way the object is newly allocated, and a failed allocation
// throws.
MP4Descriptor* Catom_property_qosqualifier::CreateDescriptor(u8 tag) {
    for (const QualifierRow& row : kQualifiers) {
        if (row.tag == tag) return row.make();
    }
    MP4Descriptor* unknown = new MP4UnknownQosQualifier();
    // Without this the object would keep its kind's 0 and the tag asked for would be lost.
    unknown->SetTag(tag);
    return unknown;
}
