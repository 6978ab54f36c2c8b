// Memory files and big-endian reads of the Boxlet fuzz targets.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "mp4util.h"

namespace fuzzfile {

constexpr int kSlots = 3;

// Memory file number `slot` (below kSlots), holding the bytes: made once for the run and filled
// anew for each input (not made and closed for every input); -1 when one cannot be had.
inline int MemoryFile(int slot, const u8* data, size_t size) {
    static int files[kSlots] = {-1, -1, -1};
    if (files[slot] < 0) files[slot] = memfd_create("boxlet-fuzz", 0);
    int fd = files[slot];
    if (fd < 0 || ftruncate(fd, 0) != 0) return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return fd;
}

// A path the library opens as it opens any file.
inline std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

inline u64 Be(const u8* p, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

}  // namespace fuzzfile
