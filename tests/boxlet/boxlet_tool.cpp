// Test tool: the read side of the MP4 library from the command line.
//   boxlet-tool info FILE                 the track summaries (MP4FileInfo)
//   boxlet-tool dump FILE                 the atom tree, tables included
//   boxlet-tool optimize IN [OUT]         moov first; without OUT, IN is replaced
//   boxlet-tool tags FILE                 one name=value line per metadata item (an item of
//                                         another code: its code in UTF-8, its value as
//                                         text where its data box says UTF-8 text, else its
//                                         length)
//   boxlet-tool set-tag FILE NAME VALUE   sets one item in place (cover: VALUE is a picture
//                                         file; a name not listed below is a free-form item);
//                                         a refused tag leaves the file as it was
//   boxlet-tool samples FILE TRACK        per sample of any track: id offset size start
//                                         duration sync
// Exit 0 on success, 1 when the library refused or failed, 2 on bad use; every refusal
// says why on stderr. A failed set-tag or optimize gives the system's cause (or the layout
// refused) naming the file, and leaves the file as it was and no partial output.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "atoms.h"
#include "filemp4.h"
#include "mp4.h"
#include "mp4track.h"
#include "tool_io.h"

namespace {

const char kUsage[] =
    "usage: boxlet-tool info FILE | dump FILE | optimize IN [OUT] | tags FILE |\n"
    "       set-tag FILE NAME VALUE | samples FILE TRACK\n";

struct TextTag {
    const char* name;
    const char* code;
    bool (Cfile_mp4::*set)(const char*);
};

const TextTag kTextTags[] = {
    {"name", "\xA9nam", &Cfile_mp4::SetMetadataName},
    {"writer", "\xA9wrt", &Cfile_mp4::SetMetadataWriter},
    {"album",
     "\xA9"
     "alb",
     &Cfile_mp4::SetMetadataAlbum},
    {"artist",
     "\xA9"
     "ART",
     &Cfile_mp4::SetMetadataArtist},
    {"tool", "\xA9too", &Cfile_mp4::SetMetadataTool},
    {"comment",
     "\xA9"
     "cmt",
     &Cfile_mp4::SetMetadataComment},
    {"year",
     "\xA9"
     "day",
     &Cfile_mp4::SetMetadataYear},
    {"grouping", "\xA9grp", &Cfile_mp4::SetMetadataGrouping},
    {"genre", "\xA9gen", &Cfile_mp4::SetMetadataGenre},
};

std::string Printable(const u8* bytes, u32 size) {
    std::string text(reinterpret_cast<const char*>(bytes), size);
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// Valid UTF-8 without control characters (but tab and line ends).
bool IsUtf8Text(const u8* bytes, u32 size) {
    for (u32 i = 0; i < size;) {
        u8 c = bytes[i];
        u32 more = c < 0x80             ? 0
                   : (c & 0xE0) == 0xC0 ? 1
                   : (c & 0xF0) == 0xE0 ? 2
                   : (c & 0xF8) == 0xF0 ? 3
                                        : 4;
        if (more == 4 || (more == 1 && c < 0xC2) || size - i <= more) return false;
        if (more == 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        if (c == 0x7F) return false;
        for (u32 k = 1; k <= more; k++) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += more + 1;
    }
    return true;
}

// The well-known type of an item's first "data" box (1: UTF-8 text, 21: an integer); -1 when
// it is not known (no data box, or an item the library keeps only as its bytes).
long DataType(Catom* item) {
    Catom* data = item->IsKeptAsRead() ? nullptr : item->FindChildAtom("data");
    return data ? static_cast<long>(data->GetFlags()) : -1;
}

// A key is UTF-8 already; a code's bytes above 0x7F are Latin-1 (0xA9 is the copyright sign).
std::string Utf8(const char* text) {
    const u8* bytes = reinterpret_cast<const u8*>(text);
    u32 size = static_cast<u32>(std::strlen(text));
    if (IsUtf8Text(bytes, size)) return text;
    std::string out;
    for (u32 i = 0; i < size; i++) {
        if (bytes[i] < 0x80) {
            out += static_cast<char>(bytes[i]);
        } else {
            out += static_cast<char>(0xC0 | (bytes[i] >> 6));
            out += static_cast<char>(0x80 | (bytes[i] & 0x3F));
        }
    }
    return out;
}

// Every refusal says why on stderr; answers false.
bool Refused(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool Refused(const char* format, ...) {
    std::fputs("boxlet-tool: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return false;
}

bool Readable(const char* path) {
    FILE* probe = std::fopen(path, "rb");
    if (probe) std::fclose(probe);
    return probe != nullptr;
}

// The library opens files quietly; the reason it could not is the system's.
int CannotRead(const char* path) {
    FILE* probe = std::fopen(path, "rb");
    int error = errno;
    if (probe) std::fclose(probe);
    Refused("cannot read %s: %s", path, probe ? "the library cannot open it" : strerror(error));
    return 1;
}

int Info(const char* path) {
    char* info = MP4FileInfo(path, nullptr, 0);
    if (!info) return CannotRead(path);
    std::fputs(info, stdout);
    MP4Free(info);
    return 0;
}

int Dump(const char* path) {
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path, nullptr, 0));
    if (!file) return CannotRead(path);
    file->SetVerbosity(MP4_DETAILS_TABLE);
    file->Dump(stdout, false);
    return 0;
}

// The file's list, where the library keeps it.
std::string ListPath(Cfile_mp4* file, const char* rest) {
    return file->MetadataPath() + rest;
}

int Tags(const char* path) {
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path, nullptr, 0));
    if (!file) return CannotRead(path);
    Catom* ilst = file->FindAtom(ListPath(file.get(), ".ilst").c_str());
    u32 count = ilst ? ilst->GetNumberOfChildAtoms() : 0;
    for (u32 i = 0; i < count; i++) {
        bool freeForm = !std::strcmp(ilst->GetChildAtom(i)->GetType(), "----");
        const char* name = nullptr;
        u8* value = nullptr;
        u32 size = 0;
        if (!file->GetMetadataByIndex(i, &name, &value, &size)) continue;
        // In a keyed list the name is the code that the item's key stands for, or the key.
        const char* code = freeForm ? "----" : name;
        std::string label = freeForm ? std::string("----:") + Utf8(name) : Utf8(code);
        std::string shown = Printable(value, size);
        bool known = freeForm;
        for (const TextTag& tag : kTextTags) {
            if (std::strcmp(code, tag.code)) continue;
            label = tag.name;
            known = true;
        }
        for (const char* other : {"trkn", "disk", "tmpo", "cpil", "gnre", "covr"})
            known = known || !std::strcmp(code, other);
        // An integer whose bytes happen to be text (the media kind 9 is a tab) is no text; an
        // implicit type (0) holds text in some items (a podcast's address).
        long type = DataType(ilst->GetChildAtom(i));
        if (!known && (type > 1 || !IsUtf8Text(value, size)))
            shown = std::to_string(size) + " bytes";
        u16 first = 0;
        u16 second = 0;
        char number[32];
        if (!std::strcmp(code, "trkn") || !std::strcmp(code, "disk")) {
            label = code[0] == 't' ? "track" : "disk";
            bool ok = code[0] == 't' ? file->GetMetadataTrack(&first, &second)
                                     : file->GetMetadataDisk(&first, &second);
            std::snprintf(number, sizeof(number), "%u/%u", first, second);
            shown = ok ? number : "";
        } else if (!std::strcmp(code, "tmpo")) {
            label = "tempo";
            file->GetMetadataTempo(&first);
            shown = std::to_string(first);
        } else if (!std::strcmp(code, "cpil")) {
            label = "compilation";
            u8 flag = 0;
            file->GetMetadataCompilation(&flag);
            shown = std::to_string(flag);
        } else if (!std::strcmp(code, "gnre")) {
            label = "genre";
            char* genre = nullptr;
            file->GetMetadataGenre(&genre);
            shown = genre ? genre : "";
            MP4Free(genre);
        } else if (!std::strcmp(code, "covr")) {
            label = "cover";
            shown = std::to_string(size) + " bytes";
        }
        std::printf("%s=%s\n", label.c_str(), shown.c_str());
        if (freeForm) MP4Free(const_cast<char*>(name));
        MP4Free(value);
    }
    return 0;
}

// Why the library refused a tag that it takes in other files: how the file keeps its list.
bool RefusedBy(Cfile_mp4* file, const char* path, const char* name, const char* value) {
    auto closed = [](Catom* atom) {
        return atom && (atom->IsKeptAsRead() || atom->IsUnknownType());
    };
    if (closed(file->FindAtom("moov.udta")) || closed(file->FindAtom(ListPath(file, "").c_str())) ||
        closed(file->FindAtom(ListPath(file, ".hdlr").c_str())) ||
        closed(file->FindAtom(ListPath(file, ".ilst").c_str())))
        return Refused(
            "set-tag: %s holds its metadata in boxes this library keeps only as they "
            "were read; nothing was changed",
            path);
    const char* handler = file->FindAtom(ListPath(file, ".hdlr").c_str())
                              ? file->GetStringProperty(ListPath(file, ".hdlr.handlerType").c_str())
                              : "mdir";
    if (handler && !std::strcmp(handler, "mdta")) {
        return Refused(
            "set-tag: %s keeps its tags keyed by name (handler \"mdta\"), where %s "
            "has no key or the keys cannot be read; nothing was changed",
            path, name);
    }
    if (!handler || std::strcmp(handler, "mdir"))
        return Refused(
            "set-tag: the metadata box of %s has the handler \"%s\", not an item "
            "list; nothing was changed",
            path, handler ? handler : "");
    return Refused("set-tag: the library refused %s=%s", name, value);
}

// Sets one item; the reason on stderr when it is refused.
bool SetTag(Cfile_mp4* file, const char* path, const char* name, const char* value) {
    for (const TextTag& tag : kTextTags) {
        if (std::strcmp(name, tag.name)) continue;
        if ((file->*tag.set)(value)) return true;
        if (!std::strcmp(name, "year") && std::strlen(value) != 4)
            return Refused("set-tag: a year has exactly 4 characters: %s", value);
        return RefusedBy(file, path, name, value);
    }
    unsigned first = 0;
    unsigned second = 0;
    if (!std::strcmp(name, "track") || !std::strcmp(name, "disk")) {
        if (std::sscanf(value, "%u/%u", &first, &second) != 2 || first > 0xFFFF || second > 0xFFFF)
            return Refused("set-tag: %s takes NUMBER/TOTAL up to 65535: %s", name, value);
        bool ok = name[0] == 't' ? file->SetMetadataTrack(first, second)
                                 : file->SetMetadataDisk(first, second);
        return ok || RefusedBy(file, path, name, value);
    }
    bool ok = false;
    if (!std::strcmp(name, "tempo")) {
        ok = file->SetMetadataTempo(std::atoi(value) & 0xFFFF);
    } else if (!std::strcmp(name, "compilation")) {
        ok = file->SetMetadataCompilation(static_cast<u8>(std::atoi(value)));
    } else if (!std::strcmp(name, "cover")) {
        std::ifstream in(value, std::ios::binary);
        if (!in) return Refused("set-tag: cannot read the picture %s: %s", value, strerror(errno));
        std::vector<u8> picture((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        ok = file->SetMetadataCoverArt(picture.data(), static_cast<u32>(picture.size()));
    } else {
        ok = file->SetMetadataFreeForm(name, reinterpret_cast<const u8*>(value),
                                       static_cast<u32>(std::strlen(value)));
    }
    return ok || RefusedBy(file, path, name, value);
}

// Why the library failed on a file: the system's cause, else the layout it refused.
std::string Cause(const Cfile_mp4& file) {
    if (file.GetSystemError()) return strerror(file.GetSystemError());
    return file.GetRefusal() ? file.GetRefusal() : "the library cannot read it";
}

int SetTagInFile(const char* path, const char* name, const char* value) {
    // Tried on the tree first: a refused tag leaves the file as it was (Modify starts writing).
    {
        Cfile_mp4 tried(0);
        if (!tried.Read(path, nullptr)) {
            vexa::tool::Refuse("boxlet-tool", path, Cause(tried));
            return 1;
        }
        // Modify would give a file without one a movie box of nothing but the tag.
        if (!tried.FindAtom("moov")) {
            vexa::tool::Refuse("boxlet-tool", path, "no movie box; the file is as it was");
            return 1;
        }
        if (!SetTag(&tried, path, name, value)) return 1;
    }
    Cfile_mp4 file(0);
    if (!file.Modify(path, nullptr)) {
        vexa::tool::Refuse(
            "boxlet-tool", path,
            file.GetSystemError() ? Cause(file) : Cause(file) + "; the file is as it was");
        return 1;
    }
    // A tag refused now is not written: the file object undoes what Modify began.
    if (!SetTag(&file, path, name, value)) return 1;
    file.Close();
    if (!file.HasIOError()) return 0;
    std::string cause = file.GetSystemError() ? Cause(file) : strerror(EIO);
    vexa::tool::Refuse("boxlet-tool", path,
                       cause + (file.IsRestored() ? "; the file is as it was"
                                                  : "; the file could not be put back as it was"));
    return 1;
}

int Optimize(const char* path, const char* newPath) {
    if (!Readable(path)) return CannotRead(path);
    Cfile_mp4 file(0);
    if (!newPath) {
        // In place: through a temporary file beside it, renamed over it only when whole.
        if (file.Optimize(path, nullptr, nullptr)) return 0;
        // Without a tree the input could not be opened.
        vexa::tool::Refuse(
            "boxlet-tool", path,
            file.GetRootAtom() ? Cause(file) + "; the file is as it was" : Cause(file));
        return 1;
    }
    // The output appears whole or not at all: written beside it and renamed into place.
    vexa::tool::Output out("boxlet-tool", newPath);
    if (!out.Open()) return 1;
    if (file.Optimize(path, nullptr, out.TempPath())) return out.Commit() ? 0 : 1;
    if (!file.GetRootAtom())
        vexa::tool::Refuse("boxlet-tool", path, Cause(file));
    else if (file.GetRefusal())
        vexa::tool::Refuse("boxlet-tool", path, Cause(file) + "; nothing was written");
    else
        out.Fail(Cause(file));
    return 1;
}

int Samples(const char* path, const char* trackText) {
    char* end = nullptr;
    unsigned long id = std::strtoul(trackText, &end, 10);
    if (!*trackText || *end || id == 0 || id > 0xFFFF) {
        Refused("samples: %s is no track id (1 to 65535)", trackText);
        return 2;
    }
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path, nullptr, 0));
    if (!file) return CannotRead(path);
    MP4Track* track = file->GetTrack(static_cast<MP4TrackId>(id));
    if (!track) {
        Refused("samples: %s has no track %lu", path, id);
        return 1;
    }
    // Every track the movie box lists, whatever its kind, from its own tables.
    u32 count = track->GetReadableSampleCount();
    std::vector<u32> sizes(count);
    std::unique_ptr<bool[]> syncs(new bool[count ? count : 1]);
    std::vector<u64> starts(count), durations(count), offsets(count);
    track->GetSampleTables(count, sizes.data(), syncs.get(), starts.data(), durations.data(),
                           offsets.data(), nullptr);
    for (u32 i = 0; i < count; i++)
        std::printf("%u %" PRIu64 " %u %" PRIu64 " %" PRIu64 " %d\n", i + 1, offsets[i], sizes[i],
                    starts[i], durations[i], syncs[i] ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && vexa::tool::IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "info" && argc == 3) return Info(argv[2]);
    if (command == "dump" && argc == 3) return Dump(argv[2]);
    if (command == "tags" && argc == 3) return Tags(argv[2]);
    if (command == "optimize" && (argc == 3 || argc == 4))
        return Optimize(argv[2], argc == 4 ? argv[3] : nullptr);
    if (command == "set-tag" && argc == 5) return SetTagInFile(argv[2], argv[3], argv[4]);
    if (command == "samples" && argc == 4) return Samples(argv[2], argv[3]);
    std::fputs(kUsage, stderr);
    return 2;
}
