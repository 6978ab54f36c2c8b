// Test tool: the read side of the MP4 library from the command line.
//   boxlet-tool info FILE                 the track summaries (MP4FileInfo)
//   boxlet-tool dump FILE                 the atom tree, tables included
//   boxlet-tool optimize IN [OUT]         moov first; without OUT (or with OUT naming IN's
//                                         path, through symlinks too), the file IN names is
//                                         replaced; OUT another name of IN (a hard link) is
//                                         refused as the same file
//   boxlet-tool tags FILE                 one name=value line per metadata item (an item of
//                                         another code: its code in UTF-8, its value as
//                                         text where its data box says UTF-8 text, else its
//                                         length); then the QuickTime text items of the
//                                         movie's user data ("©nam=X"), then the items and
//                                         text items of each track's user data, behind
//                                         "trackN:" (N the track id)
//   boxlet-tool set-tag FILE NAME VALUE   sets one item in place (cover: VALUE is a picture
//                                         file; a name not listed below is a free-form item);
//                                         a refused or failed tag leaves the file as it was,
//                                         a failed close after the new version is whole
//                                         leaves that version
//   boxlet-tool samples FILE TRACK        per sample of any track: id offset size start
//                                         duration sync
// Exit 0 on success, 1 when the library refused or failed, 2 on bad use; every refusal
// says why on stderr, as "boxlet-tool: FILE: cause" where a file is the cause. A file whose
// read fails or ends before the bytes its boxes claim ("Input/output error", "cut short at
// byte N"), that is no MP4, has no movie box or one cut short is refused by every command; one
// whose media data is cut short or lies in movie fragments by info, samples, set-tag and optimize
// (dump and tags show its movie box, which is whole). A failed set-tag or optimize gives the
// system's cause (or the layout refused), and leaves the file as it was and no partial
// output (but a set-tag whose close fails once its new version is whole, which says so); an
// optimize OUT that cannot seek (a pipe) gets nothing ("Illegal seek"). Fewer than 8 stray bytes
// after the last box belong to no box: optimize and set-tag leave them out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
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
#include "tool_io.h"

