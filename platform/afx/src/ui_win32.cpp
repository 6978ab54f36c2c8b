// The Win32 window system under the control classes. The dialog and its controls come from
// the program's dialog resource; every call is the matching window message, which the
// system carries out on the thread that owns the window when a worker makes it.
#include <memory>
#include <vector>

#include "afx/afxcmn.h"
#include "afx/afxui.h"

namespace {

// One dialog procedure call in progress on this thread. DefaultProc marks it unhandled,
// so the dialog manager's own handling runs after the framework's.
struct DialogCall {
    // True unless DefaultProc says otherwise, so a message the framework answers without passing
    // it on counts as handled.
    bool handled = true;
};
// The innermost call on this thread, or null outside any. DefaultProc has no other way to reach
// the DialogProc call it belongs to.
thread_local DialogCall* t_call = nullptr;

// What a dialog needs for its whole life, kept behind DWLP_USER. The flag tells CreateDialogWindow
// whether the window has taken ownership.
struct DialogData {
    afxui::WindowProc proc;
    bool initialised = false;
};

// Messages whose result a dialog procedure returns itself rather than in DWLP_MSGRESULT.
bool ReturnsDirectly(UINT message) {
    switch (message) {
        case WM_INITDIALOG:
        case WM_QUERYDRAGICON:
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
        case WM_COMPAREITEM:
        case WM_VKEYTOITEM:
        case WM_CHARTOITEM:
            return true;
        default:
            return false;
    }
}

// Passes each message to the framework's procedure and turns its answer into what the dialog
// manager expects: FALSE to ask for the default handling, or TRUE with the result stored apart.
INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* data = reinterpret_cast<DialogData*>(GetWindowLongPtrA(hwnd, DWLP_USER));
    if (message == WM_INITDIALOG) {
        // lParam is the pointer that CreateDialogWindow gave to CreateDialogParamA. Storing it in
        // the window lets later messages find it.
        data = reinterpret_cast<DialogData*>(lParam);
        data->initialised = true;
        SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(data));
    }
    // Messages before WM_INITDIALOG (the dialog font) are the dialog manager's.
    if (!data) return FALSE;
    // The last message a window gets, so the data can go. The pointer is cleared first, so that
    // anything still arriving takes the null path above. The framework's procedure does not see
    // this message.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrA(hwnd, DWLP_USER, 0);
        delete data;
        return FALSE;
    }
    DialogCall call;
    // Calls nest when a handler sends a message to a dialog on the same thread. Restoring the
    // outer record afterwards makes a later DefaultProc in the outer handler mark its own call and
    // not a finished one.
    DialogCall* outer = t_call;
    t_call = &call;
    const LRESULT result = data->proc(hwnd, message, wParam, lParam);
    t_call = outer;
    if (!call.handled) return FALSE;
    // For these the dialog manager takes the return value itself as the answer, such as the brush
    // for a WM_CTLCOLOR message; a plain TRUE would be read as that brush.
    if (ReturnsDirectly(message)) return static_cast<INT_PTR>(result);
    // Set last, right before returning, since a nested message to the same dialog would overwrite
    // the slot.
    SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

// A null name means the executable of the process, so resources are looked up there even if this
// code is linked into a DLL.
HINSTANCE Module() {
    return GetModuleHandleA(nullptr);
}

bool OwnThread(HWND hwnd) {
    return GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId();
}

}  // namespace

