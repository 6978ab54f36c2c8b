// The application framework: command targets with message maps, windows, dialogs with data
// exchange, the simple controls, threads and the application object.
#pragma once

#include <atomic>
#include <memory>

#include "afx/afxfile.h"
#include "afx/afxres.h"
#include "afx/afxstr.h"
#include "afx/winapi.h"

#define afx_msg
#define AFX_IDW_PANE_FIRST 0xE900

class CCmdTarget;
class CWnd;

// The target must be an object of the class whose map holds the entry: the macros below build
// handlers that static_cast it to that class with no check at run time.
typedef LRESULT (*AFX_MSG_HANDLER)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);

// One row of a class's map. A row with a null pfn ends the table, so no row count is stored.
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;  // window message; WM_COMMAND entries also match nCode and nID
    UINT nCode;
    UINT nID;
    AFX_MSG_HANDLER pfn;
};

// Ties a class's rows to its base's map. The link is a function and not a pointer to the map,
// because a map made by the macros below is a static local built on the first call; this way the
// order in which source files are initialized does not matter.
struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// Leaves the access at protected, so members declared after it need an access label of their own.
// The static function names one class's own map, for linking maps together; the virtual one yields
// the map of the object's real class.
#define DECLARE_MESSAGE_MAP()                     \
protected:                                        \
    static const AFX_MSGMAP* GetThisMessageMap(); \
    const AFX_MSGMAP* GetMessageMap() const override;

// Opens a function body and an array initializer that END_MESSAGE_MAP closes, so the two must be
// used as a pair with entry macros between them. ThisClass is there for the entries, TheBaseClass
// for the link to the base map.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)          \
    const AFX_MSGMAP* theClass::GetMessageMap() const { \
        return GetThisMessageMap();                     \
    }                                                   \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {   \
        using ThisClass [[maybe_unused]] = theClass;    \
        using TheBaseClass = baseClass;                 \
        static const AFX_MSGMAP_ENTRY entries[] = {
// Adds the ending null row. A base that declares no map still works here, because
// TheBaseClass::GetThisMessageMap then names the one it inherits.
#define END_MESSAGE_MAP()                                                                 \
    { 0, 0, 0, nullptr }                                                                  \
    }                                                                                     \
    ;                                                                                     \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &entries[0]}; \
    return &messageMap;                                                                   \
    }

// Stores code 0, which is also the value of BN_CLICKED, so the row equals the one ON_BN_CLICKED
// makes for the same id. The lambda must stay free of captures to convert to AFX_MSG_HANDLER.
#define ON_COMMAND(id, memberFxn)                                              \
    {WM_COMMAND, 0, (UINT)(id), [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT { \
         (static_cast<ThisClass*>(t)->*(memberFxn))();                         \
         return 0;                                                             \
     }},
#define ON_BN_CLICKED(id, memberFxn)                                                    \
    {WM_COMMAND, BN_CLICKED, (UINT)(id), [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT { \
         (static_cast<ThisClass*>(t)->*(memberFxn))();                                  \
         return 0;                                                                      \
     }},
// The member must accept (WPARAM, LPARAM), and its return value becomes the answer to the message,
// unlike the command macros, which answer 0.
#define ON_MESSAGE(message, memberFxn)                                         \
    {(UINT)(message), 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM l) -> LRESULT { \
         return (static_cast<ThisClass*>(t)->*(memberFxn))(w, l);              \
     }},
// OnPaint is found by name in ThisClass and is not virtual in CWnd, so a class needs this entry in
// its own map to have its own OnPaint called.
#define ON_WM_PAINT()                                               \
    {WM_PAINT, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT { \
         static_cast<ThisClass*>(t)->OnPaint();                     \
         return 0;                                                  \
     }},
#define ON_WM_QUERYDRAGICON()                                                             \
    {WM_QUERYDRAGICON, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {               \
         return reinterpret_cast<LRESULT>(static_cast<ThisClass*>(t)->OnQueryDragIcon()); \
     }},

class CObject {
public:
    virtual ~CObject() = default;
};

class CCmdTarget : public CObject {
public:
    // Runs the handler of a command notification from this object's message map chain.
    virtual BOOL OnCmdMsg(UINT id, UINT code);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    // Virtual, so that code in a base class starts from the map of the most derived class.
    virtual const AFX_MSGMAP* GetMessageMap() const;
    const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;
};

// Adds no data to RECT, so a CRect can be passed wherever a call fills in an LPRECT. Width and
// Height are plain differences and turn negative when the edges are swapped.
class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    operator LPRECT() { return this; }
};

// Owns its font handle and gives it up on destruction; copying is off so that two objects cannot
// free the same handle. Face and size are kept next to the handle because afxui::SetFont takes all
// three.
class CFont : public CObject {
public:
    CFont() = default;
    ~CFont() override { DeleteObject(); }
    CFont(const CFont&) = delete;
    CFont& operator=(const CFont&) = delete;