namespace {

constexpr const char* kProg = "boxlet-tool";

const char kUsage[] =
    "usage: boxlet-tool info FILE | dump FILE | optimize IN [OUT] | tags FILE |\n"
    "       set-tag FILE NAME VALUE | samples FILE TRACK\n";

// What each command needs of its file.
constexpr u32 kShowTree = kMP4NeedMovie;
constexpr u32 kReadSamples = kMP4NeedMovie | kMP4NeedNoFragments | kMP4NeedMedia;
constexpr u32 kRewrite = kReadSamples | kMP4NeedEveryBox;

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

// Why the library failed on a file: the system's cause, else where a read of it ended early,
// else the layout it refused.
std::string Cause(const Cfile_mp4& file) {
    if (file.GetSystemError()) return strerror(file.GetSystemError());
    if (file.GetReadFault()) return file.GetReadFault();
    return file.GetRefusal() ? file.GetRefusal() : "the library cannot read it";
}

// What a command adds to a refusal found while it reads its file: set-tag's file is as it was,
// and an optimize whose read failed wrote nothing.
struct ReadNotes {
    const char* refused;     // the file does not give what the command needs
    const char* readFailed;  // a read of it failed or ended early
};
constexpr ReadNotes kJustRead = {"", ""};
constexpr ReadNotes kTagRead = {"; the file is as it was", "; the file is as it was"};
constexpr ReadNotes kOptimizeRead = {"", "; nothing was written"};

// Standard error closed to the library's warnings while it lives: a file that is refused
// gets one line, its cause (the warnings tell of the same damage, in the library's words).
class QuietWarnings {
public:
    QuietWarnings() : m_saved(dup(STDERR_FILENO)) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (m_saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    ~QuietWarnings() {
        std::fflush(stderr);
        if (m_saved < 0) return;
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
    }
    QuietWarnings(const QuietWarnings&) = delete;
    QuietWarnings& operator=(const QuietWarnings&) = delete;

private:
    int m_saved;
};

// The file opened and its tree read; none, the refusal printed, when it cannot be opened or
// read, or does not give what the command needs (MP4ReadNeeds).
std::unique_ptr<Cfile_mp4> OpenInput(const char* path, u32 needs, const ReadNotes& notes) {
    if (!vexa::tool::CheckInput(kProg, path)) return nullptr;
    auto file = std::make_unique<Cfile_mp4>(0);
    bool read = false;
    const char* fault = nullptr;
    {
        QuietWarnings quiet;
        read = file->Read(path, nullptr);
        if (read) fault = file->CheckRead(needs);
    }
    // Only a file that went away or changed since CheckInput fails to open here; a read that
    // failed is a fault of the file (or the disk) too.
    const char* note = file->GetReadFault() ? notes.readFailed : notes.refused;
    if (!read) {
        vexa::tool::Refuse(kProg, path, Cause(*file) + note);
        return nullptr;
    }
    if (fault) {
        vexa::tool::Refuse(kProg, path, fault + std::string(note));
        return nullptr;
    }
    return file;
}

int Info(const char* path) {
    std::unique_ptr<Cfile_mp4> file = OpenInput(path, kReadSamples, kJustRead);
    if (!file) return 1;
    // The summary of every track fails only for want of memory.
    char* info = MP4Info(file.get(), 0);
    if (!info) {
        vexa::tool::Refuse(kProg, path, strerror(ENOMEM));
        return 1;
    }
    std::fputs(info, stdout);
    MP4Free(info);
    return 0;
}

int Dump(const char* path) {
    std::unique_ptr<Cfile_mp4> file = OpenInput(path, kShowTree, kJustRead);
    if (!file) return 1;
    file->SetVerbosity(MP4_DETAILS_TABLE);
    file->Dump(stdout, false);
    return 0;
}

// The file's list, where the library keeps it.
std::string ListPath(Cfile_mp4* file, const char* rest) {
    return file->MetadataPath() + rest;
}

// An item's line: its label (the tag's name, or its code in UTF-8) and its value shown as
// text, numbers, or a length. freeForm: name is a free-form item's name; type: its data box's
// type (DataType).
std::string ItemLine(const char* name, bool freeForm, long type, const u8* value, u32 size) {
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
    if (!known && (type > 1 || !IsUtf8Text(value, size))) shown = std::to_string(size) + " bytes";
    auto be16 = [&](u32 at) { return static_cast<u16>((value[at] << 8) | value[at + 1]); };
    if (!std::strcmp(code, "trkn") || !std::strcmp(code, "disk")) {
        label = code[0] == 't' ? "track" : "disk";
        char number[32];
        std::snprintf(number, sizeof(number), "%u/%u", size == 8 ? be16(2) : 0,
                      size == 8 ? be16(4) : 0);
        shown = size == 8 ? number : "";
    } else if (!std::strcmp(code, "tmpo")) {
        label = "tempo";
        shown = std::to_string(size == 2 ? be16(0) : 0);
    } else if (!std::strcmp(code, "cpil")) {
        label = "compilation";
        shown = std::to_string(size == 1 ? value[0] : 0);
    } else if (!std::strcmp(code, "gnre")) {
        label = "genre";
        char* genre = nullptr;
        if (size == 2) GenreToString(&genre, be16(0));
        shown = genre ? genre : "";
        MP4Free(genre);
    } else if (!std::strcmp(code, "covr")) {
        label = "cover";
        shown = std::to_string(size) + " bytes";
    }
    return label + "=" + shown;
}

// The lines of the item list in ilst (the movie's, or track's with its id).
void PrintItems(Cfile_mp4* file, Catom* ilst, MP4TrackId track, const std::string& prefix) {
    u32 count = ilst ? ilst->GetNumberOfChildAtoms() : 0;
    for (u32 i = 0; i < count; i++) {
        bool freeForm = !std::strcmp(ilst->GetChildAtom(i)->GetType(), "----");
        const char* name = nullptr;
        u8* value = nullptr;
        u32 size = 0;
        bool found = track ? file->GetTrackMetadataByIndex(track, i, &name, &value, &size)
                           : file->GetMetadataByIndex(i, &name, &value, &size);
        if (!found) continue;
        std::string line = ItemLine(name, freeForm, DataType(ilst->GetChildAtom(i)), value, size);
        std::printf("%s%s\n", prefix.c_str(), line.c_str());
        if (freeForm) MP4Free(const_cast<char*>(name));
        MP4Free(value);
    }
}

// The lines of the QuickTime text items of the movie's user data (track 0) or a track's.
void PrintTexts(Cfile_mp4* file, MP4TrackId track, const std::string& prefix) {
    const char* code = nullptr;
    u8* text = nullptr;
    u32 size = 0;
    u16 language = 0;
    for (u32 i = 0; file->GetUserDataText(track, i, &code, &text, &size, &language); i++) {
        std::string shown =
            IsUtf8Text(text, size) ? Printable(text, size) : std::to_string(size) + " bytes";
        std::printf("%s%s=%s\n", prefix.c_str(), Utf8(code).c_str(), shown.c_str());
        MP4Free(text);
    }
}

int Tags(const char* path) {
    std::unique_ptr<Cfile_mp4> file = OpenInput(path, kShowTree, kJustRead);
    if (!file) return 1;
    PrintItems(file.get(), file->FindAtom(ListPath(file.get(), ".ilst").c_str()), 0, "");
    PrintTexts(file.get(), 0, "");
    for (u32 i = 0; i < file->GetNumberOfTracks(); i++) {
        MP4TrackId track = file->FindTrackId(static_cast<u16>(i));
        if (!track) continue;
        std::string prefix = "track" + std::to_string(track) + ":";
        std::string ilst = file->MakeTrackName(track, "udta.meta.ilst");
        PrintItems(file.get(), file->FindAtom(ilst.c_str()), track, prefix);
        PrintTexts(file.get(), track, prefix);
    }
    return 0;
}

// A refusal of set-tag's value for this file; answers false.
bool RefusedFor(const char* path, const std::string& cause) {
    vexa::tool::Refuse(kProg, path, cause);
    return false;
}

// Why the library refused a tag that it takes in other files: how the file keeps its list.
bool RefusedBy(Cfile_mp4* file, const char* path, const char* name, const char* value) {
    auto closed = [](Catom* atom) {
        return atom && (atom->IsKeptAsRead() || atom->IsUnknownType());
    };
    if (closed(file->FindAtom("moov.udta")) || closed(file->FindAtom(ListPath(file, "").c_str())) ||
        closed(file->FindAtom(ListPath(file, ".hdlr").c_str())) ||
        closed(file->FindAtom(ListPath(file, ".ilst").c_str())))
        return RefusedFor(path,
                          "its metadata lies in boxes this library keeps only as they were read; "
                          "nothing was changed");
    const char* handler = file->FindAtom(ListPath(file, ".hdlr").c_str())
                              ? file->GetStringProperty(ListPath(file, ".hdlr.handlerType").c_str())
                              : "mdir";
    if (handler && !std::strcmp(handler, "mdta")) {
        return RefusedFor(
            path, std::string("its tags are keyed by name (handler \"mdta\"), where ") + name +
                      " has no key or the keys cannot be read; nothing was changed");
    }
    if (!handler || std::strcmp(handler, "mdir"))
        return RefusedFor(path, std::string("its metadata box has the handler \"") +
                                    (handler ? handler : "") +
                                    "\", not an item list; nothing was changed");
    return RefusedFor(path, std::string("the library refused ") + name + "=" + value);
}

u32 Be32(const u8* p) {
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
}

u32 Le32(const u8* p) {
    return (u32(p[3]) << 24) | (u32(p[2]) << 16) | (u32(p[1]) << 8) | p[0];
}

// A JPEG from its start of image through its segments and scans to the end of image (what
// may follow that is not looked at).
bool IsWholeJpeg(const std::vector<u8>& b) {
    size_t at = 2;
    bool scan = false;
    while (at + 1 < b.size()) {
        if (b[at] != 0xFF) {
            // Entropy-coded data, only after a start of scan.
            if (!scan) return false;
            at++;
            continue;
        }
        u8 marker = b[at + 1];
        if (marker == 0xFF) {
            at++;  // fill byte
        } else if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7)) {
            if (!scan) return false;  // stuffed byte or restart marker: scan data
            at += 2;
        } else if (marker == 0xD9) {
            return scan;
        } else if (marker == 0x01) {
            at += 2;
        } else {
            if (at + 4 > b.size()) return false;
            size_t length = (b[at + 2] << 8) | b[at + 3];
            if (length < 2 || length > b.size() - at - 2) return false;
            at += 2 + length;
            if (marker == 0xDA) scan = true;
        }
    }
    return false;
}

