// One-line text summaries of a file's tracks: codec name, duration, bit rate and the audio
// rate or the picture size and frame rate.
#include <cstdio>
#include <cstring>
#include <string>

#include "mp4file.h"

namespace {

// Turns the tracks of an MP4 file into tab-separated text, one line per track. MP4FileInfo opens a
// file and hands it to MP4Info, which asks TrackLine for a single line or builds a table of them.
// TrackLine chooses the audio, video or a shorter form by track type; the audio and video forms
// find codec names through Lookup in constant code tables, then add figures queried from the file
// object. Lines travel as std::string, where an empty one means no summary, and the result is
// copied to a heap string that the caller takes over.
struct CodeName {
    u8 code;
    const char* name;
};

// Keyed by the object type id from the track's esds data. AudioLine searches here for ids other
// than 0 and 0x40; those two go to the next table by way of the decoder configuration.
constexpr CodeName kMpegAudioTypes[] = {
    {0x66, "MPEG-2 AAC Main"},
    {0x67, "MPEG-2 AAC LC"},
    {0x68, "MPEG-2 AAC SSR"},
    {0x69, "MPEG-2 Audio (13818-3)"},
    {0x6B, "MPEG-1 Audio (11172-3)"},
    {0xE0, "PCM16 (little endian)"},
    {0xE1, "Vorbis"},
    {0xE3, "G.711 aLaw"},
    {0xE4, "G.711 uLaw"},
    {0xE5, "G.723.1"},
    {0xE6, "PCM16 (big endian)"},
};

// Keyed by the top five bits of the decoder configuration, so a key can be at most 31. Values in
// the gaps, such as 10, 11 and 18, get the "MPEG-4 Unknown Profile" text with the number after it.
constexpr CodeName kMpeg4AudioTypes[] = {
    {1, "MPEG-4 AAC main"},
    {2, "MPEG-4 AAC LC"},
    {3, "MPEG-4 AAC SSR"},
    {4, "MPEG-4 AAC LTP"},
    {5, "MPEG-4 AAC HE"},
    {6, "MPEG-4 AAC Scalable"},
    {7, "MPEG-4 TwinVQ"},
    {8, "MPEG-4 CELP"},
    {9, "MPEG-4 HVXC"},
    {12, "MPEG-4 TTSI"},
    {13, "MPEG-4 Main Synthetic"},
    {14, "MPEG-4 Wavetable Syn"},
    {15, "MPEG-4 General MIDI"},
    {16, "MPEG-4 Algo Syn and Audio FX"},
    {17, "MPEG-4 ER AAC LC"},
    {19, "MPEG-4 ER AAC LTP"},
    {20, "MPEG-4 ER AAC Scalable"},
    {21, "MPEG-4 ER TwinVQ"},
    {22, "MPEG-4 ER BSAC"},
    {23, "MPEG-4 ER ACC LD"},
    {24, "MPEG-4 ER CELP"},
    {25, "MPEG-4 ER HVXC"},
    {26, "MPEG-4 ER HILN"},
    {27, "MPEG-4 ER Parametric"},
};

// Names for esds object type ids of video tracks other than 0x20, which VideoLine sends to
// kVisualProfiles instead. The two tables reuse codes: 0x61 is "MPEG-2 Main" here and a face
// animation profile there, so they cannot be merged.
constexpr CodeName kMpegVideoTypes[] = {
    {0x60, "MPEG-2 Simple"}, {0x61, "MPEG-2 Main"},  {0x62, "MPEG-2 SNR"}, {0x63, "MPEG-2 Spatial"},
    {0x64, "MPEG-2 High"},   {0x65, "MPEG-2 4:2:2"}, {0x6A, "MPEG-1"},     {0x6C, "JPEG"},
    {0xF0, "YUV12"},         {0xF2, "H.263"},        {0xF3, "H.261"},
};

// Keyed by the combined profile and level byte, not by an object type id.
constexpr CodeName kVisualProfiles[] = {
    {0x01, "MPEG-4 Simple @ L1"},
    {0x02, "MPEG-4 Simple @ L2"},
    {0x03, "MPEG-4 Simple @ L3"},
    {0x08, "MPEG-4 Simple @ L0"},
    {0x11, "MPEG-4 Simple Scalable @ L1"},
    {0x12, "MPEG-4 Simple Scalable @ L2"},
    {0x21, "MPEG-4 Core @ L1"},
    {0x22, "MPEG-4 Core @ L2"},
    {0x32, "MPEG-4 Main @ L2"},
    {0x33, "MPEG-4 Main @ L3"},
    {0x34, "MPEG-4 Main @ L4"},
    {0x42, "MPEG-4 N-bit @ L2"},
    {0x51, "MPEG-4  Scalable Texture @ L1"},
    {0x61, "MPEG-4 Simple Face Anim @ L1"},
    {0x62, "MPEG-4  Simple Face Anim @ L2"},
    {0x63, "MPEG-4  Simple FBA @ L1"},
    {0x64, "MPEG-4 Simple FBA @ L2"},
    {0x71, "MPEG-4 Basic Anim Text @ L1"},
    {0x72, "MPEG-4 Basic Anim Text @ L2"},
    {0x81, "MPEG-4 Hybrid @ L1"},
    {0x82, "MPEG-4 Hybrid @ L2"},
    {0x91, "MPEG-4 Adv RT Simple @ L1"},
    {0x92, "MPEG-4 Adv RT Simple @ L2"},
    {0x93, "MPEG-4 Adv RT Simple @ L3"},
    {0x94, "MPEG-4 Adv RT Simple @ L4"},
    {0xA1, "MPEG-4 Core Scalable @ L1"},
    {0xA2, "MPEG-4 Core Scalable @ L2"},
    {0xA3, "MPEG-4 Core Scalable @ L3"},
    {0xB1, "MPEG-4 Adv Coding Efficieny @ L1"},
    {0xB2, "MPEG-4 Adv Coding Efficieny @ L2"},
    {0xB3, "MPEG-4 Adv Coding Efficieny @ L3"},
    {0xB4, "MPEG-4 Adv Coding Efficieny @ L4"},
    {0xC1, "MPEG-4 Adv Core Profile @ L1"},
    {0xC2, "MPEG-4 Adv Core Profile @ L2"},
    {0xD1, "MPEG-4 Adv Scalable Texture @ L1"},
    {0xD2, "MPEG-4 Adv Scalable Texture @ L2"},
    {0xD3, "MPEG-4 Adv Scalable Texture @ L3"},
    {0xE1, "MPEG-4 Simple Studio @ L1"},
    {0xE2, "MPEG-4 Simple Studio @ L2"},
    {0xE3, "MPEG-4 Simple Studio @ L3"},
    {0xE4, "MPEG-4 Simple Studio @ L4"},
    {0xE5, "MPEG-4 Core Studio @ L1"},
    {0xE6, "MPEG-4 Core Studio @ L2"},
    {0xE7, "MPEG-4 Core Studio @ L3"},
    {0xE8, "MPEG-4 Core Studio @ L4"},
    {0xF0, "MPEG-4 Adv Simple@L0"},
    {0xF1, "MPEG-4 Adv Simple@L1"},
    {0xF2, "MPEG-4 Adv Simple@L2"},
    {0xF3, "MPEG-4 Adv Simple@L3"},
    {0xF4, "MPEG-4 Adv Simple@L4"},
    {0xF5, "MPEG-4 Adv Simple@L5"},
    {0xF7, "MPEG-4 Adv Simple@L3b"},
    {0xF8, "MPEG-4 FGS @ L0"},
    {0xF9, "MPEG-4 FGS @ L1"},
    {0xFA, "MPEG-4 FGS @ L2"},
    {0xFB, "MPEG-4 FGS @ L3"},
    {0xFC, "MPEG-4 FGS @ L4"},
    {0xFD, "MPEG-4 FGS @ L5"},
};

// The array reference lets the compiler deduce the row count, so a table can grow without a
// separate size to update. The scan returns the first match; a duplicate code further down would
// never be reached. Null means not found, and callers must replace it before they format the name.
template <size_t N>
const char* Lookup(const CodeName (&table)[N], u32 code) {
    // The code is compared as u32 without narrowing, so 0x166 does not match a row for 0x66.
    for (const CodeName& row : table) {
        if (row.code == code) return row.name;
    }
    return nullptr;
}

// Shared by the audio, video and control forms for a track whose sample entry name is null, so
// that no null pointer reaches a %s or a std::string.
constexpr const char* kNoEntry = "Unknown - no media data name";
// Room for 255 characters and the terminator. snprintf cuts longer text to this size, which
// matters because an entry name can come straight from the file.
constexpr size_t kLineSize = 256;
// Counts the terminating zero too, so the table text itself has at most 4095 characters.
constexpr size_t kAllTracksSize = 4096;

// Exact, case-sensitive comparison of the whole string. A null text matches nothing, so callers
// may pass a missing name.
bool Is(const char* text, const char* code) {
    return text && !std::strcmp(text, code);
}

// With an edit list the presentation lasts as long as its edits (what players show);
// otherwise as long as the media.
double Seconds(Cfile_mp4* file, MP4TrackId trackId) {
    u64 ms;
    // kMP4NoDuration serves as the mark for "use the media length", both when there are no edits
    // and when the edit total itself comes back as that value.
    u64 edited = file->GetTrackNumberOfEdits(trackId) ? file->GetTrackEditTotalDuration(trackId, 0)
                                                      : kMP4NoDuration;
    // The two lengths are in different units: edits count in the file's time scale, media in the
    // track's own. Each is converted from its own scale to milliseconds. With a file time scale of
    // 600, an edit total of 1500 gives 2500 ms and a result of 2.5.
    if (edited != kMP4NoDuration)
        ms = MP4ConvertTime(edited, file->GetTimeScale(), 1000);
    else
        ms = file->ConvertFromTrackDuration(trackId, file->GetTrackDuration(trackId), 1000);
    return static_cast<double>(ms) / 1000.0;
}

u32 Kbps(Cfile_mp4* file, MP4TrackId trackId) {
    // Adding 500 rounds to the nearest thousand: 127499 gives 127 and 127500 gives 128. The sum is
    // made in 64 bits so that a rate near the 32-bit maximum does not wrap to a small number.
    return static_cast<u32>((static_cast<u64>(file->GetTrackBitRate(trackId)) + 500) / 1000);
}

// Resolves the codec name in stages: the sample entry name first, then for "mp4a" the esds object
// type, then for MPEG-4 audio the decoder configuration. A code missing from its table is kept in
// number and printed in decimal, so type 0xA5 shows as "Unknown(165)".
std::string AudioLine(Cfile_mp4* file, MP4TrackId trackId) {
    const char* entry = file->GetTrackMediaDataName(trackId);
    const char* name = nullptr;
    bool unknownForm = false;
    u32 number = 0;
    if (!entry) {
        name = kNoEntry;
    } else if (Is(entry, "samr")) {
        name = "AMR";
    } else if (Is(entry, "sawb")) {
        name = "AMR-WB";
    } else if (!Is(entry, "mp4a")) {
        // An entry name without a friendlier text is shown as it stands.
        name = entry;
    } else {
        u8 type = file->GetTrackEsdsObjectTypeId(trackId);
        // 0x40 is the general MPEG-4 audio id and does not tell which codec is used; the
        // configuration does. An id of 0 is treated the same way.
        if (type != 0 && type != 0x40) {
            name = Lookup(kMpegAudioTypes, type);
            if (!name) {
                name = "Unknown";
                unknownForm = true;
                number = type;
            }
        } else {
            // Both start empty because the call's result is not checked; if it sets nothing, the
            // size test below picks the "no GAConfig" text.
            u8* config = nullptr;
            u32 size = 0;
            file->GetTrackESConfiguration(trackId, &config, &size);
            if (!config || size < 2) {
                name = "MPEG-4 (no GAConfig)";
            } else {
                // The audio object type sits in the upper five bits of the first byte. A first
                // byte of 0x12 is 00010 010 in binary, so the shift gives 2, "MPEG-4 AAC LC".
                u8 mpeg4Type = static_cast<u8>(config[0] >> 3);
                name = Lookup(kMpeg4AudioTypes, mpeg4Type);
                if (!name) {
                    name = "MPEG-4 Unknown Profile";
                    unknownForm = true;
                    number = mpeg4Type;
                }
            }
            // The configuration buffer belongs to this function and is released on both branches.
            // The name stays valid because it points to a string constant, not into the buffer.
            MP4Free(config);
        }
    }
    const char* crypt = file->IsIsmaCrypMediaTrack(trackId) ? "enca - " : "";
    char line[kLineSize];
    if (unknownForm)
        std::snprintf(line, sizeof(line), "%u\taudio\t%s%s(%u), %.3f secs, %u kbps, %u Hz\n",
                      trackId, crypt, name, number, Seconds(file, trackId), Kbps(file, trackId),
                      file->GetTrackTimeScale(trackId));
    else
        std::snprintf(line, sizeof(line), "%u\taudio\t%s%s, %.3f secs, %u kbps, %u Hz\n", trackId,
                      crypt, name, Seconds(file, trackId), Kbps(file, trackId),
                      file->GetTrackTimeScale(trackId));
    return line;
}

std::string H264Name(Cfile_mp4* file, MP4TrackId trackId) {
    u8 profile = 0;
    u8 level = 0;
    file->GetTrackH264ProfileLevel(trackId, &profile, &level);
    char profileText[32];
    switch (profile) {
        case 66:
            std::snprintf(profileText, sizeof(profileText), "Baseline");
            break;
        case 77:
            std::snprintf(profileText, sizeof(profileText), "Main");
            break;
        case 88:
            std::snprintf(profileText, sizeof(profileText), "Extended");
            break;
        default:
            // Printed in hexadecimal, unlike the unknown codes in the track lines: a profile of
            // 100 appears as 64.
            std::snprintf(profileText, sizeof(profileText), "Unknown Profile %x", profile);
    }
    char levelText[32];
    switch (level) {
        case 10:
        case 20:
        case 30:
        case 40:
        case 50:
            // The level is stored as ten times its number. Whole levels drop the decimal, so 30
            // becomes "3", while 31 becomes "3.1" in the next group.
            std::snprintf(levelText, sizeof(levelText), "%u", level / 10);
            break;
        case 11:
        case 12:
        case 13:
        case 21:
        case 22:
        case 31:
        case 32:
        case 41:
        case 42:
        case 51:
            std::snprintf(levelText, sizeof(levelText), "%u.%u", level / 10, level % 10);
            break;
        default:
            std::snprintf(levelText, sizeof(levelText), "unknown level %x", level);
    }
    return std::string("H264 ") + profileText + "@" + levelText;
}

// Follows the same plan as AudioLine, but holds the name in a std::string because H264Name returns
// composed text, which a bare pointer would not keep alive.
std::string VideoLine(Cfile_mp4* file, MP4TrackId trackId) {
    const char* entry = file->GetTrackMediaDataName(trackId);
    std::string name;
    bool unknownForm = false;
    u32 number = 0;
    if (!entry) {
        name = kNoEntry;
    } else if (Is(entry, "avc1")) {
        name = H264Name(file, trackId);
    } else if (Is(entry, "s263")) {
        name = "H.263";
    } else if (Is(entry, "mp4v") || Is(entry, "encv")) {
        u8 type = file->GetTrackEsdsObjectTypeId(trackId);
        const char* found = nullptr;
        // For MPEG-4 visual the object type does not name the profile. It is asked of the file
        // object without a track id, so tracks of this kind in one file are looked up with the
        // same query.
        if (type == 0x20) {
            u8 profileLevel = file->GetVideoProfileLevel();
            found = Lookup(kVisualProfiles, profileLevel);
            if (!found) {
                found = "MPEG-4 Unknown Profile";
                unknownForm = true;
                number = profileLevel;
            }
        } else {
            found = Lookup(kMpegVideoTypes, type);
            if (!found) {
                found = "Unknown";
                unknownForm = true;
                number = type;
            }
        }
        name = found;
    } else {
        name = entry;
    }
    char line[kLineSize];
    if (unknownForm)
        std::snprintf(line, sizeof(line), "%u\tvideo\t%s(%u), %.3f secs, %u kbps, %ux%u @ %f fps\n",
                      trackId, name.c_str(), number, Seconds(file, trackId), Kbps(file, trackId),
                      file->GetTrackVideoWidth(trackId), file->GetTrackVideoHeight(trackId),
                      file->GetTrackVideoFrameRate(trackId));
    else
        std::snprintf(line, sizeof(line), "%u\tvideo\t%s%s, %.3f secs, %u kbps, %ux%u @ %f fps\n",
                      trackId, file->IsIsmaCrypMediaTrack(trackId) ? "encv - " : "", name.c_str(),
                      Seconds(file, trackId), Kbps(file, trackId),
                      file->GetTrackVideoWidth(trackId), file->GetTrackVideoHeight(trackId),
                      file->GetTrackVideoFrameRate(trackId));
    return line;
}

// The summary line of one track; empty for tracks that get none.
std::string TrackLine(Cfile_mp4* file, MP4TrackId trackId) {
    // The handler type decides the form. Object descriptor and scene tracks get fixed text, and a
    // type not listed is printed by its raw name with no further figures.
    const char* type = file->GetTrackType(trackId);
    if (!type) return "";
    char line[kLineSize];
    if (Is(type, "soun")) return AudioLine(file, trackId);
    if (Is(type, "vide")) return VideoLine(file, trackId);
    if (Is(type, "hint")) return "";
    if (Is(type, "cntl")) {
        const char* entry = file->GetTrackMediaDataName(trackId);
        const char* name = !entry ? kNoEntry : Is(entry, "href") ? "ISMA Href" : entry;
        std::snprintf(line, sizeof(line), "%u\tcontrol\t%s, %.3f secs\n", trackId, name,
                      Seconds(file, trackId));
    } else if (Is(type, "odsm")) {
        std::snprintf(line, sizeof(line), "%u\tod\tObject Descriptors\n", trackId);
    } else if (Is(type, "sdsm")) {
        std::snprintf(line, sizeof(line), "%u\tscene\tBIFS\n", trackId);
    } else {
        std::snprintf(line, sizeof(line), "%u\t%s\n", trackId, type);
    }
    return line;
}

// The returned memory is separate from the std::string, which is destroyed when the caller's scope
// ends.
char* Copy(const std::string& text) {
    return MP4Stralloc(text.c_str());
}

}  // namespace

