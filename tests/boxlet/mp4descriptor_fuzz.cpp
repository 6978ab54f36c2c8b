// Fuzz target: descriptor lists and property tables read from untrusted bytes, then dumped
// and written again. The first byte picks what is read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "descriptors.h"
#include "mp4descriptor.h"
#include "mp4file.h"
#include "mp4property.h"
#include "qosqualifiers.h"

namespace {

struct Range {
    u8 first, last;
};

constexpr Range kRanges[] = {
    {MP4ESDescrTag, MP4ESDescrTag},              // esds
    {MP4FileIODescrTag, MP4FileODescrTag},       // iods
    {MP4ExtDescrTagsStart, MP4ExtDescrTagsEnd},  // extension lists
    {MP4QosDescrTag, MP4QosDescrTag},            // QoS and its qualifiers
    {MP4SLConfigDescrTag, MP4SLConfigDescrTag},
    {MP4DecConfigDescrTag, MP4DecConfigDescrTag},
    {MP4ESIDIncDescrTag, MP4ESIDIncDescrTag},
    {MP4IPMPDescrTag, MP4IPMPDescrTag},
    {MP4RegistrationDescrTag, MP4RegistrationDescrTag},
    {MP4ContentIdDescrTag, MP4SupplContentIdDescrTag},
};

FILE* Sink() {
    static FILE* sink = std::fopen("/dev/null", "w");
    return sink;
}

void Finish(Cfile_mp4& file) {
    u8* data = nullptr;
    file.DisableMemoryBuffer(&data, nullptr);
    std::free(data);
}

void WriteBack(Catom_property& property) {
    Cfile_mp4 out;
    out.EnableMemoryBuffer();
    property.Write(&out, 0);
    Finish(out);
}

void ReadDescriptors(Cfile_mp4& file, u8 selector) {
    const Range& range = kRanges[selector % (sizeof kRanges / sizeof kRanges[0])];
    Catom_property_descriptor list(nullptr, range.first, range.last, true, true);
    list.Read(&file, 0);
    list.Dump(Sink(), 0, true, 0);
    WriteBack(list);
}

void ReadTable(Cfile_mp4& file, u8 selector) {
    MP4I32Property count("entryCount");
    count.Read(&file, 0);
    if (selector & 1) {
        SizeTableProperty table("entries", &count);
        table.AddProperty(new MP4I16Property("length"));
        table.AddProperty(new Catom_property_bytes("unit"));
        table.Read(&file, 0);
        table.Dump(Sink(), 0, true, 0);
        WriteBack(table);
    } else {
        Catom_property_table table("entries", &count);
        table.AddProperty(new MP4I32Property("sampleCount"));
        table.AddProperty(
            new Catom_property_bit("flag", static_cast<u8>(8 * (1 + (selector >> 2) % 8))));
        table.AddProperty(new Catom_property_string("name", (selector & 2) != 0));
        table.AddProperty(new Catom_property_float("rate"));
        table.Read(&file, 0);
        file.FlushReadBits();
        table.Dump(Sink(), 0, true, 0);
        WriteBack(table);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    u8 selector = data[0];
    Cfile_mp4 file;
    u8* copy = static_cast<u8*>(std::malloc(size));
    std::memcpy(copy, data + 1, size - 1);
    file.EnableMemoryBuffer(copy, size - 1);
    if (selector & 0x80)
        ReadTable(file, selector);
    else
        ReadDescriptors(file, selector);
    Finish(file);
    return 0;
}
