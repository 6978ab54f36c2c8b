// QoS qualifiers of the QoS descriptor: one property each, chosen by tag; tags that are not
// listed keep their payload as raw data.
#ifndef BOXLET_QOSQUALIFIERS_H
#define BOXLET_QOSQUALIFIERS_H

#include "descriptors.h"

constexpr u8 MP4QosTagsStart = 0x01;
constexpr u8 MP4QosTagsEnd = 0xFF;
constexpr u8 MP4MaxDelayQosTag = 0x01;
constexpr u8 MP4PrefMaxDelayQosTag = 0x02;
constexpr u8 MP4LossProbQosTag = 0x03;
constexpr u8 MP4MaxGapLossQosTag = 0x04;
constexpr u8 MP4MaxAUSizeQosTag = 0x41;
constexpr u8 MP4AvgAUSizeQosTag = 0x42;
constexpr u8 MP4MaxAURateQosTag = 0x43;

class Catom_property_qosqualifier : public Catom_property_descriptor {
public:
    Catom_property_qosqualifier(const char* name = nullptr, u8 tagsStart = 0, u8 tagsEnd = 0,
                                bool mandatory = false, bool onlyOne = false)
        : Catom_property_descriptor(name, tagsStart, tagsEnd, mandatory, onlyOne) {}
    // Never none: unlisted tags give an MP4UnknownQosQualifier.
    MP4Descriptor* CreateDescriptor(u8 tag) override;
};

BOXLET_CATALOG_DESCRIPTOR(MP4MaxDelayQosQualifier);
BOXLET_CATALOG_DESCRIPTOR(MP4PrefMaxDelayQosQualifier);
BOXLET_CATALOG_DESCRIPTOR(MP4LossProbQosQualifier);
BOXLET_CATALOG_DESCRIPTOR(MP4MaxGapLossQosQualifier);
BOXLET_CATALOG_DESCRIPTOR(MP4MaxAUSizeQosQualifier);
BOXLET_CATALOG_DESCRIPTOR(MP4AvgAUSizeQosQualifier);
BOXLET_CATALOG_DESCRIPTOR(MP4MaxAURateQosQualifier);
BOXLET_CATALOG_DESCRIPTOR(MP4UnknownQosQualifier);

#endif  // BOXLET_QOSQUALIFIERS_H
