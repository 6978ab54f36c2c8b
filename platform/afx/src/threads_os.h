// Thread objects of the backend, behind Win32 thread handles.
#pragma once

#include <functional>

#include "afx/winapi.h"

namespace afxthreads {

// Starts body on a new thread (held until ResumeThreadHandle when suspended). The handle
// stays valid until CloseHandle, also after the thread has ended.
HANDLE StartThread(std::function<DWORD()> body, bool suspended, DWORD* threadId);
DWORD ResumeThreadHandle(HANDLE thread);

}  // namespace afxthreads
