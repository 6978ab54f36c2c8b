// CAsyncSocket and CSocket. A blocking call of CSocket polls its socket in 10 ms steps and
// calls OnMessagePending between them; CancelBlockingCall ends it with WSAEINTR.
#include "afx/afxsock.h"

#include <string>

#include "afx/afxui.h"
#include "socket_os.h"

namespace {

// The longest single wait in a blocking call. A larger step delays timers and cancellation; a
// smaller one wakes the thread more often.
constexpr int kPumpStepMs = 10;

// Calls on a socket that is not created fail as Winsock's do.
bool Created(SOCKET s) {
    if (s != INVALID_SOCKET) return true;
    SetLastError(WSAENOTSOCK);
    return false;
}

}  // namespace

CAsyncSocket::~CAsyncSocket() {
    CAsyncSocket::Close();
}

BOOL CAsyncSocket::Create(UINT port, int type, long events, LPCTSTR address) {
    // A second Create without Close would lose the open socket's handle, so it is refused.
    if (m_hSocket != INVALID_SOCKET) {
        SetLastError(WSAEINVAL);
        return FALSE;
    }
    DWORD error = 0;
    m_hSocket = afxsockos::Open(type, &error);
    if (m_hSocket == INVALID_SOCKET) {
        SetLastError(error);
        return FALSE;
    }
    // With neither port nor address the socket stays unbound, and the system picks a local port
    // when it is first needed.
    if ((port != 0 || address) && !afxsockos::Bind(m_hSocket, address, port, &error)) {
        // The error is set after closing, because the close itself may change the last error.
        CAsyncSocket::Close();
        SetLastError(error);
        return FALSE;
    }
    m_lEvents = events;
    return TRUE;
}

BOOL CAsyncSocket::Connect(LPCTSTR address, UINT port) {
    if (!Created(m_hSocket)) return FALSE;
    DWORD error = 0;
    const int r = afxsockos::Connect(m_hSocket, address, port, &error);
    if (r == 0) return TRUE;
    // A connect still in progress also returns FALSE. The caller tells it from a failure by
    // WSAEWOULDBLOCK.
    SetLastError(r > 0 ? WSAEWOULDBLOCK : error);
    return FALSE;
}

// Makes a single attempt: the result may be less than length, and a full send buffer gives
// SOCKET_ERROR with WSAEWOULDBLOCK.
int CAsyncSocket::Send(const void* buffer, int length, int flags) {
    if (!Created(m_hSocket)) return SOCKET_ERROR;
    DWORD error = 0;
    const long n = afxsockos::Send(m_hSocket, buffer, length, flags, &error);
    if (n < 0) SetLastError(error);
    return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int CAsyncSocket::Receive(void* buffer, int length, int flags) {
    if (!Created(m_hSocket)) return SOCKET_ERROR;
    DWORD error = 0;
    const long n = afxsockos::Receive(m_hSocket, buffer, length, flags, &error);
    if (n < 0) SetLastError(error);
    return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

void CAsyncSocket::Close() {
    if (m_hSocket != INVALID_SOCKET) afxsockos::Close(m_hSocket);
    // Makes Close repeatable, which the destructor relies on after an explicit Close.
    m_hSocket = INVALID_SOCKET;
}

BOOL CAsyncSocket::AsyncSelect(long events) {
    m_lEvents = events;
    return m_hSocket != INVALID_SOCKET;
}

// Waits until the socket is ready, running OnMessagePending after each step without result. True
// means the operation is worth trying again, not that it will succeed. False means a poll error or
// a cancel, with the last error set.
bool CSocket::WaitReady(bool forWrite) {
    // Drops a leftover cancel, which would otherwise end this new wait.
    m_bCancelled = false;
    m_bBlocking = true;
    for (;;) {
        DWORD error = 0;
        const int r = afxsockos::Poll(m_hSocket, forWrite, kPumpStepMs, &error);
        if (r != 0) {
            m_bBlocking = false;
            if (r < 0) SetLastError(error);
            return r > 0;
        }
        OnMessagePending();
        // Tested right after OnMessagePending, since a timer handler run there may have called
        // CancelBlockingCall. Both flags are cleared so that the next call starts afresh.
        if (m_bCancelled) {
            m_bCancelled = false;
            m_bBlocking = false;
            SetLastError(WSAEINTR);
            return false;
        }
    }
}

BOOL CSocket::Connect(LPCTSTR address, UINT port) {
    if (!Created(m_hSocket)) return FALSE;
    DWORD error = 0;
    int r = afxsockos::Connect(m_hSocket, address, port, &error);
    if (r > 0) {
        // Writable only says that the attempt has ended; ConnectResult then tells whether it
        // succeeded.
        if (!WaitReady(true)) return FALSE;
        r = afxsockos::ConnectResult(m_hSocket, &error);
    }
    if (r < 0) {
        SetLastError(error);
        return FALSE;
    }
    NoteConnected(address, port);
    return TRUE;
}

// Returns only when all bytes are handed over or an error occurs. For length 1000, if 600 go out
// and the next try would block, it waits and continues at p + 600 with 400. After an error the
// part already sent is not reported.
int CSocket::Send(const void* buffer, int length, int flags) {
    if (!Created(m_hSocket)) return SOCKET_ERROR;
    const char* p = static_cast<const char*>(buffer);
    int sent = 0;
    while (sent < length) {
        DWORD error = 0;
        const long n = afxsockos::Send(m_hSocket, p + sent, length - sent, flags, &error);
        if (n >= 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (error != WSAEWOULDBLOCK) {
            SetLastError(error);
            return SOCKET_ERROR;
        }
        if (!WaitReady(true)) return SOCKET_ERROR;
    }
    return length;
}

// Tries first and waits only if nothing is there. It returns with whatever has arrived, which may
// be less than length; on a stream 0 means the peer has closed its side.
int CSocket::Receive(void* buffer, int length, int flags) {
    if (!Created(m_hSocket)) return SOCKET_ERROR;
    for (;;) {
        DWORD error = 0;
        const long n = afxsockos::Receive(m_hSocket, buffer, length, flags, &error);
        if (n >= 0) return static_cast<int>(n);
        if (error != WSAEWOULDBLOCK) {
            SetLastError(error);
            return SOCKET_ERROR;
        }
        if (!WaitReady(false)) return SOCKET_ERROR;
    }
}

void CSocket::Close() {
    CAsyncSocket::Close();
}

void CSocket::NoteConnected(LPCTSTR address, UINT port) {
    // A std::string must not be built from a null pointer, so a null address is traced as empty
    // text.
    afxui::TraceEvent("CONNECT " + std::string(address ? address : "") + " " +
                      std::to_string(port));
}

void CSocket::CancelBlockingCall() {
    // Outside a wait there is nothing to end, so the request is ignored.
    if (m_bBlocking) m_bCancelled = true;
}

BOOL CSocket::OnMessagePending() {
    MSG msg;
    // Handles at most one timer message per step. Input and paint messages stay queued, so their
    // handlers do not run in the middle of a blocking call.
    if (PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) DispatchMessage(&msg);
    return FALSE;
}
