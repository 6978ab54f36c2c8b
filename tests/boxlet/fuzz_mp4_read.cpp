// Fuzz target: a whole file through the read side: the tree read, the track summaries,
// every track's sample tables, the metadata items, Load with every sample read out,
// Optimize into a second file, and Modify with a tag set and the file finished. Every file
// that Optimize accepts is held against its source: a box dropped or changed, or a sample
// that moved wrongly, is a finding.
#include <sys/mman.h>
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
#include "mp4.h"
#include "mp4track.h"

namespace {

int MemoryFile(const uint8_t* data, size_t size) {
    int fd = memfd_create("boxlet-read-fuzz", 0);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return fd;
}

std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// --- the rewrite held against its source, by a box reader of its own ---

using Bytes = std::vector<u8>;

[[noreturn]] void Finding(const std::string& where, const char* what) {
    std::fprintf(stderr, "Optimize changed the file: %s at %s\n", what, where.c_str());
    std::abort();
}

u64 Be(const u8* p, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

struct Piece {
    std::string type;  // empty: bytes that are no box (a tail the library keeps as it is)
    const u8* payload;
    size_t size;
};

// A box list as the library reads it: a size of 0 runs to the end, a box longer than its
// container is cut there, and a header that does not fit ends the list. The header's own
// form (32 or 64 bits, 0, cut) is not compared; a uuid's extended type is.
std::vector<Piece> Split(const u8* p, size_t n) {
    std::vector<Piece> pieces;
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
            pieces.push_back({"", p + at, left});
            break;
        }
        if (size > left) size = left;
        pieces.push_back({type, p + at + header, static_cast<size_t>(size) - header});
        at += static_cast<size_t>(size);
    }
    return pieces;
}

