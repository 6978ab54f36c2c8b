// Threads, the application object, the program entry and message boxes.
#include <atomic>

#include "afx/afxwin.h"
#include "afx/afxui.h"
#include "threads_os.h"

namespace {

// Atomic because any thread may call AfxGetApp.
std::atomic<CWinApp*> g_app{nullptr};
// Stays null on a thread that neither AfxBeginThread nor AfxWinMain has set up.
thread_local CWinThread* t_thread = nullptr;

}  // namespace

CWinThread::~CWinThread() {
    if (m_hThread) CloseHandle(m_hThread);
}

DWORD CWinThread::ResumeThread() {
    return afxthreads::ResumeThreadHandle(m_hThread);
}

CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int, UINT, DWORD createFlags, void*) {
    auto* thread = new CWinThread;
    // Always held until the object is complete, so an auto-deleting thread that ends at once
    // cannot free it under our feet.
    thread->m_hThread = afxthreads::StartThread(
        [thread, proc, param]() -> DWORD {
            // Set before proc runs, so that AfxGetThread works inside it.
            t_thread = thread;
            const UINT code = proc(param);
            t_thread = nullptr;
            // The flag is read after proc returns, so an owner who cleared it must keep the object
            // until the thread has ended. After the delete only the local code is used.
            if (thread->m_bAutoDelete) delete thread;
            return code;
        },
        true, &thread->m_nThreadID);
    // From here an auto-deleting thread may end and free the object even before the caller gets
    // the pointer.
    if (!(createFlags & CREATE_SUSPENDED)) afxthreads::ResumeThreadHandle(thread->m_hThread);
    return thread;
}

CWinThread* AfxGetThread() {
    return t_thread;
}

CWinApp::CWinApp(LPCTSTR) {
    g_app = this;
}

CWinApp::~CWinApp() {
    CWinApp* self = this;
    // Clears the pointer only if it still names this object. The call needs a variable it can
    // overwrite on a mismatch, hence self.
    g_app.compare_exchange_strong(self, nullptr);
    // The main thread's handle is not ours to close.
    m_hThread = nullptr;
}

BEGIN_MESSAGE_MAP(CWinApp, CWinThread)
END_MESSAGE_MAP()

HICON CWinApp::LoadIcon(UINT id) const {
    return afxui::LoadIcon(id);
}

void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() {
    return g_app.load();
}

int AfxWinMain() {
    CWinApp* app = AfxGetApp();
    if (!app) return -1;
    app->m_nThreadID = GetCurrentThreadId();
    t_thread = app;
    int code = 0;
    if (app->InitInstance()) {
        MSG msg;
        while (GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
        // The loop ends on WM_QUIT, whose wParam carries the exit code.
        code = static_cast<int>(msg.wParam);
    }
    const int exitCode = app->ExitInstance();
    // A nonzero quit code wins: quit 3 with ExitInstance 5 gives 3, quit 0 gives 5.
    return code ? code : exitCode;
}

int AfxMessageBox(LPCTSTR text, UINT type, UINT) {
    CWinApp* app = AfxGetApp();
    HWND owner = app && app->m_pMainWnd ? app->m_pMainWnd->m_hWnd : nullptr;
    return afxui::MessageBox(owner, text ? text : "", afxui::ProgramName(), type);
}

int AfxMessageBox(UINT promptId, UINT type, UINT helpId) {
    // An id without a string shows an empty box.
    return AfxMessageBox(afxui::LoadString(promptId).c_str(), type, helpId);
}
