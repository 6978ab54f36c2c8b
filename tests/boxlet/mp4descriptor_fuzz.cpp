// Fuzz target: descriptor lists and property tables read from untrusted bytes, dumped and
// written again; what was written is read once more. The first byte picks what is read.
// Findings: what was written reads back as other properties (but where the end of the data
// cut a field, which the write completes), and a second write differs from the first (the
// first may put lengths in the four-byte form, complete a cut field or drop bytes no field
// holds; after that, writing changes nothing). Where the first reading did not take every
// field whole, the same holds for the second reading if that one did.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "descriptors.h"
#include "dump_diff.h"
#include "mp4descriptor.h"
#include "mp4file.h"
#include "mp4property.h"
#include "mp4test_util.h"
#include "qosqualifiers.h"

namespace {

using Octets = std::vector<u8>;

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

[[noreturn]] void Finding(const std::string& where, const char* what) {
    std::fprintf(stderr, "descriptor round trip: %s at %s\n", what, where.c_str());
    std::abort();
}

// Zeros after the data, longer than any field that the end of the data could cut.
constexpr size_t kRunOn = 64;

// What the selector reads: a descriptor list of one tag range, or a count and a table of
// fixed and variable columns.
struct Reading {
    explicit Reading(u8 selector) : count("entryCount") {
        if (!(selector & 0x80)) {
            const Range& range = kRanges[selector % (sizeof kRanges / sizeof kRanges[0])];
            property.reset(
                new Catom_property_descriptor(nullptr, range.first, range.last, true, true));
            return;
        }
        Catom_property_table* table;
        if (selector & 1) {
            table = new SizeTableProperty("entries", &count);
            table->AddProperty(new MP4I16Property("length"));
            table->AddProperty(new Catom_property_bytes("unit"));
        } else {
            table = new Catom_property_table("entries", &count);
            table->AddProperty(new MP4I32Property("sampleCount"));
            table->AddProperty(
                new Catom_property_bit("flag", static_cast<u8>(8 * (1 + (selector >> 2) % 8))));
            table->AddProperty(new Catom_property_string("name", (selector & 2) != 0));
            table->AddProperty(new Catom_property_float("rate"));
        }
        property.reset(table);
        isTable = true;
    }

    MP4I32Property count;
    std::unique_ptr<Catom_property> property;
    bool isTable = false;
};

FILE* Sink() {
    static FILE* sink = std::fopen("/dev/null", "w");
    return sink;
}

// Reads from the bytes as the selector says (a table after its count).
void Read(Reading* reading, const Octets& bytes) {
    ReadFrom(bytes, [reading](Cfile_mp4& file) {
        if (reading->isTable) reading->count.Read(&file, 0);
        reading->property->Read(&file, 0);
        file.FlushReadBits();
    });
}

// Written as it was read: a table with its count first.
Octets Write(Reading* reading) {
    return Written([reading](Cfile_mp4& file) {
        if (reading->isTable) reading->count.Write(&file, 0);
        reading->property->Write(&file, 0);
        file.PadWriteBits(0);
    });
}

std::string DumpOf(Reading* reading) {
    return Captured([reading](FILE* out) {
        if (reading->isTable) reading->count.Dump(out, 0, true, 0);
        reading->property->Dump(out, 0, true, 0);
    });
}

// Whether a descriptor of the list (at any depth) had fields beyond the bytes it could take:
// its length, its container's or the data's end (end: where the container ends). Such fields
// are not read, or read short; the write completes them. Sub-descriptors come after the
// fields and are read only while the length lasts, so such a descriptor has none; it writes
// more than it could take.
bool Cut(Catom_property_descriptor* list, u64 end) {
    for (u32 i = 0; i < list->GetCount(); i++) {
        MP4Descriptor* descriptor = list->GetDescriptor(i);
        u64 start = descriptor->GetStart();
        u64 own = std::min<u64>(start + descriptor->GetSize(), end);
        bool nested = false;
        for (u32 p = 0; p < descriptor->GetNumProperties(); p++) {
            Catom_property* property = descriptor->GetProperty(p);
            if (property->GetType() != Desc) continue;
            Catom_property_descriptor* inner = static_cast<Catom_property_descriptor*>(property);
            if (Cut(inner, own)) return true;
            nested = nested || inner->GetCount() > 0;
        }
        if (nested) continue;
        Cfile_mp4 file;
        u8* bytes = nullptr;
        u64 size = 0;
        descriptor->WriteToMemory(&file, &bytes, &size);
        std::free(bytes);
        // Tag and four length bytes.
        if (size > 5 + (own > start ? own - start : 0)) return true;
    }
    return false;
}

// Whether a descriptor of the list (at any depth) has a text field that was not read (the
// length ended before it): it holds no text, and is written as an empty one.
bool Unread(Catom_property_descriptor* list) {
    for (u32 i = 0; i < list->GetCount(); i++) {
        MP4Descriptor* descriptor = list->GetDescriptor(i);
        for (u32 p = 0; p < descriptor->GetNumProperties(); p++) {
            Catom_property* property = descriptor->GetProperty(p);
            if (property->IsImplicit()) continue;
            if (property->GetType() == Desc &&
                Unread(static_cast<Catom_property_descriptor*>(property)))
                return true;
            if (property->GetType() == String &&
                !static_cast<Catom_property_string*>(property)->GetValue())
                return true;
        }
    }
    return false;
}

// Whether a reading of the bytes took every field whole: it takes the same values once the
// data goes on (with zeros), and no descriptor had fields beyond the bytes it could take or
// a text it did not read. The write completes such a field, and what reads back differs.
bool Complete(u8 selector, const u8* data, size_t size, Reading* reading, const std::string& dump) {
    Octets longer(data, data + size);
    longer.resize(longer.size() + kRunOn, 0);
    Reading runOn(selector);
    Read(&runOn, longer);
    if (DumpOf(&runOn) != dump) return false;
    if (reading->isTable) return true;
    Catom_property_descriptor* list =
        static_cast<Catom_property_descriptor*>(reading->property.get());
    return !Cut(list, size) && !Unread(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    u8 selector = data[0];
    Reading first(selector);
    Read(&first, Octets(data + 1, data + size));
    std::string dump = DumpOf(&first);
    std::fputs(dump.c_str(), Sink());
    Octets written = Write(&first);
    bool complete = Complete(selector, data + 1, size - 1, &first, dump);

    Reading second(selector);
    Read(&second, written);
    std::string dumpAgain = DumpOf(&second);
    Octets writtenAgain = Write(&second);
    if (complete) {
        if (dumpAgain != dump)
            Finding(dumpdiff::FirstOtherLine(dump, dumpAgain, "read", "read again"),
                    "other properties read again");
        if (writtenAgain != written) Finding("the second write", "other bytes");
        return 0;
    }
    // A field cut short was written as it was held (a byte field comes back short, and what
    // follows it moves); once what was written is read whole, writing changes nothing.
    if (!Complete(selector, written.data(), written.size(), &second, dumpAgain)) return 0;
    Reading third(selector);
    Read(&third, writtenAgain);
    std::string dumpThird = DumpOf(&third);
    if (dumpThird != dumpAgain)
        Finding(dumpdiff::FirstOtherLine(dumpAgain, dumpThird, "read", "read again"),
                "other properties read the third time");
    if (Write(&third) != writtenAgain) Finding("the third write", "other bytes");
    return 0;
}
