// Fuzz target: the recording API fed arbitrary video and audio samples (what a damaged or
// hostile encoder could hand over), into a memory file, then the file read back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boxlet.h"
#include "mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int fd = memfd_create("boxlet-writer-fuzz", 0);
    if (fd < 0) return 0;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // The first byte picks the frame rate (0: unknown, the durations decide).
    double fps = data[0] % 3 == 0 ? 0.0 : (data[0] % 3 == 1 ? 30.0 : 60.0);
    void* h = MP4_Create(path.c_str(), data[1] & 1 ? 0 : 64, data[1] & 1 ? 0 : 48, 1000, fps, 32000,
                         44100, 2);
    if (h) {
        // Then records: kind and duration byte, 16-bit length, the bytes.
        size_t at = 2;
        while (at + 4 <= size) {
            uint8_t kind = data[at];
            int duration = static_cast<int8_t>(data[at + 1]);
            size_t length = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
            at += 4;
            if (length > size - at) length = size - at;
            std::vector<unsigned char> sample(data + at, data + at + length);
            if (kind & 1)
                MP4_AddAudioSample(h, sample.data(), static_cast<int>(sample.size()), 1024);
            else
                MP4_AddVideoSample(h, sample.data(), static_cast<int>(sample.size()), duration);
            at += length;
        }
        MP4_Close(h);
        std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(path.c_str(), nullptr, 0));
        if (file) {
            for (u32 t = 0; t < file->m_pTracks.Size(); t++) {
                MP4Track* track = file->m_pTracks[t];
                for (MP4SampleId id = 1; id <= track->GetNumberOfSamples() && id <= 64; id++) {
                    u8* bytes = nullptr;
                    u32 n = 0;
                    track->ReadSample(id, &bytes, &n, nullptr, nullptr, nullptr, nullptr);
                    MP4Free(bytes);
                }
            }
        }
    }
    close(fd);
    return 0;
}