// A PNG from its signature through chunks whole, each with its CRC, the header first, to the
// end chunk.
bool IsWholePng(const std::vector<u8>& b) {
    size_t at = 8;
    bool first = true;
    while (b.size() - at >= 12) {
        u32 length = Be32(&b[at]);
        if (length > b.size() - at - 12) return false;
        const u8* type = &b[at + 4];
        if (first && std::memcmp(type, "IHDR", 4)) return false;
        first = false;
        if (crc32(0, type, length + 4) != Be32(type + 4 + length)) return false;
        if (!std::memcmp(type, "IEND", 4)) return true;
        at += 12 + length;
    }
    return false;
}

// A BMP whose header agrees with its size: the file size it gives (where it gives one), a
// known info header, and the pixels it places inside the file.
bool IsWholeBmp(const std::vector<u8>& b) {
    if (b.size() < 26) return false;
    u32 fileSize = Le32(&b[2]);
    u32 offset = Le32(&b[10]);
    u32 header = Le32(&b[14]);
    if ((fileSize != 0 && fileSize != b.size()) || offset > b.size()) return false;
    if (header != 12 && header != 40 && header != 52 && header != 56 && header != 108 &&
        header != 124)
        return false;
    if (14 + header > offset || 14 + header > b.size()) return false;
    u64 width, height;
    u32 bits, compression = 0, imageSize = 0;
    if (header == 12) {
        width = b[18] | (b[19] << 8);
        height = b[20] | (b[21] << 8);
        bits = b[24] | (b[25] << 8);
    } else {
        i32 w = static_cast<i32>(Le32(&b[18]));
        i32 h = static_cast<i32>(Le32(&b[22]));
        width = w < 0 ? 0 : static_cast<u64>(w);
        height = h < 0 ? static_cast<u64>(-static_cast<i64>(h)) : static_cast<u64>(h);
        bits = b[28] | (b[29] << 8);
        compression = Le32(&b[30]);
        imageSize = Le32(&b[34]);
    }
    if (width == 0 || height == 0) return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    // Uncompressed rows (and bit fields) are padded to 4 bytes; compressed pixels say their size.
    bool plain = compression == 0 || compression == 3 || compression == 6;
    u64 pixels = plain ? (width * bits + 31) / 32 * 4 * height : imageSize;
    return pixels > 0 && pixels <= b.size() - offset;
}

