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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = fopen("/dev/null", "w");
    int in = MemoryFile(data, size);
    if (in < 0) return 0;
    {
        Cfile_mp4 file(MP4_DETAILS_TABLE);
        if (MP4OpenFileStream(&file, FdPath(in).c_str(), "rb")) {
            std::unique_ptr<Catom> root(MP4ReadRootAtom(&file));
            root->Dump(sink, 0, true);
            fflush(sink);
            delete file.m_dataStream;
            file.m_dataStream = nullptr;
            int out = memfd_create("boxlet-fuzz-out", 0);
            if (out >= 0 && MP4OpenFileStream(&file, FdPath(out).c_str(), "wb+")) {
                for (u32 i = 0; i < root->GetNumberOfChildAtoms(); i++) {
                    Catom* atom = root->GetChildAtom(i);
                    if (!HoldsMediaData(atom)) atom->Write();
                }
            }
            delete file.m_dataStream;
            file.m_dataStream = nullptr;
            if (out >= 0) close(out);
        }
    }
    close(in);
    return 0;
}