bool IsPathContainer(const std::string& type) {
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

// The boxes that Optimize changes compared without the values it changes: the chunk offsets
// and the movie header's modification time.
void ComparePiece(const Piece& a, const Piece& b, const std::string& where);

void CompareLists(const u8* a, size_t na, const u8* b, size_t nb, const std::string& where) {
    std::vector<Piece> x = Split(a, na);
    std::vector<Piece> y = Split(b, nb);
    for (size_t i = 0; i < x.size() || i < y.size(); i++) {
        std::string at = where + "/" + std::to_string(i);
        if (i >= x.size()) Finding(at, "a box added");
        if (i >= y.size()) Finding(at + ":" + x[i].type, "a box dropped");
        if (x[i].type != y[i].type) Finding(at + ":" + x[i].type, "another box in its place");
        ComparePiece(x[i], y[i], at + ":" + x[i].type);
    }
}

void ComparePiece(const Piece& a, const Piece& b, const std::string& where) {
    if (IsPathContainer(a.type)) {
        CompareLists(a.payload, a.size, b.payload, b.size, where);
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

std::vector<SampleTable> Samples(const std::string& path) {
    std::vector<SampleTable> tracks;
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    for (u32 i = 0; file && i < file->GetNumberOfTracks(); i++) {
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

void ReadEverything(const std::string& path) {
    // Every track's tables, whatever its kind, as boxlet-tool lists them.
    Samples(path);
    char* info = MP4FileInfo(path.c_str(), nullptr, 0);
    MP4Free(info);
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
    if (file) {
        for (u32 i = 0; i < 64; i++) {
            const char* name = nullptr;
            u8* value = nullptr;
            u32 size = 0;
            Catom* ilst = file->FindAtom("moov.udta.meta.ilst");
            if (!file->GetMetadataByIndex(i, &name, &value, &size)) break;
            if (ilst && ATOMID(ilst->GetChildAtom(i)->GetType()) == ATOMID("----"))
                MP4Free(const_cast<char*>(name));
            MP4Free(value);
        }
        char* genre = nullptr;
        file->GetMetadataGenre(&genre);
        MP4Free(genre);
        u16 track = 0, total = 0;
        file->GetMetadataTrack(&track, &total);
    }
    CFileMP4 reader;
    if (reader.Load(path.c_str(), nullptr)) {
        std::vector<u8> buffer(1 << 16);
        for (int n = 0; n < 4096; n++) {
            u64 start, duration, offset;
            bool sync;
            int v = reader.GetNextVideoSample(buffer.data(), static_cast<int>(buffer.size()),
                                              &start, &duration, &offset, &sync);
            int a =
                reader.GetNextAudioSample(buffer.data(), static_cast<int>(buffer.size()), &start);
            if (v == 0 && a == 0) break;
            if (v < 0) reader.SetReadSampleRange(n, -1);
        }
        reader.GetVideoSampleInfo(0, nullptr, nullptr, nullptr, nullptr, nullptr);
        reader.Close(nullptr);
    }
}

// A top-level box that the library skips on reading, so that no rewrite carries it: a code it
// does not model whose type is not letters and digits.
bool IsSkippedOnReading(const std::string& type) {
    std::unique_ptr<Catom> atom(Catom::create(type[0] ? type.c_str() : "?"));
    return atom->IsUnknownType() && !Catom::IsReasonableType(type.c_str());
}

void CheckRewrite(const uint8_t* data, size_t size, int in, int out) {
    Bytes result = Contents(out);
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
    for (size_t i = 0; i < expected.size(); i++) {
        std::string at = "/" + std::to_string(i) + ":" + expected[i].type;
        if (written[i].type != expected[i].type) Finding(at, "another box in its place");
        if (i < placed) {
            ComparePiece(expected[i], written[i], at);
        } else if (expected[i].size != written[i].size ||
                   std::memcmp(expected[i].payload, written[i].payload, expected[i].size)) {
            // Optimize changes nothing in the boxes it only carries over.
            Finding(at, "other bytes");
        }
    }

    // The same samples, each with its bytes (those that lie in a chunk of the source).
    std::vector<SampleTable> before = Samples(FdPath(in));
    std::vector<SampleTable> after = Samples(FdPath(out));
    if (before.size() != after.size()) Finding("the tracks", "another number of tracks");
    for (size_t t = 0; t < before.size(); t++) {
        const SampleTable& x = before[t];
        const SampleTable& y = after[t];
        std::string track = "track " + std::to_string(t);
        // With one fixed size, how many samples are read depends on the file's length; a
        // sample with data in the source must be there, others may come or go.
        for (u32 i = 0; i < x.count; i++) {
            std::string at = track + " sample " + std::to_string(i + 1);
            if (i >= y.count) {
                if (x.offsets[i] != 0) Finding(at, "a sample dropped");
                continue;
            }
            if (x.sizes[i] != y.sizes[i] || x.syncs[i] != y.syncs[i] ||
                x.starts[i] != y.starts[i] || x.durations[i] != y.durations[i] ||
                x.renderingOffsets[i] != y.renderingOffsets[i])
                Finding(at, "another size, time or flag");
            if (x.offsets[i] == 0) continue;
            bool inSource = x.offsets[i] <= size && x.sizes[i] <= size - x.offsets[i];
            bool inResult =
                y.offsets[i] <= result.size() && y.sizes[i] <= result.size() - y.offsets[i];
            if (inSource != inResult) Finding(at, "a sample moved in or out of the file");
            if (inSource &&
                std::memcmp(data + x.offsets[i], result.data() + y.offsets[i], x.sizes[i]))
                Finding(at, "other sample bytes");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int in = MemoryFile(data, size);
    if (in < 0) return 0;
    ReadEverything(FdPath(in));
    int out = memfd_create("boxlet-read-fuzz-out", 0);
    if (out >= 0) {
        if (Cfile_mp4::OptimizeEx(FdPath(in).c_str(), nullptr, FdPath(out).c_str(), 0)) {
            CheckRewrite(data, size, in, out);
            ReadEverything(FdPath(out));
        }
        close(out);
    }
    Cfile_mp4* file = Cfile_mp4::Modify(FdPath(in).c_str(), nullptr, 0);
    if (file) {
        file->SetMetadataName("fuzz");
        file->SetMetadataFreeForm("fuzz", data, size < 16 ? static_cast<u32>(size) : 16);
        file->Close();
        delete file;
        ReadEverything(FdPath(in));
    }
    close(in);
    return 0;
}
