// Device-events seam (see uevent.h): netlink on the board, the simulator's socket on a host.
#include "uevent.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "approot.h"
#include "localaddr.h"

namespace vexa::uevent {

namespace {

// Receives one message with the sender's credentials; *from and *from_len take the
// sender's address. Returns the length, or -1; *cred_ok tells whether credentials came.
ssize_t receive_with_credentials(int fd, char* buf, size_t size, void* from, socklen_t from_len,
                                 ucred* cred, bool* cred_ok) {
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = from_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    *cred_ok = false;
    if (n < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(cred, CMSG_DATA(c), sizeof *cred);
            *cred_ok = true;
        }
    }
    return n;
}

}  // namespace

#ifdef VEXA_BOARD

int open_socket() {
    return ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
}

int set_receive_buffer(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
}

int bind_socket(int fd) {
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<__u32>(::getpid());
    addr.nl_groups = 0xFFFFFFFF;
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

ssize_t receive(int fd, char* buf, size_t size) {
    sockaddr_nl from{};
    ucred cred{};
    bool cred_ok = false;
    ssize_t n = receive_with_credentials(fd, buf, size, &from, sizeof from, &cred, &cred_ok);
    if (n <= 0) return n;
    // Only the kernel may speak here: root credentials and netlink port 0.
    if (!cred_ok || cred.uid != 0 || from.nl_pid != 0) return -1;
    return n;
}

std::string sim_socket_path() {
    return {};
}

std::string source_name() {
    return "netlink";
}
int uevent_send(const void*, size_t) {
    errno = ENOTSUP;
    return -1;
}

#else

namespace {
constexpr const char* kSimSocket = "/dev/socket/uevent";
}  // namespace

std::string sim_socket_path() {
    return appliance_path(kSimSocket);
}

std::string source_name() {
    return sim_socket_path();
}

int open_socket() {
    return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int set_receive_buffer(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// The socket's path is a little longer than the control socket's: it works at every root
// where that one does (see localaddr.h).
int bind_socket(int fd) {
    const std::string path = sim_socket_path();
    if (!make_parent_dirs(kSimSocket)) return -1;
    const LocalAddress addr(path);
    if (!addr.ok()) return -1;
    // A stale socket that cannot be removed (a read-only root) would fail the bind as
    // "Address already in use": the removal's own cause is the true one.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    if (::bind(fd, addr.get(), addr.size()) != 0) return -1;
    return ::chmod(path.c_str(), 0660);
}

ssize_t receive(int fd, char* buf, size_t size) {
    sockaddr_un from{};
    ucred cred{};
    bool cred_ok = false;
    ssize_t n = receive_with_credentials(fd, buf, size, &from, sizeof from, &cred, &cred_ok);
    if (n <= 0) return n;
    if (!cred_ok || (cred.uid != 0 && cred.uid != ::getuid())) return -1;
    return n;
}

int uevent_send(const void* event, size_t length) {
    const LocalAddress addr(sim_socket_path());
    if (!addr.ok()) return -1;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ssize_t n = ::sendto(fd, event, length, 0, addr.get(), addr.size());
    int saved = errno;
    ::close(fd);
    errno = saved;
    return n == static_cast<ssize_t>(length) ? 0 : -1;
}

#endif

int set_pass_credentials(int fd) {
    int one = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
}

}  // namespace vexa::uevent
