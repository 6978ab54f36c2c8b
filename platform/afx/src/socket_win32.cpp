// Socket calls over Winsock 2, non-blocking, with the system's own error codes.
#include <ws2tcpip.h>

#include <cstring>

#include "socket_os.h"

namespace {

// An empty address gives INADDR_ANY, a numeric one is converted directly, and only other text goes
// to the name look-up. The result is always IPv4.
bool Resolve(const char* address, UINT port, sockaddr_in* out, DWORD* error) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    // Only the low 16 bits of port are used, in network byte order.
    out->sin_port = htons(static_cast<u_short>(port));
    if (!address || !*address) {
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_pton(AF_INET, address, &out->sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    // This look-up can block for as long as the resolver takes, even for a non-blocking socket.
    if (getaddrinfo(address, nullptr, &hints, &found) != 0 || !found) {
        *error = WSAHOST_NOT_FOUND;
        return false;
    }
    // Only the first result is used, copied out before the list is freed.
    out->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

BOOL AfxSocketInit(void*) {
    WSADATA data;
    // Winsock calls fail with WSANOTINITIALISED until this has succeeded, so it must run before
    // the first socket is created.
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? TRUE : FALSE;
}

namespace afxsockos {

SOCKET Open(int type, DWORD* error) {
    // Whatever is not SOCK_STREAM becomes a datagram socket.
    const int kind = type == SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    SOCKET s = ::socket(AF_INET, kind, 0);
    if (s == INVALID_SOCKET) {
        *error = static_cast<DWORD>(WSAGetLastError());
        return INVALID_SOCKET;
    }
    u_long nonBlocking = 1;
    // Without non-blocking mode CSocket would wait inside Winsock and could not be cancelled. On
    // failure the error is read before closesocket, which may replace it.
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        *error = static_cast<DWORD>(WSAGetLastError());
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

bool Bind(SOCKET s, const char* address, UINT port, DWORD* error) {
    sockaddr_in addr;
    if (!Resolve(address, port, &addr, error)) return false;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = static_cast<DWORD>(WSAGetLastError());
        return false;
    }
    return true;
}

int Connect(SOCKET s, const char* address, UINT port, DWORD* error) {
    sockaddr_in addr;
    if (!Resolve(address, port, &addr, error)) return -1;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 0;
    const int e = WSAGetLastError();
    // This is how Winsock says that the connect has started; the caller waits for the socket and
    // then asks ConnectResult.
    if (e == WSAEWOULDBLOCK) return 1;
    *error = static_cast<DWORD>(e);
    return -1;
}

int ConnectResult(SOCKET s, DWORD* error) {
    int e = 0;
    int len = sizeof e;
    // SO_ERROR holds the outcome of the finished attempt, 0 for success. If the query fails, its
    // own error is used.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) != 0) {
        e = WSAGetLastError();
    }
    if (e == 0) return 0;
    *error = static_cast<DWORD>(e);
    return -1;
}

long Send(SOCKET s, const void* buffer, int length, int flags, DWORD* error) {
    // No signal flag is needed, since Windows has no SIGPIPE.
    const int n = ::send(s, static_cast<const char*>(buffer), length, flags);
    if (n != SOCKET_ERROR) return n;
    *error = static_cast<DWORD>(WSAGetLastError());
    return -1;
}

long Receive(SOCKET s, void* buffer, int length, int flags, DWORD* error) {
    const int n = ::recv(s, static_cast<char*>(buffer), length, flags);
    if (n != SOCKET_ERROR) return n;
    *error = static_cast<DWORD>(WSAGetLastError());
    return -1;
}

int Poll(SOCKET s, bool forWrite, int ms, DWORD* error) {
    fd_set ready, failed;
    // select overwrites the sets with its results, so they are built anew for each call.
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    // A connect that fails shows in the exception set, not as writable.
    FD_SET(s, &failed);
    // Splits the time into seconds and microseconds: 10 ms gives 0 and 10000, 1500 ms gives 1 and
    // 500000.
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument, so 0 will do.
    const int n =
        select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &wait);
    if (n == SOCKET_ERROR) {
        *error = static_cast<DWORD>(WSAGetLastError());
        return -1;
    }
    // The count covers all sets, so a socket in both gives 2; callers see just 1.
    return n > 0 ? 1 : 0;
}

void Close(SOCKET s) {
    closesocket(s);
}

}  // namespace afxsockos