namespace afxui {

// DialogProc is a plain function and cannot carry the callback, so it travels as a heap record
// through lParam. If creation fails before WM_INITDIALOG, for instance because the template does
// not exist, the flag is still false and the unique_ptr frees the record.
HWND CreateDialogWindow(UINT templateId, WindowProc proc) {
    auto data = std::make_unique<DialogData>();
    data->proc = std::move(proc);
    HWND dialog = CreateDialogParamA(Module(), MAKEINTRESOURCEA(templateId), nullptr, DialogProc,
                                     reinterpret_cast<LPARAM>(data.get()));
    // From WM_INITDIALOG on, the window owns its data and frees it with WM_NCDESTROY.
    if (data->initialised) data.release();
    return dialog;
}

// Win32 lets only the thread that created a window destroy it, so this has to be called there.
void DestroyWindow(HWND hwnd) {
    ::DestroyWindow(hwnd);
}

// Does no default handling itself; that starts when DialogProc returns FALSE. The 0 is therefore a
// placeholder and not the dialog manager's result. Outside a dialog call there is nothing to mark.
LRESULT DefaultProc(HWND, UINT, WPARAM, LPARAM) {
    if (t_call) t_call->handled = false;
    return 0;
}

// True means that the message has been dealt with, keyboard navigation included, and must not be
// dispatched again. Without a dialog it is left to the normal loop.
bool TranslateDialogMessage(HWND dialog, MSG* msg) {
    return dialog && IsDialogMessageA(dialog, msg);
}

HWND GetDlgItem(HWND dialog, int id) {
    return ::GetDlgItem(dialog, id);
}

int GetDlgCtrlID(HWND hwnd) {
    return ::GetDlgCtrlID(hwnd);
}

void SetText(HWND hwnd, const std::string& text) {
    SetWindowTextA(hwnd, text.c_str());
}

std::string GetText(HWND hwnd) {
    // One more than the length, for the terminator that GetWindowTextA writes. The reported length
    // can exceed the real one, so the next line cuts to the number actually copied.
    std::string text(static_cast<size_t>(GetWindowTextLengthA(hwnd)) + 1, '\0');
    text.resize(static_cast<size_t>(GetWindowTextA(hwnd, &text[0], static_cast<int>(text.size()))));
    return text;
}

// ::EnableWindow reports whether the window was disabled before, not success.
bool EnableWindow(HWND hwnd, bool enable) {
    return ::EnableWindow(hwnd, enable) != FALSE;
}

bool IsEnabled(HWND hwnd) {
    return IsWindowEnabled(hwnd) != FALSE;
}

bool ShowWindow(HWND hwnd, int cmd) {
    return ::ShowWindow(hwnd, cmd) != FALSE;
}

// Looks at the window's own style bit. IsWindowVisible would also ask the parents, and a shown
// control in a hidden dialog would then count as invisible.
bool IsVisible(HWND hwnd) {
    return (GetWindowLongA(hwnd, GWL_STYLE) & WS_VISIBLE) != 0;
}

HWND SetFocus(HWND hwnd) {
    if (OwnThread(hwnd)) return ::SetFocus(hwnd);
    // Focus belongs to the window's own thread: its dialog moves it there.
    HWND dialog = GetParent(hwnd);
    // TRUE says that wParam is the handle of the control to focus, not a direction. The previous
    // holder is not known on this path, hence the null below.
    if (dialog) SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hwnd), TRUE);
    return nullptr;
}

HFONT CreatePointFont(const std::string& face, int pointTenths) {
    LOGFONTA font{};
    HDC screen = GetDC(nullptr);
    // Tenths of a point to character height in pixels (negative: without internal leading).
    font.lfHeight = -MulDiv(pointTenths, GetDeviceCaps(screen, LOGPIXELSY), 720);
    ReleaseDC(nullptr, screen);
    font.lfCharSet = DEFAULT_CHARSET;
    // Cuts a longer name to 31 characters and always terminates it. The caller owns the font made
    // below and gives it back through DeleteFont.
    lstrcpynA(font.lfFaceName, face.c_str(), LF_FACESIZE);
    return CreateFontIndirectA(&font);
}

void DeleteFont(HFONT font) {
    DeleteObject(font);
}

