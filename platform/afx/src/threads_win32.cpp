// Thread objects over Win32 threads, and the OLE start-up of the user-interface thread.
#include "threads_os.h"

// After winapi.h, which brings the system headers in the order they need.
#include <ole2.h>
#include <process.h>

#include <memory>

namespace {

using Body = std::function<DWORD()>;

unsigned __stdcall Entry(void* param) {
    std::unique_ptr<Body> body(static_cast<Body*>(param));
    return (*body)();
}

}  // namespace

namespace afxthreads {

HANDLE StartThread(std::function<DWORD()> body, bool suspended, DWORD* threadId) {
    auto* owned = new Body(std::move(body));
    unsigned id = 0;
    // Through the C runtime, so that it knows the thread.
    const uintptr_t handle =
        _beginthreadex(nullptr, 0, Entry, owned, suspended ? CREATE_SUSPENDED : 0, &id);
    if (!handle) {
        delete owned;
        return nullptr;
    }
    if (threadId) *threadId = id;
    return reinterpret_cast<HANDLE>(handle);
}

DWORD ResumeThreadHandle(HANDLE thread) {
    return ::ResumeThread(thread);
}

}  // namespace afxthreads

BOOL AfxOleInit() {
    const HRESULT result = OleInitialize(nullptr);
    return SUCCEEDED(result) ? TRUE : FALSE;
}
