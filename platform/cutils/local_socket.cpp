// Local sockets of the reserved, file-system and abstract namespaces (see sockets.h).
#include "cutils/sockets.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "approot.h"
#include "localaddr.h"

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

// A new socket of `type` bound to `addr` (of `len` bytes), given `perm` when that is not -1,
// and listening for the connected types; -1 with errno set.
int bind_server(const sockaddr* addr, socklen_t len, int type, mode_t perm) {
    int fd = ::socket(AF_LOCAL, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const char* path = reinterpret_cast<const sockaddr_un*>(addr)->sun_path;
    if (::bind(fd, addr, len) < 0 || (perm != static_cast<mode_t>(-1) && ::chmod(path, perm) < 0) ||
        ((type == SOCK_STREAM || type == SOCK_SEQPACKET) && ::listen(fd, 4) < 0)) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The reserved namespace's directory, made as the board's image has it; false (errno set)
// when it could not be, so the failure names the directory's cause.
bool make_reserved_dir(const char* name, int ns) {
    return ns != ANDROID_SOCKET_NAMESPACE_RESERVED ||
           vexa::make_parent_dirs(std::string(ANDROID_RESERVED_SOCKET_PREFIX) + name);
}

}  // namespace

extern "C" int socket_local_server(const char* name, int namespaceId, int type) {
    sockaddr_un addr;
    int len = make_address(name, namespaceId, &addr);
    if (len < 0) return -1;
    if (namespaceId != ANDROID_SOCKET_NAMESPACE_ABSTRACT) {
        ::unlink(addr.sun_path);
        if (!make_reserved_dir(name, namespaceId)) return -1;
    }
    return bind_server(reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(len), type,
                       static_cast<mode_t>(-1));
}

extern "C" int socket_local_server_perm(const char* name, int namespaceId, int type, mode_t perm) {
    if (namespaceId == ANDROID_SOCKET_NAMESPACE_ABSTRACT)
        return socket_local_server(name, namespaceId, type);
    sockaddr_un final_addr;
    if (make_address(name, namespaceId, &final_addr) < 0) return -1;
    if (!make_reserved_dir(name, namespaceId)) return -1;
    const std::string path = final_addr.sun_path;
    const size_t slash = path.rfind('/');
    std::string dir =
        (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.sock.XXXXXX";
    // Made 0700: nobody else can reach the socket before it has its mode and its name.
    if (::mkdtemp(dir.data()) == nullptr) return -1;
    int saved = 0;
    int fd = -1;
    // Longer than the final path: an address that holds the final path may not hold this
    // one, so it is reached through the directory.
    const std::string inside = dir + "/s";
    const vexa::LocalAddress addr(inside);
    if (!addr.ok()) {
        saved = errno;
    } else {
        fd = bind_server(addr.get(), addr.size(), type, perm);
        if (fd < 0 || ::rename(inside.c_str(), path.c_str()) < 0) saved = errno;
    }
    if (saved != 0) {
        ::unlink(inside.c_str());
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ::rmdir(dir.c_str());
    if (fd < 0) errno = saved;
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
