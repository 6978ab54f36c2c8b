// The few window-system, thread and error calls the framework builds on. On Linux they are
// implemented by the headless backend (per-thread message queues, thread timers, thread
// handles); a Win32 build takes them from the system instead.
#pragma once

#include <cstdint>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
// Winsock 2 must come before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <tchar.h>
#else

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned int UINT;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef uint32_t COLORREF;
typedef void* LPVOID;
typedef void* HANDLE;
typedef char TCHAR;
typedef const char* LPCTSTR;
typedef char* LPTSTR;

struct HWND__;
typedef HWND__* HWND;
struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
struct HFONT__;
typedef HFONT__* HFONT;
struct HDC__;
typedef HDC__* HDC;

#define TRUE 1
#define FALSE 0
#define _T(x) x
#define CALLBACK
#define PASCAL

struct POINT {
    LONG x;
    LONG y;
};
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

#define LOWORD(l) ((WORD)(((uintptr_t)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((uintptr_t)(l)) >> 16) & 0xffff))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)((WORD)(l) | ((DWORD)(WORD)(h)) << 16))

// Messages.
#define WM_NULL 0x0000
#define WM_DESTROY 0x0002
#define WM_SETTEXT 0x000C
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_QUERYDRAGICON 0x0037
#define WM_ICONERASEBKGND 0x0027
#define WM_SETICON 0x0080
#define WM_KEYDOWN 0x0100
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_MOUSEMOVE 0x0200
#define WM_USER 0x0400

#define BN_CLICKED 0
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

#define QS_POSTMESSAGE 0x0008
#define QS_SENDMESSAGE 0x0040

#define MB_OK 0x00000000
#define MB_ICONERROR 0x00000010
#define MB_ICONINFORMATION 0x00000040

#define SW_HIDE 0
#define SW_SHOW 5

#define ICON_SMALL 0
#define ICON_BIG 1
#define SM_CXICON 11
#define SM_CYICON 12

#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0
#define WAIT_TIMEOUT 258
#define WAIT_FAILED 0xFFFFFFFF
#define STILL_ACTIVE 259
#define CREATE_SUSPENDED 0x00000004

#define THREAD_PRIORITY_NORMAL 0

#define ICC_WIN95_CLASSES 0x000000FF

#define RGB(r, g, b) \
    ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))

struct INITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
};

// Calls, with their Win32 meaning. Messages sent to a window of another thread are delivered
// when that thread next looks at its queue (GetMessage, PeekMessage, a waiting SendMessage),
// before any posted message, as Win32 does.
DWORD GetTickCount();
void Sleep(DWORD ms);
DWORD GetCurrentThreadId();
DWORD GetLastError();
void SetLastError(DWORD code);

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg);
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
LRESULT DispatchMessage(const MSG* msg);
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
BOOL InSendMessage();
// High word: the kinds (QS_*) waiting in this thread's queue; low word: those of them added
// since the thread last looked (GetQueueStatus, PeekMessage, GetMessage). Delivers nothing;
// only the posted and sent kinds are kept.
DWORD GetQueueStatus(UINT flags);
BOOL IsWindow(HWND hwnd);

// Thread timers when hwnd is NULL (the id is chosen by the system), else window timers.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

DWORD WaitForSingleObject(HANDLE handle, DWORD ms);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
BOOL CloseHandle(HANDLE handle);

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);
int GetSystemMetrics(int index);
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);

#endif  // _WIN32
