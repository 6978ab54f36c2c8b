// Character-device open with its three failure texts (see devopen.h).
#include "devopen.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "devcall.h"

// Stats the path before opening it, so a missing node, a node of another kind and a refused open
// each print their own line. errno is saved around printf, which may change it, and restored for
// the caller.
int OpenCharDevice(const char* path, int flags) {
    struct stat st {};
    if (vexa::dev::dev_stat(path, &st) == -1) {
        int e = errno;
        std::printf("Cannot identify '%s': %d, %s\n", path, e, std::strerror(e));
        errno = e;
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        std::printf("%s is no device\n", path);
        errno = ENODEV;
        return -1;
    }
    int fd = vexa::dev::dev_open(path, flags);
    if (fd == -1) {
        int e = errno;
        std::printf("Cannot open '%s': %d, %s\n", path, e, std::strerror(e));
        errno = e;
        return -1;
    }
    return fd;
}