// Why the bytes are no cover that readers can show; none for a whole JPEG, PNG or BMP.
const char* PictureFault(const std::vector<u8>& b) {
    const char* kNone = "not a JPEG, PNG or BMP";
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return IsWholeJpeg(b) ? nullptr : "not a JPEG, PNG or BMP: a JPEG cut short or damaged";
    if (b.size() >= 8 && !std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8))
        return IsWholePng(b) ? nullptr : "not a JPEG, PNG or BMP: a PNG cut short or damaged";
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M')
        return IsWholeBmp(b) ? nullptr
                             : "not a JPEG, PNG or BMP: a BMP header that does not fit its size";
    return kNone;
}

// Sets one item; the reason on stderr when it is refused. picture: the cover's bytes.
bool SetTag(Cfile_mp4* file, const char* path, const char* name, const char* value,
            const std::vector<u8>& picture) {
    for (const TextTag& tag : kTextTags) {
        if (std::strcmp(name, tag.name)) continue;
        if ((file->*tag.set)(value)) return true;
        if (!std::strcmp(name, "year") && std::strlen(value) != 4)
            return RefusedFor(path, std::string("a year has exactly 4 characters: ") + value);
        return RefusedBy(file, path, name, value);
    }
    unsigned first = 0;
    unsigned second = 0;
    if (!std::strcmp(name, "track") || !std::strcmp(name, "disk")) {
        if (std::sscanf(value, "%u/%u", &first, &second) != 2 || first > 0xFFFF || second > 0xFFFF)
            return RefusedFor(path,
                              std::string(name) + " takes NUMBER/TOTAL up to 65535: " + value);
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
        ok = file->SetMetadataCoverArt(picture.data(), static_cast<u32>(picture.size()));
    } else {
        ok = file->SetMetadataFreeForm(name, reinterpret_cast<const u8*>(value),
                                       static_cast<u32>(std::strlen(value)));
    }
    return ok || RefusedBy(file, path, name, value);
}

