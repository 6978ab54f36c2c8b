// Command targets, windows, dialogs, data exchange and the simple controls.
#include <map>
#include <memory>
#include <mutex>

#include "afx/afxcmn.h"
#include "afx/afxui.h"

namespace {

// Finds the CWnd for a window handle. Objects in permanent attached themselves and are not owned
// here; those in stand_ins are made and owned by the map, for windows that no object has attached
// to.
struct HandleMap {
    std::mutex lock;
    std::map<HWND, CWnd*> permanent;
    std::map<HWND, std::unique_ptr<CWnd>> stand_ins;
};

HandleMap& Handles() {
    static HandleMap* map = new HandleMap;
    return *map;
}

}  // namespace

// The root of the message map chain. FindEntry stops a table at the entry with a null pfn, and
// stops the chain at the map with no base getter.
const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

// Searches the most derived map first and then its bases, so a derived class's entry hides a
// base's entry for the same message. Code and id are compared for WM_COMMAND only.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const {
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
            if (e->nMessage != message) continue;
            if (message == WM_COMMAND && (e->nCode != code || e->nID != id)) continue;
            return e;
        }
    }
    return nullptr;
}

// TRUE means that a handler was found and called; what the handler did is not reported.
BOOL CCmdTarget::OnCmdMsg(UINT id, UINT code) {
    const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, code, id);
    if (!e) return FALSE;
    e->pfn(this, 0, 0);
    return TRUE;
}

BOOL CFont::CreatePointFont(int pointTenths, LPCTSTR faceName, void*) {
    // Must come before the new values are stored, because it clears face and size as well as
    // freeing an earlier font.
    DeleteObject();
    m_face = faceName;
    m_pointTenths = pointTenths;
    m_hObject = afxui::CreatePointFont(m_face.str(), pointTenths);
    return m_hObject ? TRUE : FALSE;
}

BOOL CFont::DeleteObject() {
    if (m_hObject) afxui::DeleteFont(m_hObject);
    m_hObject = nullptr;
    m_face.Empty();
    m_pointTenths = 0;
    return TRUE;
}

// Takes the object out of the handle map, so FromHandle cannot return a dead pointer. The window
// itself is not destroyed.
CWnd::~CWnd() {
    Detach();
}

CWnd* CWnd::FromHandle(HWND hwnd) {
    if (!hwnd) return nullptr;
    HandleMap& h = Handles();
    std::lock_guard<std::mutex> held(h.lock);
    auto it = h.permanent.find(hwnd);
    if (it != h.permanent.end()) return it->second;
    std::unique_ptr<CWnd>& stand_in = h.stand_ins[hwnd];
    if (!stand_in) {
        stand_in = std::make_unique<CWnd>();
        stand_in->m_hWnd = hwnd;
    }
    return stand_in.get();
}

// Refused for a null handle or an object that already has a window. If another object holds the
// same handle, this one takes its place in the map.
BOOL CWnd::Attach(HWND hwnd) {
    if (!hwnd || m_hWnd) return FALSE;
    HandleMap& h = Handles();
    std::lock_guard<std::mutex> held(h.lock);
    m_hWnd = hwnd;
    h.permanent[hwnd] = this;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND hwnd = m_hWnd;
    if (!hwnd) return nullptr;
    HandleMap& h = Handles();
    std::lock_guard<std::mutex> held(h.lock);
    auto it = h.permanent.find(hwnd);
    if (it != h.permanent.end() && it->second == this) h.permanent.erase(it);
    m_hWnd = nullptr;
    return hwnd;
}

void CWnd::SetWindowText(LPCTSTR text) {
    afxui::SetText(m_hWnd, text ? text : "");
}

void CWnd::GetWindowText(CString& text) const {
    text = CString(afxui::GetText(m_hWnd));
}

int CWnd::GetDlgCtrlID() const {
    return afxui::GetDlgCtrlID(m_hWnd);
}

CWnd* CWnd::GetDlgItem(int id) const {
    return FromHandle(afxui::GetDlgItem(m_hWnd, id));
}

BOOL CWnd::EnableWindow(BOOL enable) {
    return afxui::EnableWindow(m_hWnd, enable != FALSE);
}

BOOL CWnd::IsWindowEnabled() const {
    return afxui::IsEnabled(m_hWnd);
}

BOOL CWnd::ShowWindow(int cmd) {
    return afxui::ShowWindow(m_hWnd, cmd);
}

BOOL CWnd::IsWindowVisible() const {
    return afxui::IsVisible(m_hWnd);
}