// A track id of 0 asks for the table of tracks; any other id asks for that track's line without
// the heading. Null means no file, no such track or a track without a summary. The table form
// starts with its heading, so a file without tracks still yields text.
char* MP4Info(Cfile_mp4* file, MP4TrackId trackId) {
    if (!file) return nullptr;
    if (trackId != 0) {
        if (!file->GetTrack(trackId)) return nullptr;
        // A hint track, or one without a type, has no summary.
        std::string line = TrackLine(file, trackId);
        return line.empty() ? nullptr : Copy(line);
    }
    std::string text = "Track\tType\tInfo\n";
    u32 numTracks = file->GetNumberOfTracks();
    // Walks track positions, which FindTrackId turns into ids. The loop ends at the first line
    // that does not fit, so a shorter line after it is not tried.
    for (u32 i = 0; i < numTracks; i++) {
        MP4TrackId id = file->FindTrackId(static_cast<u16>(i));
        if (id == 0) continue;
        std::string line = TrackLine(file, id);
        // The table stays within its 4096 bytes: lines that no longer fit are left out.
        if (text.size() + line.size() + 1 > kAllTracksSize) break;
        text += line;
    }
    return Copy(text);
}

// Opens the file just for this call. Null covers a failed open as well as the null results of
// MP4Info.
char* MP4FileInfo(const char* fileName, const wchar_t* wideFileName, MP4TrackId trackId) {
    Cfile_mp4* file = Cfile_mp4::Read(fileName, wideFileName, 0);
    if (!file) return nullptr;
    char* info = MP4Info(file, trackId);
    // Deleting the file before returning is possible because the text is a copy that does not
    // point into it.
    delete file;
    return info;
}
