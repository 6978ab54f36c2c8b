// Fuzz target: a whole file read into the atom tree, dumped with its tables, and every box but
// the media data written back; then the written file read and written again. Findings:
// - a box that does not give back its source bytes. Allowed: what the writer fixes in headers
//   (a size that runs to the end or past its container), the counts it
//   repairs (table entries that the bytes cannot hold, the entries of a list of boxes), and
//   top-level padding and reserve boxes, written as zeros. A box with a field whose form the
//   writer may change (descriptors, fixed-point numbers, texts, bit fields), or whose fields
//   run past its end, counts as it writes alone;
// - a box that, written and read again, is another box (fields, children, kept bytes), but
//   for one that the writer wrote longer than it was read (fields that ran past the end, or
//   descriptor lengths, written whole);
// - a second write that differs from the first, but for a box with such an atom that came
//   back as another (a byte field cut at the end comes back short, and what follows moves).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "atoms.h"
#include "mp4.h"
#include "dump_diff.h"
#include "fuzz_memfile.h"
#include "mp4file.h"
#include "mp4test_util.h"
#include "mp4track.h"

namespace {

using Octets = std::vector<u8>;

// The files of an input, as memory file slots.
enum FileSlot { kSource, kRewrite };

using fuzzfile::Be;
using fuzzfile::FdPath;
using fuzzfile::MemoryFile;

[[noreturn]] void Finding(const std::string& where, const char* what) {
    std::fprintf(stderr, "write-back of the tree: %s at %s\n", what, where.c_str());
    std::abort();
}

void PutBe(u8* p, u64 v, u64 bytes) {
    for (u64 i = 0; i < bytes; i++) p[i] = static_cast<u8>(v >> (8 * (bytes - 1 - i)));
}

bool IsType(Catom* atom, const char* type) {
    return ATOMID(atom->GetType()) == ATOMID(type);
}

std::string Where(const std::string& up, u32 index, Catom* atom) {
    return up + "/" + std::to_string(index) + ":" + atom->GetType();
}

// Where every atom was read from: writing an atom moves it (and its subtree) to where it was
// written.
struct Place {
    Catom* atom;
    u64 start, end;
};

void SavePlaces(Catom* atom, std::vector<Place>* places) {
    places->push_back({atom, atom->GetStart(), atom->GetEnd()});
    for (u32 i = 0; i < atom->GetNumberOfChildAtoms(); i++)
        SavePlaces(atom->GetChildAtom(i), places);
}

void RestorePlaces(const std::vector<Place>& places) {
    for (const Place& place : places) {
        place.atom->SetStart(place.start);
        place.atom->SetEnd(place.end);
    }
}

// Source header bytes: 16 for the 64-bit size form, 16 more for a "uuid".
u64 HeaderBytes(Catom* atom, const u8* data) {
    return (Be(data + atom->GetStart(), 4) == 1 ? 16 : 8) + (IsType(atom, "uuid") ? 16 : 0);
}

// The bytes of a field that is written as it was read, by its kind: integers (not bit
// fields) and byte strings, and tables of them; -1 for a field whose form the writer may
// change.
long long FieldBytes(Catom_property* property, u32 index) {
    if (property->IsImplicit()) return 0;
    switch (property->GetType()) {
        case I8:
        case I16:
        case I24:
        case I32:
            return property->GetType() / 8;
        case I64:
            return dynamic_cast<Catom_property_bit*>(property) ? -1 : 8;
        case Bytes:
            return static_cast<Catom_property_bytes*>(property)->GetValueSize(index);
        case Table: {
            Catom_property_table* table = static_cast<Catom_property_table*>(property);
            long long bytes = 0;
            for (u32 entry = 0; entry < table->GetCount(); entry++) {
                for (u32 column = 0; column < table->GetNumProperties(); column++) {
                    long long one = FieldBytes(table->GetProperty(column), entry);
                    if (one < 0) return -1;
                    bytes += one;
                }
            }
            return bytes;
        }
        default:
            return -1;
    }
}

// An atom's fields as they lie in its payload, each with its place after the header; false
// when it has a field whose form may change.
struct Field {
    Catom_property* property;
    u64 offset, bytes;
};

bool PlainFields(Catom* atom, std::vector<Field>* fields) {
    u64 offset = 0;
    for (u32 i = 0; i < atom->GetNumberOfProperties(); i++) {
        long long bytes = FieldBytes(atom->GetProperty(i), 0);
        if (bytes < 0) return false;
        fields->push_back({atom->GetProperty(i), offset, static_cast<u64>(bytes)});
        offset += static_cast<u64>(bytes);
    }
    return true;
}

// Whether fields and children fill the atom's payload with nothing between or after them.
// An "mp4a" entry looks for its "esds" behind what is no box, and what it passes over is not
// kept: one that does not fill its payload counts as it writes.
bool Tiles(Catom* atom, u64 fieldsEnd) {
    u64 at = fieldsEnd;
    for (u32 i = 0; i < atom->GetNumberOfChildAtoms(); i++) {
        if (atom->GetChildAtom(i)->GetStart() != at) return false;
        at = atom->GetChildAtom(i)->GetEnd();
    }
    return at == atom->GetEnd();
}

// The expected bytes of one top-level box, with where each atom's bytes stand (for a
// finding; deeper atoms come later) and the atoms that came out longer than they were read.
struct Expectation {
    Octets bytes;
    struct Span {
        std::string where;
        size_t begin, end;
    };
    std::vector<Span> spans;
    std::vector<Catom*> grown;
    bool cut = false;  // a grown atom that is another atom once read: a field ran past its end
};

// Whether the atom and each atom below it are written longer than they were read (the
// writer keeps the header's form): fields that ran past the end, or descriptor lengths,
// written whole.
void NoteGrowth(Cfile_mp4* file, const std::vector<Place>& places, Catom* atom, const u8* data,
                Expectation* e) {
    u64 size = 0;
    file->WriteToScratch(atom, atom->GetEnd() - atom->GetStart(), &size);
    RestorePlaces(places);
    u64 read = atom->GetEnd() - atom->GetStart();
    if (!atom->IsKeptAsRead() && size > read) e->grown.push_back(atom);
    for (u32 i = 0; i < atom->GetNumberOfChildAtoms(); i++)
        NoteGrowth(file, places, atom->GetChildAtom(i), data, e);
}

// The bytes an atom read from the source writes: its source bytes with the size of what is
// written in the header's form (32 bits, or size 1 and 64 bits; a box kept as read, the size
// of its extent), the repaired counts, and each child as it writes. Atoms stand
// where they were read.
void Expect(Cfile_mp4* file, const std::vector<Place>& places, Catom* atom, const u8* data,
            const std::string& where, Expectation* e) {
    Octets& out = e->bytes;
    u64 start = atom->GetStart();
    u64 end = atom->GetEnd();
    size_t at = out.size();
    size_t span = e->spans.size();
    e->spans.push_back({where, at, at});
    struct Close {
        Expectation* e;
        size_t span;
        ~Close() { e->spans[span].end = e->bytes.size(); }
    } close{e, span};
    if (atom->IsKeptAsRead()) {
        out.insert(out.end(), data + start, data + end);
        bool wide = end - start >= 16 && Be(data + start, 4) == 1;
        PutBe(out.data() + at + (wide ? 8 : 0), end - start, wide ? 8 : 4);
        return;
    }
    u64 header = HeaderBytes(atom, data);
    std::vector<Field> fields;
    bool plain = PlainFields(atom, &fields);
    u64 fieldsEnd =
        start + header + (fields.empty() ? 0 : fields.back().offset + fields.back().bytes);
    u64 firstChild = atom->GetNumberOfChildAtoms() ? atom->GetChildAtom(0)->GetStart() : end;
    if (!plain || fieldsEnd > firstChild || (IsType(atom, "mp4a") && !Tiles(atom, fieldsEnd))) {
        u64 size = 0;
        const u8* written = file->WriteToScratch(atom, end - start, &size);
        if (written) out.insert(out.end(), written, written + size);
        RestorePlaces(places);
        NoteGrowth(file, places, atom, data, e);
        return;
    }
    bool wide = Be(data + start, 4) == 1;
    out.resize(at + (wide ? 16 : 8));
    if (wide) PutBe(out.data() + at, 1, 4);
    std::memcpy(out.data() + at + 4, atom->GetType(), 4);
    if (IsType(atom, "uuid"))
        out.insert(out.end(), atom->GetExtendedType(), atom->GetExtendedType() + 16);
    size_t payload = out.size();
    u64 from = start + header;
    for (u32 i = 0; i < atom->GetNumberOfChildAtoms(); i++) {
        Catom* child = atom->GetChildAtom(i);
        out.insert(out.end(), data + from, data + child->GetStart());
        Expect(file, places, child, data, Where(where, i, child), e);
        from = child->GetEnd();
    }
    out.insert(out.end(), data + from, data + end);
    PutBe(out.data() + at + (wide ? 8 : 0), out.size() - at, wide ? 8 : 4);
    // Repaired counts: a table's entries, and the entries of the lists of boxes.
    auto setCount = [&](Catom_property* count, u64 value) {
        for (const Field& field : fields) {
            if (field.property == count)
                PutBe(out.data() + payload + field.offset, value, field.bytes);
        }
    };
    for (const Field& field : fields) {
        if (field.property->GetType() != Table) continue;
        Catom_property_integer* count =
            static_cast<Catom_property_table*>(field.property)->GetCountProperty();
        setCount(count, count->GetValue());
    }
    if (IsType(atom, "stsd") || IsType(atom, "dref")) {
        for (const Field& field : fields) {
            if (!std::strcmp(field.property->GetName(), "entryCount"))
                setCount(field.property, atom->GetNumberOfChildAtoms());
        }
    }
}

// Top-level media data is written by the file layer, never as an atom (media data nested
// deeper is copied with its parent): here its payload is copied behind a 32-bit header.
// Top-level padding is written as zeros of its size, the reserve box as the file's reserve
// (none for a file read).
bool IsTopLevelPadding(Catom* atom) {
    return IsType(atom, "free") || IsType(atom, "skip") || IsType(atom, "immo");
}

void ExpectTopLevel(Cfile_mp4* file, const std::vector<Place>& places, Catom* atom, const u8* data,
                    const std::string& where, Expectation* e) {
    bool mdat = IsType(atom, "mdat");
    if (!mdat && !IsTopLevelPadding(atom)) return Expect(file, places, atom, data, where, e);
    u64 from = atom->GetStart() + HeaderBytes(atom, data);
    e->bytes.assign(8, 0);
    std::memcpy(e->bytes.data() + 4, atom->GetType(), 4);
    if (mdat)
        e->bytes.insert(e->bytes.end(), data + from, data + atom->GetEnd());
    else if (!IsType(atom, "immo"))
        e->bytes.resize(8 + atom->GetEnd() - from);
    PutBe(e->bytes.data(), e->bytes.size(), 4);
    e->spans.push_back({where, 0, e->bytes.size()});
}

// The first byte where a written box differs from the expected one, as the deepest atom
// whose expected bytes hold it, with the bytes there. A box of another length differs in
// the size fields around the change first.
std::string Difference(const Expectation& e, const Octets& written) {
    const Octets& expected = e.bytes;
    size_t n = std::min(expected.size(), written.size());
    // Sizes differ wherever anything inside differs: the first other byte that is no size.
    auto isSize = [&](size_t at) {
        for (const Expectation::Span& span : e.spans) {
            if (at >= span.begin && at < span.begin + 4) return true;
            bool wide = span.begin + 16 <= expected.size() && Be(&expected[span.begin], 4) == 1;
            if (wide && at >= span.begin + 8 && at < span.begin + 16) return true;
        }
        return false;
    };
    size_t first = 0;
    while (first < n && (expected[first] == written[first] || isSize(first))) first++;
    std::string where = e.spans.empty() ? std::string("?") : e.spans[0].where;
    size_t begin = 0;
    for (const Expectation::Span& span : e.spans) {
        if (first >= span.begin && first < span.end) {
            where = span.where;
            begin = span.begin;
        }
    }
    std::string text = where + " byte " + std::to_string(first - begin) + " (expected ";
    char hex[4];
    for (const Octets* bytes : {&expected, &written}) {
        for (size_t i = first; i < first + 8 && i < bytes->size(); i++) {
            std::snprintf(hex, sizeof(hex), "%02x", (*bytes)[i]);
            text += hex;
        }
        text += bytes == &expected ? ", written " : ")";
    }
    return text + ", " + std::to_string(expected.size()) + " bytes expected, " +
           std::to_string(written.size()) + " written";
}

// Every top-level box written back, as the tree writes it (the media data as its source
// header and payload, as the file layer writes it). Before each write the atoms stand where
// they were read.
std::vector<Octets> WriteTree(Cfile_mp4* file, const std::vector<Place>& places, const u8* data) {
    std::vector<Octets> boxes;
    Catom* root = file->GetRootAtom();
    for (u32 i = 0; i < root->GetNumberOfChildAtoms(); i++) {
        Catom* atom = root->GetChildAtom(i);
        RestorePlaces(places);
        if (IsType(atom, "mdat")) {
            Expectation e;
            ExpectTopLevel(file, places, atom, data, "", &e);
            boxes.push_back(std::move(e.bytes));
            continue;
        }
        u64 size = 0;
        const u8* written = file->WriteToScratch(atom, atom->GetEnd() - atom->GetStart(), &size);
        if (!written) Finding(Where("", i, atom), "no bytes written");
        boxes.emplace_back(written, written + size);
    }
    RestorePlaces(places);
    return boxes;
}

std::string DumpOf(Catom* atom) {
    // Indents of 0 and 1 are both one blank: from 1 on, each level is one more.
    return Captured([atom](FILE* out) { atom->Dump(out, 1, true); });
}

// An atom's own dump: its type, fields and kept bytes, without its children (taken out for
// the dump and put back).
std::string OwnDump(Catom* atom) {
    std::vector<Catom*> children;
    while (atom->GetNumberOfChildAtoms() > 0) {
        children.push_back(atom->GetChildAtom(0));
        atom->DeleteChildAtom(children.back());
    }
    std::string dump = DumpOf(atom);
    for (u32 i = 0; i < children.size(); i++) atom->InsertChildAtom(children[i], i);
    return dump;
}

// The tree that wrote a box against the tree read from what it wrote: the same atoms, fields
// and kept bytes, but an atom that was written longer than it was read may come back as
// another (a field that ran past the end, written whole); then the box is cut.
void CompareTrees(Catom* written, Catom* read, Expectation* e, const std::string& where) {
    std::string a = DumpOf(written);
    std::string b = DumpOf(read);
    if (a == b) return;
    if (std::find(e->grown.begin(), e->grown.end(), written) != e->grown.end()) {
        e->cut = true;
        return;
    }
    std::string ownA = OwnDump(written);
    std::string ownB = OwnDump(read);
    if (ownA != ownB)
        Finding(where + " " + dumpdiff::FirstOtherLine(ownA, ownB, "written", "read again"),
                "another box once read");
    if (written->GetNumberOfChildAtoms() != read->GetNumberOfChildAtoms())
        Finding(where, "other children once read");
    for (u32 i = 0; i < written->GetNumberOfChildAtoms(); i++) {
        Catom* child = written->GetChildAtom(i);
        CompareTrees(child, read->GetChildAtom(i), e, Where(where, i, child));
    }
}

// The track read side over whatever tables the file holds: sizes, times, offsets, sync
// flags and rendering offsets of the first samples, and the bit-rate walks.
void ReadTrackTables(Cfile_mp4* file) {
    for (u32 t = 0; t < file->m_pTracks.Size(); t++) {
        MP4Track* track = file->m_pTracks[t];
        u32 samples = track->GetNumberOfSamples();
        if (samples > 64) samples = 64;
        for (MP4SampleId id = 1; id <= samples + 1; id++) {
            u64 start = 0, duration = 0;
            track->GetSampleSize(id);
            track->GetSampleTimes(id, &start, &duration);
            track->GetSampleFileOffset(id);
            track->IsSyncSample(id);
            track->GetSampleRenderingOffset(id);
            track->GetChunkSize(id);
            track->GetChunkTime(id);
        }
        track->GetSampleIdFromTime(1000, true);
        track->GetMaxSampleSize();
        track->GetAvgBitrate();
        if (track->GetNumberOfSamples() <= 4096) track->GetMaxBitrate();
        track->GetEditTotalDuration(0);
        track->GetSampleIdFromEditTime(0, nullptr, nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int in = MemoryFile(kSource, data, size);
    if (in < 0) return 0;
    std::unique_ptr<Cfile_mp4> file(
        Cfile_mp4::Read(FdPath(in).c_str(), nullptr, MP4_DETAILS_TABLE));
    if (!file) return 0;
    static FILE* sink = std::fopen("/dev/null", "w");
    file->GetRootAtom()->Dump(sink, 0, true);
    ReadTrackTables(file.get());
    Catom* root = file->GetRootAtom();
    std::vector<Place> places;
    SavePlaces(root, &places);
    std::vector<Octets> boxes = WriteTree(file.get(), places, data);
    std::vector<Expectation> expected(boxes.size());
    Octets whole;
    for (u32 i = 0; i < root->GetNumberOfChildAtoms(); i++) {
        Catom* atom = root->GetChildAtom(i);
        ExpectTopLevel(file.get(), places, atom, data, Where("", i, atom), &expected[i]);
        if (expected[i].bytes != boxes[i])
            Finding(Difference(expected[i], boxes[i]), "other bytes than read");
        whole.insert(whole.end(), boxes[i].begin(), boxes[i].end());
    }

    // The written file read again, then written again.
    int out = MemoryFile(kRewrite, whole.data(), whole.size());
    if (out < 0) return 0;
    std::unique_ptr<Cfile_mp4> again(
        Cfile_mp4::Read(FdPath(out).c_str(), nullptr, MP4_DETAILS_TABLE));
    if (!again) Finding("the top level", "a written file that cannot be read");
    Catom* rootAgain = again->GetRootAtom();
    if (rootAgain->GetNumberOfChildAtoms() != root->GetNumberOfChildAtoms())
        Finding("the top level", "another number of boxes once read");
    // Top-level padding and reserve boxes: what they held is not written.
    for (u32 i = 0; i < root->GetNumberOfChildAtoms(); i++) {
        if (IsTopLevelPadding(root->GetChildAtom(i))) continue;
        CompareTrees(root->GetChildAtom(i), rootAgain->GetChildAtom(i), &expected[i],
                     Where("", i, root->GetChildAtom(i)));
    }
    std::vector<Place> placesAgain;
    SavePlaces(rootAgain, &placesAgain);
    std::vector<Octets> boxesAgain = WriteTree(again.get(), placesAgain, whole.data());
    for (u32 i = 0; i < root->GetNumberOfChildAtoms(); i++) {
        if (!expected[i].cut && boxesAgain[i] != boxes[i])
            Finding(Where("", i, rootAgain->GetChildAtom(i)),
                    "other bytes written the second time");
    }
    return 0;
}
