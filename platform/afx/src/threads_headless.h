// Thread objects of the headless backend, behind Win32-like thread handles.
#pragma once

#include <functional>

#include "afx/winapi.h"

namespace afxheadless {

// Starts body on a new thread (held until ResumeThreadHandle when suspended). The handle
// stays valid until CloseHandle, also after the thread has ended.
HANDLE StartThread(std::function<DWORD()> body, bool suspended, DWORD* threadId);
DWORD ResumeThreadHandle(HANDLE thread);
// Drops the ending thread's message queue.
void OnThreadEnd();

}  // namespace afxheadless
