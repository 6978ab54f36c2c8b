// CQuibSocket: a blocking TCP socket whose guarded calls give up after 5 seconds with
// WSAEINTR. Each user creates one per connection and uses it from one thread at a time; a
// guard's timer belongs to the thread that set it.
#pragma once

#include "UploadProtocol.h"
#include "afx/afxsock.h"

class CQuibSocket : public CSocket {
public:
    UINT_PTR m_nTimerID = 0;  // the thread timer guarding the current blocking call

    void SetTimeOut();
    void KillTimeOut();

    // SetTimeOut, the call, KillTimeOut, keeping the call's error for GetLastError.
    template <class Call>
    auto Guarded(Call call) {
        SetTimeOut();
        auto result = call();
        const DWORD error = ::GetLastError();
        KillTimeOut();
        ::SetLastError(error);
        return result;
    }
    BOOL GuardedCreate() {
        return Guarded([this] { return Create(0, SOCK_STREAM, 63, nullptr); });
    }
    BOOL GuardedConnect(UINT port) {
        return Guarded([this, port] { return Connect(kApplianceAddress, port); });
    }
    int GuardedSend(const void* buffer, int length) {
        return Guarded([=] { return Send(buffer, length); });
    }
    int GuardedReceive(void* buffer, int length) {
        return Guarded([=] { return Receive(buffer, length); });
    }

protected:
    BOOL OnMessagePending() override;
};