// Sets the tag in place. The file object writes the new version after the end of the file
// and switches to it only once it is on the disk, so a kill leaves the old version or the
// new one; a write that fails before the switch is undone.
int ModifyTag(const char* path, const char* name, const char* value,
              const std::vector<u8>& picture) {
    Cfile_mp4 file(0);
    // The file was read just before: Modify could not open it for writing, or refused it,
    // before it changed anything (a read-only file system, a file the user may not write).
    if (!file.Modify(path, nullptr)) {
        vexa::tool::Refuse(kProg, path, Cause(file) + "; the file is as it was");
        return 1;
    }
    // A tag refused now is not written: the file object undoes what Modify began.
    if (!SetTag(&file, path, name, value, picture)) return 1;
    file.Close();
    if (!file.HasIOError()) return 0;
    std::string cause = file.GetSystemError() ? Cause(file) : strerror(EIO);
    const char* state = file.IsCommitted()  ? "; the file holds its new version, whole"
                        : file.IsRestored() ? "; the file is as it was"
                                            : "; the file could not be put back as it was";
    vexa::tool::Refuse(kProg, path, cause + state);
    return 1;
}

int SetTagInFile(const char* path, const char* name, const char* value) {
    // Tried on the tree first: a refused tag leaves the file as it was (Modify starts writing).
    std::unique_ptr<Cfile_mp4> tried = OpenInput(path, kRewrite, kTagRead);
    if (!tried) return 1;
    // A cover is a picture that readers can show, read before the file is touched.
    std::vector<u8> picture;
    if (!std::strcmp(name, "cover")) {
        if (!vexa::tool::ReadInput(kProg, value, picture)) return 1;
        if (const char* fault = PictureFault(picture)) {
            vexa::tool::Refuse(kProg, value, fault);
            return 1;
        }
    }
    if (!SetTag(tried.get(), path, name, value, picture)) return 1;
    tried.reset();
    return ModifyTag(path, name, value, picture);
}

int Optimize(const char* path, const char* newPath) {
    if (!OpenInput(path, kRewrite, kOptimizeRead)) return 1;
    // OUT naming IN's own path (through symlinks too) is the in-place form; another name of
    // the same file (a hard link) would leave OUT as it was while IN is replaced.
    bool inPlace = !newPath || vexa::tool::SamePath(path, newPath);
    if (!inPlace && !vexa::tool::DistinctFiles(kProg, path, newPath)) return 1;
    Cfile_mp4 file(0);
    if (inPlace) {
        // In place: through a temporary file beside the file the name stands for, synced and
        // renamed over it only when whole.
        if (file.Optimize(path, nullptr, nullptr)) return 0;
        // Without a tree the input could not be opened; a failed read stops the copy before
        // the temporary file takes the file's place.
        const char* state = !file.GetRootAtom()   ? ""
                            : file.GetReadFault() ? "; nothing was written"
                                                  : "; the file is as it was";
        vexa::tool::Refuse(kProg, path, Cause(file) + state);
        return 1;
    }
    // The output appears whole or not at all: written beside it and renamed into place.
    vexa::tool::Output out(kProg, newPath);
    if (!out.Open()) return 1;
    if (file.Optimize(path, nullptr, out.TempPath())) return out.Commit() ? 0 : 1;
    if (!file.GetRootAtom())
        vexa::tool::Refuse(kProg, path, Cause(file));
    else if (file.GetRefusal() || file.GetReadFault())
        vexa::tool::Refuse(kProg, path, Cause(file) + "; nothing was written");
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
    std::unique_ptr<Cfile_mp4> file = OpenInput(path, kReadSamples, kJustRead);
    if (!file) return 1;
    MP4Track* track = file->GetTrack(static_cast<MP4TrackId>(id));
    if (!track) {
        vexa::tool::Refuse(kProg, path, "no track " + std::to_string(id));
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

int Run(int argc, char** argv) {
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

}  // namespace

int main(int argc, char** argv) {
    return vexa::RunCheckingStdout(kProg, Run, argc, argv);
}