    // The size is in tenths of a point: 120 means 12 points.
    BOOL CreatePointFont(int pointTenths, LPCTSTR faceName, void* dc = nullptr);
    BOOL DeleteObject();
    HFONT GetSafeHandle() const { return m_hObject; }
    const CString& Face() const { return m_face; }
    int PointTenths() const { return m_pointTenths; }

private:
    HFONT m_hObject = nullptr;
    CString m_face;
    int m_pointTenths = 0;
};

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate)
        : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    // The object attached to hwnd, else a stand-in object that lives as long as the window.
    static CWnd* FromHandle(HWND hwnd);
    BOOL Attach(HWND hwnd);
    HWND Detach();

    void SetWindowText(LPCTSTR text);
    void GetWindowText(CString& text) const;
    int GetDlgCtrlID() const;
    CWnd* GetDlgItem(int id) const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int cmd);
    BOOL IsWindowVisible() const;
    CWnd* SetFocus();
    void SetFont(CFont* font, BOOL redraw = TRUE);
    HICON SetIcon(HICON icon, BOOL big);
    BOOL IsIconic() const;
    void GetClientRect(LPRECT rect) const;
    // Waits for the answer. For a window of another thread that means until its thread looks at
    // its queue, so the caller must not hold a lock that thread needs to get there. PostMessage
    // does not wait.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL DestroyWindow();

    virtual BOOL PreTranslateMessage(MSG* msg);
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

protected:
    // The return value says whether the message was handled and the answer goes to *result,
    // because 0 is an ordinary answer and could not also mean "not handled".
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Empty by default, so a dialog that ties no members to controls need not override it.
    virtual void DoDataExchange(CDataExchange* dx) {}

public:
    // The window system's painting.
    afx_msg void OnPaint();
};

void DDX_Control(CDataExchange* dx, int id, CWnd& control);

class CButton : public CWnd {};
class CStatic : public CWnd {};

// Painting inside a WM_PAINT handler, from construction to destruction.
class CPaintDC {
public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC();
    // A copy would end the same painting a second time.
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;
    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON icon);

private:
    HWND m_hWnd;
    HDC m_hDC;
    // The backend's own data from BeginPaint, to be handed back unchanged to EndPaint.
    void* m_state = nullptr;
};

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    // Creates the dialog, runs its message loop on the calling thread until EndDialog.
    virtual INT_PTR DoModal();
    void EndDialog(int result);
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    UINT GetTemplateId() const { return m_nIDTemplate; }
    CWnd* GetParentWnd() const { return m_pParentWnd; }

    virtual BOOL OnInitDialog();
    // Virtual, so a map entry that names CDialog's member still reaches a derived class's
    // override: a call through a member pointer dispatches virtually.
    afx_msg virtual void OnOK();
    afx_msg virtual void OnCancel();
    BOOL PreTranslateMessage(MSG* msg) override;

    DECLARE_MESSAGE_MAP()

private:
    // Has the signature ON_MESSAGE needs; OnInitDialog is the hook that derived classes override.
    afx_msg LRESULT HandleInitDialog(WPARAM, LPARAM);
    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;
    bool m_bEnded = false;
    // Starts as IDCANCEL, so it reads as a cancelled dialog until another result is stored.
    int m_nModalResult = IDCANCEL;
};

typedef UINT (*AFX_THREADPROC)(LPVOID param);

class CWinThread : public CCmdTarget {
public:
    CWinThread() = default;
    ~CWinThread() override;
    HANDLE m_hThread = nullptr;
    DWORD m_nThreadID = 0;
    // While TRUE, the object and its m_hThread go away once proc returns. To wait on the handle or
    // read the exit code, create the thread suspended, clear this, resume it, and delete the
    // object after the thread has ended.
    BOOL m_bAutoDelete = TRUE;
    CWnd* m_pMainWnd = nullptr;
    DWORD ResumeThread();
    // FALSE makes AfxWinMain skip the message loop and go straight to ExitInstance, which suits a
    // program whose work is done by the time this returns.
    virtual BOOL InitInstance() { return FALSE; }
    virtual int ExitInstance() { return 0; }
};

// Starts a worker thread running proc(param). Unless m_bAutoDelete is cleared while the
// thread is suspended (CREATE_SUSPENDED), the returned object is deleted when it ends.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority = THREAD_PRIORITY_NORMAL,
                           UINT stackSize = 0, DWORD createFlags = 0, void* security = nullptr);
CWinThread* AfxGetThread();

// The constructor makes the object the one AfxGetApp returns, so it has to exist before AfxWinMain
// runs.
class CWinApp : public CWinThread {
public:
    explicit CWinApp(LPCTSTR appName = nullptr);
    ~CWinApp() override;
    HICON LoadIcon(UINT id) const;
    // Just keeps the text for GetRegistryKey; no registry is touched.
    void SetRegistryKey(LPCTSTR key) { m_registryKey = key; }
    const CString& GetRegistryKey() const { return m_registryKey; }
    afx_msg void OnHelp();

    DECLARE_MESSAGE_MAP()

private:
    CString m_registryKey;
};

class CWinAppEx : public CWinApp {
public:
    using CWinApp::CWinApp;
};

CWinApp* AfxGetApp();
// The program entry: runs the application's InitInstance and returns the exit code.
int AfxWinMain();
int AfxMessageBox(LPCTSTR text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT promptId, UINT type = MB_OK, UINT helpId = ~0u);
BOOL AfxOleInit();
