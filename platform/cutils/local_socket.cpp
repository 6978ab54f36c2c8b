// Local sockets of the reserved, file-system and abstract namespaces (see sockets.h).
#include "cutils/sockets.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "approot.h"

namespace {

// Fills `addr` for `name`; returns the address length, or -1 (ENAMETOOLONG, EINVAL).
int make_address(const char* name, int ns, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_LOCAL;
    std::string path;
    size_t offset = 0;
    switch (ns) {
        case ANDROID_SOCKET_NAMESPACE_ABSTRACT:
            offset = 1;  // leading NUL
            path = name;
            break;
        case ANDROID_SOCKET_NAMESPACE_RESERVED:
            path = vexa::appliance_path(std::string(ANDROID_RESERVED_SOCKET_PREFIX) + name);
            break;
        case ANDROID_SOCKET_NAMESPACE_FILESYSTEM:
            path = name;
            break;
        default:
            errno = EINVAL;
            return -1;
    }
    if (offset + path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr->sun_path + offset, path.data(), path.size());
    return static_cast<int>(offsetof(sockaddr_un, sun_path) + offset + path.size() + 1 -
                            (ns == ANDROID_SOCKET_NAMESPACE_ABSTRACT ? 1 : 0));
}

}  // namespace

extern "C" int socket_local_server(const char* name, int namespaceId, int type) {
    sockaddr_un addr;
    int len = make_address(name, namespaceId, &addr);
    if (len < 0) return -1;
    int fd = ::socket(AF_LOCAL, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (namespaceId != ANDROID_SOCKET_NAMESPACE_ABSTRACT) {
        ::unlink(addr.sun_path);
        if (namespaceId == ANDROID_SOCKET_NAMESPACE_RESERVED) {
            vexa::make_parent_dirs(std::string(ANDROID_RESERVED_SOCKET_PREFIX) + name);
        }
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(len)) < 0 ||
        ((type == SOCK_STREAM || type == SOCK_SEQPACKET) && ::listen(fd, 4) < 0)) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

extern "C" int socket_local_client(const char* name, int namespaceId, int type) {
    sockaddr_un addr;
    int len = make_address(name, namespaceId, &addr);
    if (len < 0) return -1;
    int fd = ::socket(AF_LOCAL, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(len)) < 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}
