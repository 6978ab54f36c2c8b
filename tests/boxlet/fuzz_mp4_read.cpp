// Fuzz target: a whole file through the read side: the tree read, the track summaries,
// every track's sample tables, the metadata items, Load with every sample read out,
// Optimize into a second file, and on a copy Modify with tags set and the file finished.
// Every file that Optimize or Modify accepts is held against its source: a box dropped or
// changed, a tag lost or not where readers find it, or a sample that moved wrongly, is a
// finding. Each file is read once for all of that (a read costs far more than the checks).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "atoms.h"
#include "filemp4.h"
#include "fuzz_memfile.h"
#include "mp4.h"
#include "mp4track.h"

namespace {

// The files of an input, as memory file slots.
enum FileSlot { kSource, kRewrite, kCopy };

using fuzzfile::Be;
using fuzzfile::FdPath;
using fuzzfile::MemoryFile;

// --- the rewrite held against its source, by a box reader of its own ---

using Bytes = std::vector<u8>;

const char* g_writer = "Optimize";

[[noreturn]] void Finding(const std::string& where, const char* what) {
    std::fprintf(stderr, "%s changed the file: %s at %s\n", g_writer, what, where.c_str());
    std::abort();
}

// Where a finding stands: a chain of parts made into text only for a finding (the text of
// every box compared cost more than the comparing).
struct Place {
    const Place* up;
    const char* text;  // a part as it stands
    long index;        // or a box in a list: "/index", then ":type" where there is one
    const std::string* type;
    std::string Text() const {
        std::string whole = up ? up->Text() : std::string();
        if (text) whole += text;
        if (index >= 0) whole += "/" + std::to_string(index);
        if (type) whole += ":" + *type;
        return whole;
    }
};

Place Root(const char* text) {
    return {nullptr, text, -1, nullptr};
}
Place Part(const Place& up, const char* text) {
    return {&up, text, -1, nullptr};
}
Place Box(const Place& up, size_t index, const std::string* type) {
    return {&up, nullptr, static_cast<long>(index), type};
}

[[noreturn]] void Finding(const Place& where, const char* what) {
    Finding(where.Text(), what);
}

struct Piece {
    std::string type;  // empty: bytes that are no box (a tail the library keeps as it is)
    const u8* payload;
    size_t size;
    const u8* box;  // the whole box, header included
    size_t total;
};

// A box list as the library reads it: a size of 0 runs to the end, a box longer than its
// container is cut there, and a header that does not fit ends the list. The header's own
// form (32 or 64 bits, 0, cut) is not compared; a uuid's extended type is.
std::vector<Piece> Split(const u8* p, size_t n) {
    std::vector<Piece> pieces;
    pieces.reserve(16);  // one allocation for most lists
    size_t at = 0;
    while (at < n) {
        size_t left = n - at;
        u64 size = left >= 8 ? Be(p + at, 4) : 0;
        size_t header = 8;
        bool usable = left >= 8;
        if (usable && size == 1) {
            usable = left >= 16;
            if (usable) size = Be(p + at + 8, 8);
            header = 16;
        }
        std::string type = usable ? std::string(reinterpret_cast<const char*>(p + at + 4), 4) : "";
        if (usable && type == "uuid") usable = left >= header + 16;
        if (usable && size == 0) size = left;
        usable = usable && size >= header + (type == "uuid" ? 16 : 0);
        if (!usable) {
            pieces.push_back({"", p + at, left, p + at, left});
            break;
        }
        if (size > left) size = left;
        pieces.push_back({type, p + at + header, static_cast<size_t>(size) - header, p + at,
                          static_cast<size_t>(size)});
        at += static_cast<size_t>(size);
    }
    return pieces;
}

bool IsPathContainer(const std::string& type) {
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

// The boxes that Optimize changes compared without the values it changes: the chunk offsets
// and the movie header's modification time.
void ComparePiece(const Piece& a, const Piece& b, const Place& where);

void CompareLists(const u8* a, size_t na, const u8* b, size_t nb, const Place& where) {
    std::vector<Piece> x = Split(a, na);
    std::vector<Piece> y = Split(b, nb);
    for (size_t i = 0; i < x.size() || i < y.size(); i++) {
        if (i >= x.size()) Finding(Box(where, i, nullptr), "a box added");
        Place at = Box(where, i, &x[i].type);
        if (i >= y.size()) Finding(at, "a box dropped");
        if (x[i].type != y[i].type) Finding(at, "another box in its place");
        ComparePiece(x[i], y[i], at);
    }
}

bool SameBytes(const Piece& a, const Piece& b);

void ComparePiece(const Piece& a, const Piece& b, const Place& where) {
    if (IsPathContainer(a.type)) {
        CompareLists(a.payload, a.size, b.payload, b.size, where);
        return;
    }
    if (a.type != "stco" && a.type != "co64" && a.type != "mvhd") {
        if (!SameBytes(a, b)) Finding(where, "other bytes");
        return;
    }
    Bytes x(a.payload, a.payload + a.size);
    Bytes y(b.payload, b.payload + b.size);
    if ((a.type == "stco" || a.type == "co64") && x.size() >= 8 && y.size() >= 8) {
        // Version, flags and count stay; the offsets are the new ones.
        if (x.size() != y.size()) Finding(where, "a chunk table of another size");
        x.resize(8);
        y.resize(8);
    } else if (a.type == "mvhd" && x.size() >= 4) {
        size_t width = x[0] == 1 ? 8 : 4;
        for (Bytes* v : {&x, &y}) {
            for (size_t i = 4 + width; i < 4 + 2 * width && i < v->size(); i++) (*v)[i] = 0;
        }
    }
    if (x != y) Finding(where, "other bytes");
}

struct SampleTable {
    u32 count = 0;
    std::vector<u32> sizes;
    std::unique_ptr<bool[]> syncs;
    std::vector<u64> starts, durations, offsets, renderingOffsets;
};

std::vector<SampleTable> Samples(Cfile_mp4* file) {
    std::vector<SampleTable> tracks;
    for (u32 i = 0; i < file->GetNumberOfTracks(); i++) {
        MP4Track* track = file->GetTrack(file->FindTrackId(static_cast<u16>(i)));
        SampleTable t;
        t.count = track ? track->GetReadableSampleCount() : 0;
        t.sizes.resize(t.count);
        t.syncs.reset(new bool[t.count + 1]);
        t.starts.resize(t.count);
        t.durations.resize(t.count);
        t.offsets.resize(t.count);
        t.renderingOffsets.resize(t.count);
        if (track)
            track->GetSampleTables(t.count, t.sizes.data(), t.syncs.get(), t.starts.data(),
                                   t.durations.data(), t.offsets.data(), t.renderingOffsets.data());
        tracks.push_back(std::move(t));
    }
    return tracks;
}

Bytes Contents(int fd) {
    Bytes bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        Finding("the rewritten file", "a file that cannot be read back");
    return bytes;
}

// One reader for the whole run: each one holds a 6 MiB sample-assembly block, which under
// AddressSanitizer costs more to make and free than everything else done with an input.
CFileMP4& Reader() {
    static CFileMP4* reader = new CFileMP4();
    return *reader;
}

// Every reading path on one read of the file (tables of every track, whatever its kind, as
// boxlet-tool lists them; summaries; metadata), then (load: for the source) Load with the
// samples read out; a rewritten file's samples are held against the source's one by one.
// The tables, for the checks.
std::vector<SampleTable> ReadEverything(const std::string& path, bool load) {
    std::vector<SampleTable> tables;
    // Load reads the file object that every other look-up here takes too.
    CFileMP4& reader = Reader();
    std::unique_ptr<Cfile_mp4> own;
    Cfile_mp4* file = nullptr;
    if (load) {
        file = reader.Load(path.c_str(), nullptr) ? reader.m_pFile : nullptr;
    } else {
        own.reset(Cfile_mp4::Read(path.c_str(), nullptr, 0));
        file = own.get();
    }
    if (!file) return tables;
    tables = Samples(file);
    MP4Free(MP4Info(file, 0));
    // The list of the user data's meta box, or of the movie box's own where there is none.
    bool movieMeta = !file->FindAtom("moov.udta.meta") && file->FindAtom("moov.meta");
    Catom* ilst = file->FindAtom(movieMeta ? "moov.meta.ilst" : "moov.udta.meta.ilst");
    for (u32 i = 0; i < 64; i++) {
        const char* name = nullptr;
        u8* value = nullptr;
        u32 size = 0;
        if (!file->GetMetadataByIndex(i, &name, &value, &size)) break;
        if (ilst && ATOMID(ilst->GetChildAtom(i)->GetType()) == ATOMID("----"))
            MP4Free(const_cast<char*>(name));
        MP4Free(value);
    }
    char* genre = nullptr;
    file->GetMetadataGenre(&genre);
    MP4Free(genre);
    char* text = nullptr;
    file->GetMetadataName(&text);
    MP4Free(text);
    u16 track = 0, total = 0;
    file->GetMetadataTrack(&track, &total);
    if (!load) return tables;
    static std::vector<u8> buffer(1 << 16);
    for (int n = 0; n < 4096; n++) {
        u64 start, duration, offset;
        bool sync;
        int v = reader.GetNextVideoSample(buffer.data(), static_cast<int>(buffer.size()), &start,
                                          &duration, &offset, &sync);
        int a = reader.GetNextAudioSample(buffer.data(), static_cast<int>(buffer.size()), &start);
        if (v == 0 && a == 0) break;
        if (v < 0) reader.SetReadSampleRange(n, -1);
    }
    reader.GetVideoSampleInfo(0, nullptr, nullptr, nullptr, nullptr, nullptr);
    reader.Close(nullptr);
    return tables;
}

// A top-level box that the library skips on reading, so that no rewrite carries it: a code it
// does not model whose type is not letters and digits.
bool IsSkippedOnReading(const std::string& type) {
    std::unique_ptr<Catom> atom(Catom::create(type[0] ? type.c_str() : "?"));
    return atom->IsUnknownType() && !Catom::IsReasonableType(type.c_str());
}

using Ranges = std::vector<std::pair<size_t, size_t>>;

void CheckSamples(const uint8_t* data, size_t size, const std::vector<SampleTable>& before,
                  const std::vector<SampleTable>& after, const Bytes& result,
                  const Ranges* inPlace = nullptr);

// No box of a written file claims more bytes than its container holds (a reader would take
// what follows for its contents): the top level, and the containers the library writes
// inside the movie box.
void CheckSizes(const u8* p, size_t n, const Place& where, int depth) {
    static const char* const kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                              "dinf", "udta", "mvex", "meta", "ilst"};
    for (size_t at = 0, index = 0; n - at >= 8; index++) {
        u64 size = Be(p + at, 4);
        size_t header = 8;
        if (size == 1) {
            if (n - at < 16) break;
            size = Be(p + at + 8, 8);
            header = 16;
        }
        std::string type(reinterpret_cast<const char*>(p + at + 4), 4);
        Place box = Box(where, index, &type);
        if (size == 0 && depth == 0) size = n - at;
        if (size > n - at) Finding(box, "a box larger than its container");
        if (size < header) break;
        const u8* payload = p + at + header;
        size_t length = static_cast<size_t>(size) - header;
        for (const char* container : kContainers) {
            if (type != container || depth >= 8) continue;
            // A full meta box has version and flags before its children; QuickTime's has not,
            // and starts with its handler (as the library tells them; the flags may be set).
            bool quickTime = length >= 8 && !std::memcmp(payload + 4, "hdlr", 4);
            size_t skip = type == "meta" && length >= 4 && !quickTime ? 4 : 0;
            CheckSizes(payload + skip, length - skip, box, depth + 1);
        }
        at += static_cast<size_t>(size);
    }
}

void CheckRewrite(const uint8_t* data, size_t size, const std::vector<SampleTable>& before,
                  const std::vector<SampleTable>& after, int out) {
    Bytes result = Contents(out);
    CheckSizes(result.data(), result.size(), Root(""), 0);
    // The source's ftyp, its movie box and every udta, in this order, then every other box
    // but padding and media data, in file order and with its bytes, then the media data.
    std::vector<Piece> source = Split(data, size);
    std::vector<Piece> expected;
    for (const char* type : {"ftyp", "moov"}) {
        for (const Piece& piece : source) {
            if (piece.type != type) continue;
            expected.push_back(piece);
            break;
        }
    }
    for (const Piece& piece : source) {
        if (piece.type == "udta") expected.push_back(piece);
    }
    size_t placed = expected.size();
    bool firstFtyp = true;
    for (const Piece& piece : source) {
        const std::string& type = piece.type;
        if (type == "ftyp" && firstFtyp) {
            firstFtyp = false;
            continue;
        }
        if (type.empty() || IsSkippedOnReading(type) || type == "moov" || type == "udta" ||
            type == "mdat" || type == "free" || type == "skip" || type == "wide")
            continue;
        expected.push_back(piece);
    }
    std::vector<Piece> written = Split(result.data(), result.size());
    if (written.size() != expected.size() + 1 || written.back().type != "mdat")
        Finding("the top level", "another layout");
    Place top = Root(nullptr);
    for (size_t i = 0; i < expected.size(); i++) {
        Place at = Box(top, i, &expected[i].type);
        if (written[i].type != expected[i].type) Finding(at, "another box in its place");
        if (i < placed) {
            ComparePiece(expected[i], written[i], at);
        } else if (expected[i].size != written[i].size ||
                   std::memcmp(expected[i].payload, written[i].payload, expected[i].size)) {
            // Optimize changes nothing in the boxes it only carries over.
            Finding(at, "other bytes");
        }
    }

    CheckSamples(data, size, before, after, result);
}

// The same samples, each with its bytes (those that lie in a chunk of the source). A file
// changed in place (inPlace: the boxes that kept their place) keeps every offset, and the
// bytes of every sample in those boxes.
void CheckSamples(const uint8_t* data, size_t size, const std::vector<SampleTable>& before,
                  const std::vector<SampleTable>& after, const Bytes& result,
                  const Ranges* inPlace) {
    if (before.size() != after.size()) Finding("the tracks", "another number of tracks");
    for (size_t t = 0; t < before.size(); t++) {
        const SampleTable& x = before[t];
        const SampleTable& y = after[t];
        // With one fixed size, how many samples are read depends on the file's length; a
        // sample with data in the source must be there, others may come or go.
        for (u32 i = 0; i < x.count; i++) {
            // Made only for a finding: most files have many samples.
            auto at = [&] {
                return "track " + std::to_string(t) + " sample " + std::to_string(i + 1);
            };
            if (i >= y.count) {
                if (x.offsets[i] != 0) Finding(at(), "a sample dropped");
                continue;
            }
            if (x.sizes[i] != y.sizes[i] || x.syncs[i] != y.syncs[i] ||
                x.starts[i] != y.starts[i] || x.durations[i] != y.durations[i] ||
                x.renderingOffsets[i] != y.renderingOffsets[i])
                Finding(at(), "another size, time or flag");
            if (inPlace) {
                if (x.offsets[i] != y.offsets[i]) Finding(at(), "a sample moved");
                for (const auto& range : *inPlace) {
                    if (x.offsets[i] < range.first || x.offsets[i] > range.second ||
                        x.sizes[i] > range.second - x.offsets[i])
                        continue;
                    if (std::memcmp(data + x.offsets[i], result.data() + x.offsets[i], x.sizes[i]))
                        Finding(at(), "other sample bytes");
                }
                continue;
            }
            if (x.offsets[i] == 0) continue;
            bool inSource = x.offsets[i] <= size && x.sizes[i] <= size - x.offsets[i];
            bool inResult =
                y.offsets[i] <= result.size() && y.sizes[i] <= result.size() - y.offsets[i];
            if (inSource != inResult) Finding(at(), "a sample moved in or out of the file");
            if (inSource &&
                std::memcmp(data + x.offsets[i], result.data() + y.offsets[i], x.sizes[i]))
                Finding(at(), "other sample bytes");
        }
    }
}

// --- tags set on a modified copy, held against the source ---

// The tags set, as boxlet-tool set-tag sets them, and which of them the library took.
struct TagSet {
    const char* code;  // "----" for the free-form item "fuzz"
    Bytes value;
    bool taken = false;
};

std::vector<TagSet> SetTags(Cfile_mp4* file, const uint8_t* data, size_t size) {
    static const u8 kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<TagSet> tags = {
        {"\xA9nam", {'f', 'u', 'z', 'z'}},
        {"trkn", {0, 0, 0, 3, 0, 12, 0, 0}},
        {"----", Bytes(data, data + (size < 16 ? size : 16))},
        {"covr", Bytes(kPng, kPng + 8)},
    };
    tags[0].taken = file->SetMetadataName("fuzz");
    tags[1].taken = file->SetMetadataTrack(3, 12);
    tags[2].taken = file->SetMetadataFreeForm("fuzz", tags[2].value.data(),
                                              static_cast<u32>(tags[2].value.size()));
    tags[3].taken = file->SetMetadataCoverArt(kPng, sizeof(kPng));
    return tags;
}

// Names match as the library's look-ups match them: four exact bytes ("MOOV" is not "moov").
bool SameName(const std::string& type, const char* name) {
    return type.size() == 4 && std::strlen(name) == 4 && !std::memcmp(type.data(), name, 4);
}

int FirstNamed(const std::vector<Piece>& list, const char* name) {
    for (size_t i = 0; i < list.size(); i++) {
        if (SameName(list[i].type, name)) return static_cast<int>(i);
    }
    return -1;
}

bool SameBytes(const Piece& a, const Piece& b) {
    return a.size == b.size && !std::memcmp(a.payload, b.payload, a.size);
}

// A box the tags made in a list: the last child, before the bytes after the last child (kept
// at the end); taken out of the list. None when the list has no box more than the source's.
const Piece* TakeMade(std::vector<Piece>* after, const std::vector<Piece>& before,
                      const char* name) {
    if (after->size() != before.size() + 1) return nullptr;
    size_t at = before.size() - (!before.empty() && before.back().type.empty() ? 1 : 0);
    static Piece made;
    made = (*after)[at];
    if (!SameName(made.type, name)) return nullptr;
    after->erase(after->begin() + static_cast<long>(at));
    return &made;
}

// The value of an item's first "data" box (after its type and locale); false without one.
bool ItemValue(const Piece& item, Bytes* value) {
    for (const Piece& child : Split(item.payload, item.size)) {
        if (child.type != "data") continue;
        if (child.size < 8) return false;
        value->assign(child.payload + 8, child.payload + child.size);
        return true;
    }
    return false;
}

// Keyed lists: the keys box's names, 1-based (a key of another namespace names nothing);
// false when it cannot be read.
bool KeyNames(const Piece& keys, std::vector<std::string>* names) {
    if (keys.size < 8) return false;
    size_t at = 8;
    while (at < keys.size) {
        u64 length = keys.size - at >= 8 ? Be(keys.payload + at, 4) : 0;
        if (length < 8 || length > keys.size - at) return false;
        bool mdta = !std::memcmp(keys.payload + at + 4, "mdta", 4);
        names->push_back(mdta ? std::string(reinterpret_cast<const char*>(keys.payload) + at + 8,
                                            static_cast<size_t>(length) - 8)
                              : std::string("\0", 1));
        at += static_cast<size_t>(length);
    }
    return names->size() == Be(keys.payload + 4, 4);
}

// The keys that readers of a keyed list take for a tag set here.
bool KeyStandsFor(const std::string& key, const TagSet& tag) {
    if (!std::strcmp(tag.code, "----")) return key == "fuzz";
    const char* name = !std::strcmp(tag.code, "\xA9nam") ? "title"
                       : !std::strcmp(tag.code, "covr")  ? "artwork"
                                                         : nullptr;
    return name && (key == name || key == std::string("com.apple.quicktime.") + name);
}

bool ItemStandsFor(const Piece& item, const TagSet& tag, const std::vector<std::string>* keys) {
    if (keys) {
        u64 index = item.total >= 8 ? Be(item.box + 4, 4) : 0;
        return index >= 1 && index <= keys->size() && KeyStandsFor((*keys)[index - 1], tag);
    }
    if (!SameName(item.type, tag.code)) return false;
    if (std::strcmp(tag.code, "----")) return true;
    for (const Piece& child : Split(item.payload, item.size)) {
        if (child.type == "name")
            return child.size == 8 && !std::memcmp(child.payload + 4, "fuzz", 4);
    }
    return false;
}

// The item list: every item of the source that no tag taken stands for keeps its bytes and
// order; each tag taken is in an item that readers find, holding the value set.
void CompareItems(const Piece* source, const Piece& result, const std::vector<TagSet>& tags,
                  const std::vector<std::string>* keys, const Place& where) {
    std::vector<Piece> before =
        source ? Split(source->payload, source->size) : std::vector<Piece>();
    std::vector<Piece> after = Split(result.payload, result.size);
    size_t next = 0;
    for (const Piece& item : before) {
        bool set = false;
        for (const TagSet& tag : tags) set = set || (tag.taken && ItemStandsFor(item, tag, keys));
        if (set) continue;
        while (next < after.size() &&
               !(after[next].type == item.type && SameBytes(after[next], item)))
            next++;
        if (next == after.size())
            Finding(where.Text() + ":" + item.type, "an item lost or changed");
        next++;
    }
    for (const TagSet& tag : tags) {
        int found = -1;
        for (size_t i = 0; found < 0 && i < after.size(); i++) {
            if (ItemStandsFor(after[i], tag, keys)) found = static_cast<int>(i);
        }
        Bytes value;
        if (tag.taken && (found < 0 || !ItemValue(after[found], &value) || value != tag.value))
            Finding(where.Text() + ":" + tag.code, "a tag set where no reader finds it");
    }
}

// A meta box without version and flags (QuickTime's form): its handler comes first.
size_t MetaHeader(const Piece& meta) {
    return meta.size >= 8 && !std::memcmp(meta.payload + 4, "hdlr", 4) ? 0 : 4;
}

// The meta box: its form, its handler and everything but the item list (and the keys of a
// keyed list, which may only grow) as they were; a missing handler or item list made.
void CompareMeta(const Piece* source, const Piece& result, const std::vector<TagSet>& tags,
                 const Place& where) {
    size_t header = source ? MetaHeader(*source) : 4;
    if (source && source->size < header) {
        // Too short for its own header: no list the library reads, so nothing to change and
        // no tag in it.
        if (!SameBytes(*source, result)) Finding(where, "another meta header");
        for (const TagSet& tag : tags) {
            if (tag.taken) Finding(where, "a tag set where no reader finds it");
        }
        return;
    }
    if (result.size < header || MetaHeader(result) != header ||
        (source && (source->size < header || std::memcmp(source->payload, result.payload, header))))
        Finding(where, "another meta header");
    std::vector<Piece> before =
        source ? Split(source->payload + header, source->size - header) : std::vector<Piece>();
    std::vector<Piece> after = Split(result.payload + header, result.size - header);
    int hdlr = FirstNamed(before, "hdlr");
    bool keyed =
        hdlr >= 0 && before[hdlr].size >= 12 && !std::memcmp(before[hdlr].payload + 8, "mdta", 4);
    if (hdlr < 0 && !after.empty() && after[0].type == "hdlr") {
        // Made for a list without one: it names the item list.
        if (after[0].size < 12 || std::memcmp(after[0].payload + 8, "mdir", 4))
            Finding(Part(where, ":hdlr"), "a handler that names no item list");
        after.erase(after.begin());
    }
    std::vector<std::string> keys;
    int keysBox = FirstNamed(after, "keys");
    if (keyed && (keysBox < 0 || !KeyNames(after[keysBox], &keys))) keyed = false;
    int ilst = FirstNamed(before, "ilst");
    const Piece* made = ilst < 0 ? TakeMade(&after, before, "ilst") : nullptr;
    if (made)
        CompareItems(nullptr, *made, tags, keyed ? &keys : nullptr, Part(where, "/ilst made"));
    if (after.size() != before.size()) Finding(where, "another number of boxes");
    for (size_t i = 0; i < after.size(); i++) {
        Place at = Box(where, i, &after[i].type);
        if (after[i].type != before[i].type) {
            Finding(at, "another box in its place");
        } else if (static_cast<int>(i) == ilst) {
            CompareItems(&before[i], after[i], tags, keyed ? &keys : nullptr, at);
        } else if (keyed && static_cast<int>(i) == keysBox && before[i].size >= 8) {
            // Keys are only added: version and flags, then the old keys, as they were.
            if (after[i].size < before[i].size ||
                std::memcmp(after[i].payload, before[i].payload, 4) ||
                std::memcmp(after[i].payload + 8, before[i].payload + 8, before[i].size - 8))
                Finding(at, "keys changed");
        } else if (!SameBytes(after[i], before[i])) {
            Finding(at, "other bytes");
        }
    }
}

// A QuickTime text item of the movie's user data (a code with the copyright sign: texts, each
// a 16-bit size, a 16-bit language and the text) takes the name that was set, as one text in
// the language of its first; false when the item stays as it was.
bool NamedText(const Piece& item, const std::vector<TagSet>& tags, Bytes* pExpected) {
    if (item.type != "\xA9nam" || !tags[0].taken || Be(item.box, 4) == 1 || item.size == 0)
        return false;
    for (size_t at = 0; at < item.size;) {
        if (item.size - at < 4 || Be(item.payload + at, 2) > item.size - at - 4) return false;
        at += 4 + Be(item.payload + at, 2);
    }
    const Bytes& name = tags[0].value;
    *pExpected = {0, static_cast<u8>(name.size()), item.payload[2], item.payload[3]};
    pExpected->insert(pExpected->end(), name.begin(), name.end());
    return true;
}

// holdsList: the user data holds the file's item list (the others only text items).
void CompareUdta(const Piece* source, const Piece& result, const std::vector<TagSet>& tags,
                 const Place& where, bool holdsList = true) {
    std::vector<Piece> before =
        source ? Split(source->payload, source->size) : std::vector<Piece>();
    std::vector<Piece> after = Split(result.payload, result.size);
    // Text items are told apart only in a user data of exactly that name.
    bool texts = result.type == "udta";
    int meta = holdsList ? FirstNamed(before, "meta") : -1;
    const Piece* made = holdsList && meta < 0 ? TakeMade(&after, before, "meta") : nullptr;
    if (made) CompareMeta(nullptr, *made, tags, Part(where, "/meta made"));
    if (after.size() != before.size()) Finding(where, "another number of boxes");
    for (size_t i = 0; i < after.size(); i++) {
        Place at = Box(where, i, &after[i].type);
        if (after[i].type != before[i].type) {
            Finding(at, "another box in its place");
        } else if (static_cast<int>(i) == meta) {
            CompareMeta(&before[i], after[i], tags, at);
        } else if (Bytes text; texts && NamedText(before[i], tags, &text)) {
            if (after[i].size != text.size() ||
                std::memcmp(after[i].payload, text.data(), text.size()))
                Finding(at, "a text item that does not hold the name set");
        } else if (!SameBytes(after[i], before[i])) {
            Finding(at, "other bytes");
        }
    }
}

// A box's bytes with what closing a modified file recomputes masked: the fixed sample size
// of an empty "stsz", the buffer size and bit rates of every "esds" decoder configuration.
Bytes Masked(const Piece& piece) {
    Bytes bytes(piece.payload, piece.payload + piece.size);
    if (piece.type == "stsz" && bytes.size() >= 12 && Be(&bytes[8], 4) == 0)
        std::memset(&bytes[4], 0, 4);
    if (piece.type != "stsd") return bytes;
    // An "esds": version and flags, then descriptors; a decoder configuration (tag 4) holds
    // object type and stream type, then the 11 bytes recomputed.
    for (size_t at = 4; at + 4 <= bytes.size(); at++) {
        if (std::memcmp(&bytes[at], "esds", 4)) continue;
        for (size_t d = at + 8; d + 1 < bytes.size(); d++) {
            if (bytes[d] != 4) continue;
            size_t body = d + 1;
            while (body < bytes.size() && body < d + 4 && (bytes[body] & 0x80)) body++;
            body++;
            if (body + 13 <= bytes.size()) std::memset(&bytes[body + 2], 0, 11);
        }
    }
    return bytes;
}

void CompareModified(const Piece& a, const Piece& b, const std::vector<TagSet>& tags,
                     const Place& where, bool isMoov);

void CompareModifiedLists(const Piece& a, const Piece& b, const std::vector<TagSet>& tags,
                          const Place& where, bool isMoov) {
    std::vector<Piece> x = Split(a.payload, a.size);
    std::vector<Piece> y = Split(b.payload, b.size);
    // Closing drops a track's 64-bit chunk table when it has a 32-bit one too.
    if (a.type == "stbl" && FirstNamed(x, "stco") >= 0 && y.size() + 1 == x.size()) {
        for (size_t i = x.size(); i > 0; i--) {
            if (x[i - 1].type != "co64") continue;
            x.erase(x.begin() + static_cast<long>(i - 1));
            break;
        }
    }
    // The list is the user data's meta box, or where the user data has none, the movie
    // box's own (the user data then stays as it was).
    int udta = isMoov ? FirstNamed(x, "udta") : -1;
    int movieMeta =
        isMoov && (udta < 0 || FirstNamed(Split(x[udta].payload, x[udta].size), "meta") < 0)
            ? FirstNamed(x, "meta")
            : -1;
    if (movieMeta >= 0) udta = -1;
    const Piece* made = isMoov && udta < 0 && movieMeta < 0 ? TakeMade(&y, x, "udta") : nullptr;
    if (made) CompareUdta(nullptr, *made, tags, Part(where, "/udta made"));
    if (x.size() != y.size()) Finding(where, "another number of boxes");
    for (size_t i = 0; i < x.size(); i++) {
        Place at = Box(where, i, &x[i].type);
        if (x[i].type != y[i].type) Finding(at, "another box in its place");
        if (static_cast<int>(i) == udta)
            CompareUdta(&x[i], y[i], tags, at);
        else if (isMoov && x[i].type == "udta")
            CompareUdta(&x[i], y[i], tags, at, false);
        else if (static_cast<int>(i) == movieMeta)
            CompareMeta(&x[i], y[i], tags, at);
        else
            CompareModified(x[i], y[i], tags, at, false);
    }
}

void CompareModified(const Piece& a, const Piece& b, const std::vector<TagSet>& tags,
                     const Place& where, bool isMoov) {
    if (isMoov || IsPathContainer(a.type) || a.type == "edts")
        return CompareModifiedLists(a, b, tags, where, isMoov);
    if (a.type != "stsz" && a.type != "stsd" && a.type != "mvhd") {
        if (!SameBytes(a, b)) Finding(where, "other bytes");
        return;
    }
    Bytes x = Masked(a);
    Bytes y = Masked(b);
    if (a.type == "mvhd" && x.size() >= 4) {
        size_t width = x[0] == 1 ? 8 : 4;
        for (Bytes* v : {&x, &y}) {
            for (size_t i = 4 + width; i < 4 + 2 * width && i < v->size(); i++) (*v)[i] = 0;
        }
    }
    if (x != y) Finding(where, "other bytes");
}

// Modify writes in place: every box but the movie box and padding stays where it was with
// its bytes; the movie box, written at the end, is the source's with the tags taken and what
// closing recomputes; the samples are the same.
void CheckTagged(const uint8_t* data, size_t size, const std::vector<SampleTable>& before,
                 const std::vector<SampleTable>& after, int fd, const std::vector<TagSet>& tags) {
    g_writer = "Modify with tags";
    Bytes result = Contents(fd);
    CheckSizes(result.data(), result.size(), Root(""), 0);
    const Piece* moov = nullptr;
    std::vector<Piece> source = Split(data, size);
    Ranges inPlace;
    // The source as the boxes that keep their place must stand in the result.
    Bytes kept(data, data + size);
    for (const Piece& piece : source) {
        if (!moov && piece.type == "moov") moov = &piece;
        if (piece.type.empty() || piece.type == "moov" || piece.type == "free" ||
            piece.type == "skip" || IsSkippedOnReading(piece.type))
            continue;
        size_t at = static_cast<size_t>(piece.box - data);
        Place top = Root(nullptr);
        Place where = Box(top, at, &piece.type);
        if (at + piece.total > result.size()) Finding(where, "a box moved or cut");
        // The last box, when its size runs to the end (0) or past it, gets the size it has:
        // what is written after it stays out of it.
        Bytes box(piece.box, piece.box + piece.total);
        bool wide = Be(piece.box, 4) == 1;
        u64 field = wide ? Be(piece.box + 8, 8) : Be(piece.box, 4);
        if (field == 0 || field > piece.total) {
            for (int i = 0; i < (wide ? 8 : 4); i++)
                box[(wide ? 8 : 0) + i] =
                    static_cast<u8>(static_cast<u64>(piece.total) >> (8 * ((wide ? 7 : 3) - i)));
        }
        if (std::memcmp(result.data() + at, box.data(), box.size()))
            Finding(where, "a box moved or changed");
        std::memcpy(kept.data() + at, box.data(), box.size());
        inPlace.push_back({at, at + piece.total});
    }
    std::vector<Piece> written = Split(result.data(), result.size());
    const Piece* newMoov = nullptr;
    for (const Piece& piece : written) {
        if (piece.type == "moov") newMoov = &piece;
    }
    if (moov && newMoov) {
        CompareModified(*moov, *newMoov, tags, Root("/moov"), true);
    } else if (newMoov) {
        // A file without one gets a new movie box; the tags are in its user data.
        std::vector<Piece> children = Split(newMoov->payload, newMoov->size);
        int udta = FirstNamed(children, "udta");
        if (udta >= 0) CompareUdta(nullptr, children[udta], tags, Root("/moov made/udta"));
        for (const TagSet& tag : tags) {
            if (tag.taken && udta < 0) Finding("/moov made", "a tag set where no reader finds it");
        }
    } else if (moov) {
        Finding("the top level", "the movie box lost");
    }
    CheckSamples(kept.data(), size, before, after, result, &inPlace);
    g_writer = "Optimize";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int in = MemoryFile(kSource, data, size);
    if (in < 0) return 0;
    std::vector<SampleTable> before = ReadEverything(FdPath(in), true);
    int out = MemoryFile(kRewrite, nullptr, 0);
    if (out >= 0 && Cfile_mp4::OptimizeEx(FdPath(in).c_str(), nullptr, FdPath(out).c_str(), 0))
        CheckRewrite(data, size, before, ReadEverything(FdPath(out), false), out);
    // Tags set on a copy, in place, as boxlet-tool set-tag sets them.
    int copy = MemoryFile(kCopy, data, size);
    Cfile_mp4* file = copy >= 0 ? Cfile_mp4::Modify(FdPath(copy).c_str(), nullptr, 0) : nullptr;
    if (file) {
        std::vector<TagSet> tags = SetTags(file, data, size);
        file->Close();
        delete file;
        CheckTagged(data, size, before, ReadEverything(FdPath(copy), false), copy, tags);
    }
    return 0;
}
