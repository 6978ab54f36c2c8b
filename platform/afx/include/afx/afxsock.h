// Sockets: CAsyncSocket (non-blocking calls) and CSocket (blocking calls that wait while
// calling OnMessagePending, where a derived class may cancel them). Errors are the Winsock
// codes, read with GetLastError on the calling thread.
#pragma once

#include <atomic>

#include "afx/afxwin.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>

typedef intptr_t SOCKET;
#define INVALID_SOCKET ((SOCKET)(-1))
#define SOCKET_ERROR (-1)

#define FD_READ 0x01
#define FD_WRITE 0x02
#define FD_OOB 0x04
#define FD_ACCEPT 0x08
#define FD_CONNECT 0x10
#define FD_CLOSE 0x20

#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEMSGSIZE 10040
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSAHOST_NOT_FOUND 11001
#endif  // _WIN32

BOOL AfxSocketInit(void* data = nullptr);

class CAsyncSocket : public CObject {
public:
    CAsyncSocket() = default;
    ~CAsyncSocket() override;
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    SOCKET m_hSocket = INVALID_SOCKET;

    // A socket bound to the given local port (0: any) and address (NULL: any).
    BOOL Create(UINT port = 0, int type = SOCK_STREAM, long events = 63, LPCTSTR address = nullptr);
    // Dotted IPv4 addresses or host names. Non-blocking here: WSAEWOULDBLOCK while pending.
    virtual BOOL Connect(LPCTSTR address, UINT port);
    virtual int Send(const void* buffer, int length, int flags = 0);
    virtual int Receive(void* buffer, int length, int flags = 0);
    virtual void Close();
    BOOL AsyncSelect(long events = 63);
    static int GetLastError() { return static_cast<int>(::GetLastError()); }

protected:
    long m_lEvents = 0;
};

class CSocket : public CAsyncSocket {
public:
    CSocket() = default;

    // Blocking forms: they wait until done, calling OnMessagePending about every 10 ms.
    // Send returns the whole length or SOCKET_ERROR.
    BOOL Connect(LPCTSTR address, UINT port) override;
    int Send(const void* buffer, int length, int flags = 0) override;
    int Receive(void* buffer, int length, int flags = 0) override;
    void Close() override;
    // Ends the blocking call in progress on this socket with WSAEINTR.
    void CancelBlockingCall();
    BOOL IsBlocking() const { return m_bBlocking.load(); }

protected:
    // Called while a blocking call waits. The base removes and dispatches the calling
    // thread's next WM_TIMER message, so that a later timer's message can come forward.
    virtual BOOL OnMessagePending();

private:
    // Waits until the socket can be read or written; false when cancelled or failed.
    bool WaitReady(bool forWrite);
    static void NoteConnected(LPCTSTR address, UINT port);
    std::atomic<bool> m_bBlocking{false};
    std::atomic<bool> m_bCancelled{false};
};