CWnd* CWnd::SetFocus() {
    return FromHandle(afxui::SetFocus(m_hWnd));
}

// Face and size go along with the handle. A null font changes nothing.
void CWnd::SetFont(CFont* font, BOOL) {
    if (font) {
        afxui::SetFont(m_hWnd, font->GetSafeHandle(), font->Face().str(), font->PointTenths());
    }
}

HICON CWnd::SetIcon(HICON icon, BOOL big) {
    afxui::SetIcon(m_hWnd, icon, big != FALSE);
    return nullptr;
}

BOOL CWnd::IsIconic() const {
    return afxui::IsIconic(m_hWnd);
}

void CWnd::GetClientRect(LPRECT rect) const {
    *rect = afxui::GetClientRect(m_hWnd);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessage(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessage(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::DestroyWindow() {
    // Detached first, so m_hWnd is null and the permanent entry is gone by the time the window is
    // torn down.
    HWND hwnd = Detach();
    if (!hwnd) return FALSE;
    afxui::DestroyWindow(hwnd);
    return TRUE;
}

BOOL CWnd::PreTranslateMessage(MSG*) {
    return FALSE;
}

// The message map comes first; what it leaves unhandled goes to the default procedure, whose
// result is returned.
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // Commands are looked up by id and code, so they take their own way through OnCommand and
    // always answer 0 when handled.
    if (message == WM_COMMAND) {
        *result = 0;
        return OnCommand(wParam, lParam);
    }
    const AFX_MSGMAP_ENTRY* e = FindEntry(message, 0, 0);
    if (!e) return FALSE;
    *result = e->pfn(this, wParam, lParam);
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) {
    // The low word is the id and the high word the notification code: 0x00010002 is id 2 with code
    // 1.
    const UINT id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (OnCmdMsg(id, code)) return TRUE;
    // Commands the window does not handle go on to the application.
    CWinApp* app = AfxGetApp();
    return app && app->OnCmdMsg(id, code);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return afxui::DefaultProc(m_hWnd, message, wParam, lParam);
}

void CWnd::OnPaint() {
    DefWindowProc(WM_PAINT, 0, 0);
}

// Attaches on the first exchange only. Later UpdateData calls find the handle set and return, so
// the direction of the exchange does not matter here.
void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    if (control.m_hWnd || !dx->m_pDlgWnd) return;
    control.Attach(afxui::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id));
}

// Painting lasts as long as this object: the destructor ends it with the state that was filled in
// here.
CPaintDC::CPaintDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) {
    m_hDC = afxui::BeginPaint(m_hWnd, &m_state);
}

CPaintDC::~CPaintDC() {
    afxui::EndPaint(m_hWnd, m_state);
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
    return ::DrawIcon(m_hDC, x, y, icon);
}

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
ON_MESSAGE(WM_INITDIALOG, &CDialog::HandleInitDialog)
END_MESSAGE_MAP()

INT_PTR CDialog::DoModal() {
    // Reset before the window is created, since OnInitDialog runs during creation and may already
    // call EndDialog; the loop is then never entered. IDCANCEL stands as the result if a quit
    // request ends the loop.
    m_bEnded = false;
    m_nModalResult = IDCANCEL;
    // The window system sends WM_INITDIALOG while it creates the dialog: the object takes
    // the window with it (and not again with the messages of its destruction).
    HWND hwnd =
        afxui::CreateDialogWindow(m_nIDTemplate, [this](HWND h, UINT m, WPARAM w, LPARAM l) {
            // Attached before WindowProc runs, so OnInitDialog can already reach the controls
            // through m_hWnd.
            if (m == WM_INITDIALOG && !m_hWnd) Attach(h);
            return WindowProc(m, w, l);
        });
    if (!hwnd) return -1;
    while (!m_bEnded) {
        MSG msg;
        // Takes messages for the whole thread and not just the dialog, so its other windows keep
        // working and its timers keep firing.
        if (!GetMessage(&msg, nullptr, 0, 0)) {
            // A quit request ends the dialog and stays for the outer loop.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (!PreTranslateMessage(&msg)) DispatchMessage(&msg);
    }
    DestroyWindow();
    return m_nModalResult;
}

// Only records the result. The window lives on until the current handler returns and DoModal's
// loop sees the flag.
void CDialog::EndDialog(int result) {
    m_nModalResult = result;
    m_bEnded = true;
}

// FALSE moves data to the controls, as OnInitDialog does, and TRUE reads it back, as OnOK does.
// The return value is TRUE in both cases.
BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    // Read before the dialog is ended, while its controls still exist. OnCancel ends it without
    // reading them.
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

// TRUE means the message was used up as dialog input, and DoModal then does not dispatch it.
BOOL CDialog::PreTranslateMessage(MSG* msg) {
    return afxui::TranslateDialogMessage(m_hWnd, msg) ? TRUE : FALSE;
}

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) {
    return OnInitDialog();
}

