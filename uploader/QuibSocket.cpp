// The time-out guard of CQuibSocket.
#include "QuibSocket.h"

void CQuibSocket::SetTimeOut() {
    m_nTimerID = ::SetTimer(nullptr, 0, SOCKET_TIMEOUT_MS, nullptr);
}

void CQuibSocket::KillTimeOut() {
    ::KillTimer(nullptr, m_nTimerID);
    m_nTimerID = 0;
}

BOOL CQuibSocket::OnMessagePending() {
    MSG msg;
    // Only this socket's own timer cancels: another timer's message is left to the base.
    if (m_nTimerID && ::PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE) &&
        msg.wParam == m_nTimerID) {
        ::PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE);
        CancelBlockingCall();
        return FALSE;
    }
    return CSocket::OnMessagePending();
}
