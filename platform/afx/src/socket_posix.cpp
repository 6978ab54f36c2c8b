// Socket calls over BSD sockets, errors mapped to the Winsock codes callers compare against.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket_os.h"

namespace {

// Codes without a case of their own come out as WSAEINVAL, so an error that callers must tell
// apart needs a case here.
DWORD Wsa(int e) {
    switch (e) {
        case EINTR:
            return WSAEINTR;
        case EBADF:
            return WSAENOTSOCK;
        case EACCES:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
            return WSAEMFILE;
        // CSocket's loops wait on this code instead of failing. EWOULDBLOCK has the same value on
        // Linux, where a second case for it would not compile.
        case EAGAIN:
            return WSAEWOULDBLOCK;
        // Winsock reports a non-blocking connect that has started as WSAEWOULDBLOCK.
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EALREADY:
            return WSAEALREADY;
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
            return WSAECONNRESET;
        // Winsock has no broken-pipe code, so sending to a peer that has gone reads as a reset
        // connection.
        case EPIPE:
            return WSAECONNRESET;
        case ENOBUFS:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            return WSAEINVAL;
    }
}

int Fd(SOCKET s) {
    return static_cast<int>(s);
}

// Fills in an IPv4 address from nothing, a numeric address or a host name, tried in that order so
// that numeric ones need no look-up.
bool Resolve(const char* address, UINT port, sockaddr_in* out, DWORD* error) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    // Network byte order is required. The cast keeps the low 16 bits, so 70000 would become 4464.
    out->sin_port = htons(static_cast<uint16_t>(port));
    if (!address || !*address) {
        // For Bind this means all local interfaces.
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_pton(AF_INET, address, &out->sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    // The look-up blocks until the resolver answers, although the socket is non-blocking; CSocket
    // handles no timers during that time.
    if (getaddrinfo(address, nullptr, &hints, &found) != 0 || !found) {
        *error = WSAHOST_NOT_FOUND;
        return false;
    }
    // Takes the first address found and copies it before freeaddrinfo releases the list.
    out->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

BOOL AfxSocketInit(void*) {
    // A peer that goes away gives an error, not SIGPIPE: every send says MSG_NOSIGNAL. The
    // signal keeps its default, so that standard output into a pipe whose reader has gone
    // ends the program, as with every command-line program here.
    return TRUE;
}

namespace afxsockos {

SOCKET Open(int type, DWORD* error) {
    // Every type other than SOCK_STREAM gives a datagram socket.
    const int kind = type == SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    // The socket must be non-blocking, or CSocket would hang inside the system call and never
    // reach OnMessagePending. SOCK_CLOEXEC keeps it out of programs started with exec.
    const int fd = ::socket(AF_INET, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = Wsa(errno);
        return INVALID_SOCKET;
    }
    return fd;
}

bool Bind(SOCKET s, const char* address, UINT port, DWORD* error) {
    sockaddr_in addr;
    if (!Resolve(address, port, &addr, error)) return false;
    if (::bind(Fd(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = Wsa(errno);
        return false;
    }
    return true;
}

int Connect(SOCKET s, const char* address, UINT port, DWORD* error) {
    sockaddr_in addr;
    if (!Resolve(address, port, &addr, error)) return -1;
    if (::connect(Fd(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 0;
    // A connect interrupted by a signal carries on in the background, so EINTR is treated as in
    // progress; a repeated call would give EALREADY.
    if (errno == EINPROGRESS || errno == EINTR) return 1;
    *error = Wsa(errno);
    return -1;
}

int ConnectResult(SOCKET s, DWORD* error) {
    int e = 0;
    socklen_t len = sizeof e;
    // Reading SO_ERROR also clears it, so the outcome can be fetched only once. If getsockopt
    // itself fails, its errno takes the place of the outcome.
    if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    if (e == 0) return 0;
    *error = Wsa(e);
    return -1;
}

long Send(SOCKET s, const void* buffer, int length, int flags, DWORD* error) {
    for (;;) {
        const ssize_t n = ::send(Fd(s), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        // EINTR means that no byte was moved, so repeating the call neither loses nor doubles
        // data.
        if (errno == EINTR) continue;
        *error = Wsa(errno);
        return -1;
    }
}

long Receive(SOCKET s, void* buffer, int length, int flags, DWORD* error) {
    for (;;) {
        const ssize_t n = ::recv(Fd(s), buffer, static_cast<size_t>(length), flags);
        // On a stream, 0 is the peer's orderly close and is passed on as a result, not an error.
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        *error = Wsa(errno);
        return -1;
    }
}

int Poll(SOCKET s, bool forWrite, int ms, DWORD* error) {
    pollfd p{Fd(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, ms);
    if (n < 0) {
        // A signal counts as a step without result: WaitReady runs OnMessagePending and polls
        // again.
        if (errno == EINTR) return 0;
        *error = Wsa(errno);
        return -1;
    }
    // poll reports POLLERR and POLLHUP without being asked, so a failed socket also ends the wait
    // and the following call gets the error.
    return n > 0 ? 1 : 0;
}

void Close(SOCKET s) {
    ::close(Fd(s));
}

}  // namespace afxsockos
