// Local socket addresses for paths of any length (see localaddr.h).
#include "localaddr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vexa {

LocalAddress::LocalAddress(const std::string& path) {
    addr_.sun_family = AF_LOCAL;
    std::string name = path;
    // The comparison keeps a byte for the terminating zero: with Linux's 108-byte sun_path, 107
    // characters fit directly and 108 take the detour.
    if (path.size() >= sizeof addr_.sun_path) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            errno = ENAMETOOLONG;
            return;
        }
        const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
        dir_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0) return;
        // The substring keeps its slash: with descriptor 5, "/long/dir/cam.sock" becomes
        // "/proc/self/fd/5/cam.sock".
        name = "/proc/self/fd/" + std::to_string(dir_) + path.substr(slash);
        if (name.size() >= sizeof addr_.sun_path) {
            errno = ENAMETOOLONG;
            return;
        }
    }
    std::memcpy(addr_.sun_path, name.data(), name.size());
    // Counts the terminating zero, already there from addr_'s zero initialisation; early returns
    // leave len_ 0, which ok() reports as failure.
    len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
}

LocalAddress::~LocalAddress() {
    if (dir_ >= 0) ::close(dir_);
}

}  // namespace vexa
