// Test tool: the read side of the MP4 library from the command line.
//   boxlet-tool info FILE                 the track summaries (MP4FileInfo)
//   boxlet-tool dump FILE                 the atom tree, tables included
//   boxlet-tool optimize IN [OUT]         moov first; without OUT, IN is replaced
//   boxlet-tool tags FILE                 one name=value line per metadata item
//   boxlet-tool set-tag FILE NAME VALUE   sets one item in place (cover: VALUE is a picture
//                                         file; a name not listed below is a free-form item)
//   boxlet-tool samples FILE TRACK        per sample: id offset size start duration sync
// Exit 0 on success, 1 when the library refused or failed, 2 on bad use.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "filemp4.h"
#include "mp4.h"

namespace {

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

int Info(const char* path) {
    char* info = MP4FileInfo(path, nullptr, 0);
    if (!info) return 1;
    std::fputs(info, stdout);
    MP4Free(info);
    return 0;
}

int Dump(const char* path) {
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path, nullptr, 0));
    if (!file) return 1;
    file->SetVerbosity(MP4_DETAILS_TABLE);
    file->Dump(stdout, false);
    return 0;
}

int Tags(const char* path) {
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path, nullptr, 0));
    if (!file) return 1;
    Catom* ilst = file->FindAtom("moov.udta.meta.ilst");
    u32 count = ilst ? ilst->GetNumberOfChildAtoms() : 0;
    for (u32 i = 0; i < count; i++) {
        const char* code = ilst->GetChildAtom(i)->GetType();
        bool freeForm = !std::strcmp(code, "----");
        const char* name = nullptr;
        u8* value = nullptr;
        u32 size = 0;
        if (!file->GetMetadataByIndex(i, &name, &value, &size)) continue;
        std::string label = freeForm ? std::string("----:") + name : code;
        std::string shown = Printable(value, size);
        for (const TextTag& tag : kTextTags) {
            if (!std::strcmp(code, tag.code)) label = tag.name;
        }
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

bool SetTag(Cfile_mp4* file, const char* name, const char* value) {
    for (const TextTag& tag : kTextTags) {
        if (!std::strcmp(name, tag.name)) return (file->*tag.set)(value);
    }
    unsigned first = 0;
    unsigned second = 0;
    if (!std::strcmp(name, "track") || !std::strcmp(name, "disk")) {
        if (std::sscanf(value, "%u/%u", &first, &second) != 2 || first > 0xFFFF || second > 0xFFFF)
            return false;
        return name[0] == 't' ? file->SetMetadataTrack(first, second)
                              : file->SetMetadataDisk(first, second);
    }
    if (!std::strcmp(name, "tempo")) return file->SetMetadataTempo(std::atoi(value) & 0xFFFF);
    if (!std::strcmp(name, "compilation"))
        return file->SetMetadataCompilation(static_cast<u8>(std::atoi(value)));
    if (!std::strcmp(name, "cover")) {
        std::ifstream in(value, std::ios::binary);
        if (!in) return false;
        std::vector<u8> picture((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        return file->SetMetadataCoverArt(picture.data(), static_cast<u32>(picture.size()));
    }
    return file->SetMetadataFreeForm(name, reinterpret_cast<const u8*>(value),
                                     static_cast<u32>(std::strlen(value)));
}

int SetTagInFile(const char* path, const char* name, const char* value) {
    Cfile_mp4* file = Cfile_mp4::Modify(path, nullptr, 1);
    if (!file) return 1;
    bool ok = SetTag(file, name, value);
    file->Close();
    ok = !file->HasIOError() && ok;
    delete file;
    return ok ? 0 : 1;
}

int Samples(const char* path, MP4TrackId trackId) {
    CFileMP4 reader;
    if (!reader.Load(path, nullptr)) return 1;
    bool video = trackId && trackId == reader.m_video.trackId;
    bool audio = trackId && trackId == reader.m_audio.trackId;
    if (!video && !audio) return 1;
    u32 count = video ? reader.m_video.sampleCount : reader.m_audio.sampleCount;
    for (u32 i = 0; i < count; i++) {
        u64 start = 0;
        u64 duration = 0;
        u64 offset = 0;
        bool sync = false;
        int size = video ? reader.GetVideoSampleInfo(static_cast<int>(i), &start, &duration,
                                                     nullptr, &offset, &sync)
                         : reader.GetAudioSampleInfo(static_cast<int>(i), &start, &duration,
                                                     nullptr, &offset, &sync);
        std::printf("%u %" PRIu64 " %d %" PRIu64 " %" PRIu64 " %d\n", i + 1, offset, size, start,
                    duration, sync ? 1 : 0);
    }
    reader.Close(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string command = argv[1];
    if (command == "info" && argc == 3) return Info(argv[2]);
    if (command == "dump" && argc == 3) return Dump(argv[2]);
    if (command == "tags" && argc == 3) return Tags(argv[2]);
    if (command == "optimize" && (argc == 3 || argc == 4))
        return Cfile_mp4::OptimizeEx(argv[2], nullptr, argc == 4 ? argv[3] : nullptr, 1) ? 0 : 1;
    if (command == "set-tag" && argc == 5) return SetTagInFile(argv[2], argv[3], argv[4]);
    if (command == "samples" && argc == 4)
        return Samples(argv[2], static_cast<MP4TrackId>(std::strtoul(argv[3], nullptr, 10)));
    return 2;
}