// The control does not copy the font, so the handle must stay alive as long as the control uses
// it. TRUE redraws the control at once.
void SetFont(HWND hwnd, HFONT font, const std::string&, int) {
    SendMessageA(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

void SetIcon(HWND hwnd, HICON icon, bool big) {
    SendMessageA(hwnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

bool IsIconic(HWND hwnd) {
    return ::IsIconic(hwnd) != FALSE;
}

RECT GetClientRect(HWND hwnd) {
    RECT rect{0, 0, 0, 0};
    ::GetClientRect(hwnd, &rect);
    return rect;
}

// The PAINTSTRUCT has to survive until EndPaint, so it goes on the heap and out through state as
// an untyped pointer. Each call needs its EndPaint, which also frees it.
HDC BeginPaint(HWND hwnd, void** state) {
    auto* paint = new PAINTSTRUCT{};
    *state = paint;
    return ::BeginPaint(hwnd, paint);
}

void EndPaint(HWND hwnd, void* state) {
    std::unique_ptr<PAINTSTRUCT> paint(static_cast<PAINTSTRUCT*>(state));
    if (paint) ::EndPaint(hwnd, paint.get());
}

void ProgressSetRange(HWND hwnd, int lower, int upper) {
    // The 32-bit form of the message; the older PBM_SETRANGE packs both limits into 16 bits each.
    SendMessageA(hwnd, PBM_SETRANGE32, static_cast<WPARAM>(lower), upper);
}

void ProgressGetRange(HWND hwnd, int* lower, int* upper) {
    PBRANGE range{0, 0};
    SendMessageA(hwnd, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    *lower = range.iLow;
    *upper = range.iHigh;
}

int ProgressSetPos(HWND hwnd, int pos) {
    return static_cast<int>(SendMessageA(hwnd, PBM_SETPOS, static_cast<WPARAM>(pos), 0));
}

int ProgressGetPos(HWND hwnd) {
    return static_cast<int>(SendMessageA(hwnd, PBM_GETPOS, 0, 0));
}

int ListInsertColumn(HWND hwnd, int column, const std::string& heading, int format, int width) {
    LVCOLUMNA col{};
    // A negative width leaves the width flag out, so the control ignores cx.
    col.mask = LVCF_FMT | LVCF_TEXT | (width >= 0 ? LVCF_WIDTH : 0);
    col.fmt = format;
    col.cx = width;
    // The structure also serves for reading text back, so its pointer is not const; the control
    // only reads from it here.
    col.pszText = const_cast<char*>(heading.c_str());
    return static_cast<int>(SendMessageA(hwnd, LVM_INSERTCOLUMNA, static_cast<WPARAM>(column),
                                         reinterpret_cast<LPARAM>(&col)));
}

// Sets the text of the first column; the others follow through ListSetItemText. The control
// returns the index it really used, which can differ from item, or -1 on failure.
int ListInsertItem(HWND hwnd, int item, const std::string& text) {
    LVITEMA row{};
    row.mask = LVIF_TEXT;
    row.iItem = item;
    row.pszText = const_cast<char*>(text.c_str());
    return static_cast<int>(SendMessageA(hwnd, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&row)));
}

bool ListSetItemText(HWND hwnd, int item, int subItem, const std::string& text) {
    LVITEMA cell{};
    // The row goes in wParam for this message, so only the sub-item is set in the structure.
    cell.iSubItem = subItem;
    cell.pszText = const_cast<char*>(text.c_str());
    return SendMessageA(hwnd, LVM_SETITEMTEXTA, static_cast<WPARAM>(item),
                        reinterpret_cast<LPARAM>(&cell)) != FALSE;
}

std::string ListGetItemText(HWND hwnd, int item, int subItem) {
    // The control copies at most the room given; a full buffer may mean more text.
    for (size_t room = 256;; room *= 4) {
        std::vector<char> buffer(room, '\0');
        LVITEMA cell{};
        cell.iSubItem = subItem;
        cell.pszText = buffer.data();
        cell.cchTextMax = static_cast<int>(room);
        const auto n = static_cast<size_t>(SendMessageA(
            hwnd, LVM_GETITEMTEXTA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&cell)));
        // 254 characters in a room of 256 are surely complete, but 255 fill it, so the loop tries
        // again with 1024. It stops at 1048576 and returns what fits.
        if (n + 1 < room || room >= (1u << 20)) return std::string(buffer.data(), n);
    }
}

int ListGetItemCount(HWND hwnd) {
    return static_cast<int>(SendMessageA(hwnd, LVM_GETITEMCOUNT, 0, 0));
}

// The message reads only state and stateMask, so the structure's mask member stays 0.
bool ListSetItemState(HWND hwnd, int item, UINT state, UINT mask) {
    LVITEMA row{};
    row.state = state;
    row.stateMask = mask;
    // Item -1 means every row.
    return SendMessageA(hwnd, LVM_SETITEMSTATE, static_cast<WPARAM>(item),
                        reinterpret_cast<LPARAM>(&row)) != FALSE;
}

UINT ListGetItemState(HWND hwnd, int item, UINT mask) {
    return static_cast<UINT>(SendMessageA(hwnd, LVM_GETITEMSTATE, static_cast<WPARAM>(item), mask));
}

bool ListEnsureVisible(HWND hwnd, int item) {
    // FALSE rules out a partly visible row: the list scrolls until all of it shows.
    return SendMessageA(hwnd, LVM_ENSUREVISIBLE, static_cast<WPARAM>(item), FALSE) != FALSE;
}

HWND ToolTipCreate(HWND parent) {
    // The parent becomes the owner of this popup, so the system destroys the tooltip with it.
    // TTS_ALWAYSTIP shows tips even while the owner is inactive.
    return CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, parent,
                           nullptr, Module(), nullptr);
}

bool ToolTipAddTool(HWND tip, HWND tool, const std::string& text) {
    TTTOOLINFOA info{};
    info.cbSize = sizeof info;
    // The tool is a whole window, named by its handle in uId, not a rectangle. TTF_SUBCLASS is not
    // set, so the tooltip does not watch the mouse by itself and depends on ToolTipRelayEvent.
    info.uFlags = TTF_IDISHWND;
    info.hwnd = GetParent(tool);
    info.uId = reinterpret_cast<UINT_PTR>(tool);
    info.hinst = Module();
    info.lpszText = const_cast<char*>(text.c_str());
    return SendMessageA(tip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&info)) != FALSE;
}

void ToolTipSetColors(HWND tip, COLORREF background, COLORREF text, bool setBackground,
                      bool setText) {
    if (setBackground) SendMessageA(tip, TTM_SETTIPBKCOLOR, background, 0);
    if (setText) SendMessageA(tip, TTM_SETTIPTEXTCOLOR, text, 0);
}

void ToolTipRelayEvent(HWND tip, const MSG& msg) {
    // The message takes a pointer to a MSG that is not const, so a copy is sent.
    MSG copy = msg;
    SendMessageA(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&copy));
}

int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
    return ::MessageBoxA(owner, text.c_str(), caption.c_str(), type);
}

HICON LoadIcon(UINT id) {
    return ::LoadIconA(Module(), MAKEINTRESOURCEA(id));
}

std::string LoadString(UINT id) {
    char text[4096];
    // Returns the length without the terminator, or 0 if there is no such string. Text longer than
    // 4095 characters is cut.
    const int n = ::LoadStringA(Module(), id, text, sizeof text);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

std::string ProgramName() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A return equal to the buffer size means the path was cut, and 0 means failure; both give an
    // empty name instead of a partial one.
    std::string name(path, n < sizeof path ? n : 0);
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t point = name.rfind('.');
    // "C:\tools\demo.exe" has become "demo.exe" and now becomes "demo". A point at the very start
    // is kept, or nothing would be left of a name like ".demo".
    if (point != std::string::npos && point > 0) name.erase(point);
    return name;
}

void TraceEvent(const std::string& line) {
    // For a debugger: the window system has no test trace.
    OutputDebugStringA((line + "\n").c_str());
}

}  // namespace afxui
