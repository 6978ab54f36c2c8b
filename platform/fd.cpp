// Descriptor helpers (see fd.h): the opening of a file to be read whole.
#include "fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace vexa {

int OpenRegular(const char* path, uint64_t* size, std::string* cause) {
    // Non-blocking only for the open: a FIFO is refused, not waited on.
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    int err = !fd.ok() ? errno : ::fstat(fd.get(), &st) != 0 ? errno : 0;
    if (err == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
    if (err == 0 && !S_ISREG(st.st_mode)) {
        *cause = "not a regular file";
        return -1;
    }
    if (err == 0) {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err != 0) {
        *cause = std::strerror(err);
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd.release();
}

}  // namespace vexa