void CProgressCtrl::SetRange32(int lower, int upper) {
    afxui::ProgressSetRange(m_hWnd, lower, upper);
}

void CProgressCtrl::GetRange(int& lower, int& upper) const {
    afxui::ProgressGetRange(m_hWnd, &lower, &upper);
}

int CProgressCtrl::SetPos(int pos) {
    return afxui::ProgressSetPos(m_hWnd, pos);
}

int CProgressCtrl::GetPos() const {
    return afxui::ProgressGetPos(m_hWnd);
}

int CListCtrl::InsertColumn(int column, LPCTSTR heading, int format, int width, int) {
    return afxui::ListInsertColumn(m_hWnd, column, heading ? heading : "", format, width);
}

int CListCtrl::InsertItem(int item, LPCTSTR text) {
    return afxui::ListInsertItem(m_hWnd, item, text ? text : "");
}

BOOL CListCtrl::SetItemText(int item, int subItem, LPCTSTR text) {
    return afxui::ListSetItemText(m_hWnd, item, subItem, text ? text : "");
}

CString CListCtrl::GetItemText(int item, int subItem) const {
    return CString(afxui::ListGetItemText(m_hWnd, item, subItem));
}

int CListCtrl::GetItemCount() const {
    return afxui::ListGetItemCount(m_hWnd);
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
    return afxui::ListSetItemState(m_hWnd, item, state, mask);
}

UINT CListCtrl::GetItemState(int item, UINT mask) const {
    return afxui::ListGetItemState(m_hWnd, item, mask);
}

UINT CListCtrl::GetSelectedCount() const {
    UINT n = 0;
    for (int i = 0; i < GetItemCount(); ++i) n += GetItemState(i, LVIS_SELECTED) ? 1 : 0;
    return n;
}

// The search includes from itself and gives -1 when no selected item is left.
int CListCtrl::NextSelected(int from) const {
    const int count = GetItemCount();
    for (int i = from; i < count; ++i) {
        if (GetItemState(i, LVIS_SELECTED)) return i;
    }
    return -1;
}

// A position is the item's index plus one, so that item 0 differs from null, which means no
// selection.
POSITION CListCtrl::GetFirstSelectedItemPosition() const {
    const int first = NextSelected(0);
    return first < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<uintptr_t>(first + 1));
}

// Returns the item that pos names and moves pos to the next selected one. With items 2 and 5
// selected, pos starts as 3; the first call returns 2 and sets 6, the second returns 5 and sets
// null. Call it only while pos is not null.
int CListCtrl::GetNextSelectedItem(POSITION& pos) const {
    const int item = static_cast<int>(reinterpret_cast<uintptr_t>(pos)) - 1;
    const int next = NextSelected(item + 1);
    pos = next < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<uintptr_t>(next + 1));
    return item;
}

BOOL CListCtrl::EnsureVisible(int item, BOOL) {
    return afxui::ListEnsureVisible(m_hWnd, item);
}

CToolTipCtrl::~CToolTipCtrl() {
    // Create sets the handle without Attach, so it has no entry in the handle map; once cleared,
    // Detach in the base destructor returns at once.
    m_hWnd = nullptr;
}

BOOL CToolTipCtrl::Create(CWnd* parent, DWORD) {
    if (!parent || !parent->m_hWnd || m_hWnd) return FALSE;
    m_hWnd = afxui::ToolTipCreate(parent->m_hWnd);
    return m_hWnd ? TRUE : FALSE;
}

BOOL CToolTipCtrl::AddTool(CWnd* tool, LPCTSTR text) {
    return tool && afxui::ToolTipAddTool(m_hWnd, tool->m_hWnd, text ? text : "");
}

// The two flags tell which colour is meant, so the text colour's 0 is only a filler.
void CToolTipCtrl::SetTipBkColor(COLORREF color) {
    afxui::ToolTipSetColors(m_hWnd, color, 0, true, false);
}

void CToolTipCtrl::SetTipTextColor(COLORREF color) {
    afxui::ToolTipSetColors(m_hWnd, 0, color, false, true);
}

void CToolTipCtrl::RelayEvent(LPMSG msg) {
    if (msg) afxui::ToolTipRelayEvent(m_hWnd, *msg);
}
