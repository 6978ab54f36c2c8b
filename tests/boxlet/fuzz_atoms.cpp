// Fuzz target: a whole file read into the atom tree, dumped with its tables, and every box but
// the media data written back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "atoms.h"
#include "mp4.h"
#include "mp4file.h"
#include "mp4track.h"

namespace {

int MemoryFile(const uint8_t* data, size_t size) {
    int fd = memfd_create("boxlet-fuzz", 0);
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

// The media data is written by the file layer, never as an atom.
bool HoldsMediaData(Catom* atom) {
    if (ATOMID(atom->GetType()) == ATOMID("mdat")) return true;
    for (u32 i = 0; i < atom->GetNumberOfChildAtoms(); i++)
        if (HoldsMediaData(atom->GetChildAtom(i))) return true;
    return false;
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
    static FILE* sink = fopen("/dev/null", "w");
    int in = MemoryFile(data, size);
    if (in < 0) return 0;
    {
        std::unique_ptr<Cfile_mp4> file(
            Cfile_mp4::Read(FdPath(in).c_str(), nullptr, MP4_DETAILS_TABLE));
        if (file) {
            Catom* root = file->GetRootAtom();
            root->Dump(sink, 0, true);
            fflush(sink);
            ReadTrackTables(file.get());
            file->CloseStream();
            int out = memfd_create("boxlet-fuzz-out", 0);
            MP4Free(file->m_fileName);
            file->m_fileName = MP4Stralloc(FdPath(out).c_str());
            file->m_mode = 'w';
            if (out >= 0 && file->Open("wb+", nullptr, false)) {
                for (u32 i = 0; i < root->GetNumberOfChildAtoms(); i++) {
                    Catom* atom = root->GetChildAtom(i);
                    if (!HoldsMediaData(atom)) atom->Write();
                }
            }
            file->CloseStream();
            if (out >= 0) close(out);
        }
    }
    close(in);
    return 0;
}
