// Sender credentials of command datagrams (see ipcCred.h).
#include "ipcCred.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Reads the one permitted uid from the environment and receives datagrams together with the uid
// and pid of their sender. PassCredentials has to succeed on a socket first, because
// RecvWithSender looks for the sender only in the control message that the kernel then attaches.
// Comparing the two uids is left to the caller.
uid_t AllowedSenderUid(bool* bad) {
    if (bad) *bad = false;
    const char* text = std::getenv("QUIBSHELL_ALLOWED_UID");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    // "12x" fails because strtoul stops at the x. A leading minus is tested apart since strtoul
    // would negate the number, and 4294967295 is kept out because chown reads that uid as "no
    // change".
    if (errno != 0 || *end != '\0' || *text == '-' || value >= static_cast<unsigned long>(-1u)) {
        if (bad) *bad = true;
        return 0;
    }
    return static_cast<uid_t>(value);
}

bool PassCredentials(int fd) {
    int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

ssize_t RecvWithSender(int fd, char* buf, size_t size, bool* hasCred, uid_t* uid, pid_t* pid) {
    *hasCred = false;
    struct iovec iov {};
    iov.iov_base = buf;
    iov.iov_len = size;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return n;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            *hasCred = true;
            *uid = cred.uid;
            *pid = cred.pid;
        }
    }
    return n;
}
