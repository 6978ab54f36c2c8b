// Fuzz target: a whole file through the read side: the tree read, the track summaries, the
// metadata items, Load with every sample read out, Optimize into a second file, and Modify
// with a tag set and the file finished.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filemp4.h"
#include "mp4.h"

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

void ReadEverything(const std::string& path) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int in = MemoryFile(data, size);
    if (in < 0) return 0;
    ReadEverything(FdPath(in));
    int out = memfd_create("boxlet-read-fuzz-out", 0);
    if (out >= 0) {
        if (Cfile_mp4::OptimizeEx(FdPath(in).c_str(), nullptr, FdPath(out).c_str(), 0))
            ReadEverything(FdPath(out));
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
