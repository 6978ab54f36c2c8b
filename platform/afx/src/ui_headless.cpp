// The headless window system: every window keeps its state here, message boxes are
// recorded and answered with OK, and each change is reported to the trace sink.
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "afx/afxcmn.h"
#include "afx/afxtest.h"
#include "afx/afxui.h"

namespace {

using afx::ControlKind;

// A list column as given to ListInsertColumn. Format and width are not interpreted here; they are
// stored and come out again in Dump.
struct Column {
    std::string heading;
    int format;
    int width;
};

// A list row. cells[0] is the item's own text and cells[k] the text of sub-item k. The list
// functions keep the number of cells equal to the number of columns, but at least one.
struct Row {
    std::vector<std::string> cells;
    UINT state = 0;
};

struct Tool {
    HWND tool;
    std::string text;
};

// One record serves all kinds of window, so most fields matter for one kind only: children and
// tmpl for dialogs, lower to pos for progress bars, columns to ensuredVisible for lists, tools to
// relayed for tooltips. The rest is common state.
struct Ctl {
    HWND parent = nullptr;
    int id = 0;
    ControlKind kind = ControlKind::Static;
    std::string text;
    DWORD style = 0;
    bool visible = true;
    bool enabled = true;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::string fontFace;
    int fontTenths = 0;
    // A bar starts with the range 0 to 100, as a Win32 progress bar does, until ProgressSetRange
    // changes it.
    int lower = 0, upper = 100, pos = 0;
    std::vector<Column> columns;
    std::vector<Row> rows;
    // Stays -1 until ListEnsureVisible succeeds for a row, so a dump shows whether the program
    // scrolled at all.
    int ensuredVisible = -1;
    std::vector<Tool> tools;
    COLORREF tipBackground = 0xFFFFE1, tipText = 0;
    long relayed = 0;
    HICON iconBig = nullptr, iconSmall = nullptr;
    std::vector<HWND> children;
    // Not owned: the address of the template the dialog was made from. Dump reads exStyle through
    // it, so the template must outlive the window.
    const afx::DialogTemplate* tmpl = nullptr;
};

// The whole state of the window system, shared by the program's threads and the test functions.
// The functions in afxui change it and report through Trace; those in afxtest read it or wait on
// it.
struct Ui {
    // Guards all the fields below. It is not recursive, so code that holds it may use Find, RowOf
    // and Trace, but not the public functions that lock for themselves.
    std::mutex lock;
    std::condition_variable changed;
    // A map keeps its elements in place, so a Ctl pointer or reference stays valid while other
    // windows are added, until its own entry is erased. MakeDialog depends on this.
    std::map<HWND, Ctl> windows;
    // A dialog enters when ShowWindow makes it visible, not when it is made, and leaves in
    // DestroyWindow. The last entry is the one the test functions act on.
    std::vector<HWND> dialogs;  // in creation order
    std::vector<HWND> tooltips;
    HWND focus = nullptr;
    std::vector<std::string> boxes;
    DWORD commonControls = 0;
    std::function<void(const std::string&)> sink;
};

// The object is allocated once and never deleted, so threads that still run while the process
// ends, and destructors of other statics, find a live lock.
Ui& U() {
    static Ui* ui = new Ui;
    return *ui;
}

const char* KindName(ControlKind k) {
    switch (k) {
        case ControlKind::Button:
            return "button";
        case ControlKind::Static:
            return "static";
        case ControlKind::Progress:
            return "progress";
        case ControlKind::ListView:
            return "listview";
        case ControlKind::ToolTip:
            return "tooltip";
        case ControlKind::Dialog:
            return "dialog";
    }
    return "?";
}

// Called with the lock held.
void Trace(const std::string& line) {
    // The sink runs under the lock, so it sees the lines in the order of the changes, but it must
    // not call back into functions that take the lock: that would deadlock.
    if (U().sink) U().sink(line);
    // Wakes WaitDialog, which tests its own condition again; most changes do not concern it.
    U().changed.notify_all();
}

// Needs the lock held, and the result may be used only while it stays held. An unknown or already
// destroyed handle gives null, which callers treat as "do nothing" or answer with a neutral value.
Ctl* Find(HWND h) {
    auto it = U().windows.find(h);
    return it == U().windows.end() ? nullptr : &it->second;
}

std::string Id(const Ctl& c) {
    return std::to_string(c.id);
}

// Accepts a null window, so that the result of Find can be passed straight in. With 3 rows, items
// 0 to 2 are valid; -1 and 3 give null. The pointer ends with the next insertion into rows.
Row* RowOf(Ctl* c, int item) {
    if (!c || item < 0 || item >= static_cast<int>(c->rows.size())) return nullptr;
    return &c->rows[item];
}

// Works in two passes: first it registers handles for the dialog and its controls without the
// lock, then it fills in their records under one lock, so no other thread sees a half-filled
// dialog.
HWND MakeDialog(const afx::DialogTemplate& tmpl, afxui::WindowProc proc) {
    using afxui::RegisterWindow;
    HWND dialog = RegisterWindow(std::move(proc), nullptr, 0, ControlKind::Dialog);
    std::vector<std::pair<HWND, const afx::ControlTemplate*>> made;
    for (int i = 0; i < tmpl.controlCount; ++i) {
        const afx::ControlTemplate& c = tmpl.controls[i];
        made.push_back({RegisterWindow(nullptr, dialog, c.id, c.kind), &c});
    }
    Ui& u = U();
    std::lock_guard<std::mutex> held(u.lock);
    Ctl& d = u.windows[dialog];
    d.kind = ControlKind::Dialog;
    d.id = static_cast<int>(tmpl.id);
    d.text = tmpl.caption ? tmpl.caption : "";
    d.style = tmpl.style;
    d.cx = tmpl.cx;
    d.cy = tmpl.cy;
    d.fontFace = tmpl.fontFace ? tmpl.fontFace : "";
    // The template gives whole points and the record keeps tenths, as SetFont does: 9 points
    // become 90.
    d.fontTenths = tmpl.fontPoints * 10;
    d.tmpl = &tmpl;
    for (auto& [hwnd, c] : made) {
        Ctl& ctl = u.windows[hwnd];
        ctl.parent = dialog;
        ctl.id = c->id;
        ctl.kind = c->kind;
        // A template may leave the text null, from which a std::string must not be built.
        ctl.text = c->text ? c->text : "";
        ctl.style = c->style;
        // The style bits only give the starting state. Later calls of ShowWindow and EnableWindow
        // change the two flags and leave style as the template had it.
        ctl.visible = (c->style & afx::kStyleVisible) != 0;
        ctl.enabled = (c->style & afx::kStyleDisabled) == 0;
        ctl.x = c->x;
        ctl.y = c->y;
        ctl.cx = c->cx;
        ctl.cy = c->cy;
        // Template order is kept here; GetDlgItem searches in it and Dump prints in it.
        d.children.push_back(hwnd);
    }
    // Shown (and so usable) only after its initialisation, as Win32 shows dialogs.
    d.visible = false;
    return dialog;
}

}  // namespace

namespace afxui {

// Returns null when there is no such template. WM_INITDIALOG is delivered before the dialog is
// shown and with the lock free, so its handler can fill the controls through the functions below,
// and a test waiting in WaitDialog meets a dialog that is already set up.
HWND CreateDialogWindow(UINT templateId, WindowProc proc) {
    const afx::DialogTemplate* tmpl = afx::FindDialog(templateId);
    if (!tmpl) return nullptr;
    HWND dialog = MakeDialog(*tmpl, std::move(proc));
    LRESULT ignored = 0;
    CallWindowProc(dialog, WM_INITDIALOG, 0, 0, &ignored);
    // A template without the visible style stays hidden, and so unknown to WaitDialog, until the
    // program calls ShowWindow itself.
    if (tmpl->style & afx::kStyleVisible) ShowWindow(dialog, SW_SHOW);
    return dialog;
}

LRESULT DefaultProc(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}

// False tells the caller that the message was not used up. There is no keyboard handling here;
// PressEscape posts the resulting command directly.
bool TranslateDialogMessage(HWND, MSG*) {
    return false;
}

// Takes the window away together with its children and the tooltips it owns. An unknown handle,
// such as one destroyed before, is ignored without a trace line.
void DestroyWindow(HWND hwnd) {
    std::vector<HWND> gone{hwnd};
    {
        Ui& u = U();
        std::lock_guard<std::mutex> held(u.lock);
        Ctl* c = Find(hwnd);
        if (!c) return;
        // The handles are gathered before anything is erased, because c points into the map and
        // dies with its entry.
        gone.insert(gone.end(), c->children.begin(), c->children.end());
        for (auto& [h, w] : u.windows) {
            if (w.kind == ControlKind::ToolTip && w.parent == hwnd) gone.push_back(h);
        }
        // Records and the lists that name them are cleaned under the same lock, so a handle in
        // dialogs or tooltips has a record whenever another thread looks. Dump dereferences Find
        // on the strength of that.
        for (HWND h : gone) {
            u.windows.erase(h);
            if (u.focus == h) u.focus = nullptr;
            u.dialogs.erase(std::remove(u.dialogs.begin(), u.dialogs.end(), h), u.dialogs.end());
            u.tooltips.erase(std::remove(u.tooltips.begin(), u.tooltips.end(), h),
                             u.tooltips.end());
        }
        Trace("DESTROY " + std::to_string(reinterpret_cast<uintptr_t>(hwnd)));
    }
    // Done after the lock is released, like the registration in MakeDialog, so the handle registry
    // is not entered while this lock is held.
    for (HWND h : gone) UnregisterWindow(h);
}

// If several controls share an id, the first in template order is returned.
HWND GetDlgItem(HWND dialog, int id) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* d = Find(dialog);
    if (!d) return nullptr;
    for (HWND h : d->children) {
        if (Find(h)->id == id) return h;
    }
    return nullptr;
}

// A dialog's record holds its template id, but it has no parent, so the answer for it is 0 rather
// than that id.
int GetDlgCtrlID(HWND hwnd) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    return c && c->parent ? c->id : 0;
}

// Traces each call on a known window, also when the text is the same as before; ListSetItemText
// differs in this.
void SetText(HWND hwnd, const std::string& text) {
    std::lock_guard<std::mutex> held(U().lock);
    if (Ctl* c = Find(hwnd)) {
        c->text = text;
        Trace("TEXT " + Id(*c) + " " + afxtest::JsonString(text));
    }
}

std::string GetText(HWND hwnd) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    return c ? c->text : std::string();
}

// Returns whether the window was disabled before, as Win32 does, not whether the call succeeded.
// Disabling an enabled button returns false.
bool EnableWindow(HWND hwnd, bool enable) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    if (!c) return false;
    const bool wasDisabled = !c->enabled;
    c->enabled = enable;
    Trace("ENABLE " + Id(*c) + (enable ? " 1" : " 0"));
    return wasDisabled;
}

bool IsEnabled(HWND hwnd) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    return c && c->enabled;
}

// Any command but SW_HIDE counts as showing; minimised and maximised are not told apart. Returns
// the earlier visibility, as Win32 does.
bool ShowWindow(HWND hwnd, int cmd) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    if (!c) return false;
    const bool was = c->visible;
    c->visible = cmd != SW_HIDE;
    // Only the step from hidden to visible announces a dialog. The push must come before Trace,
    // whose notification lets WaitDialog look at the list.
    if (c->kind == ControlKind::Dialog && c->visible && !was) {
        U().dialogs.push_back(hwnd);
        Trace("DIALOG " + Id(*c));
    } else {
        Trace("SHOW " + Id(*c) + (c->visible ? " 1" : " 0"));
    }
    return was;
}

bool IsVisible(HWND hwnd) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    return c && c->visible;
}

// An unknown handle leaves the focus where it was. The previous holder is returned in either case,
// and is null if there was none.
HWND SetFocus(HWND hwnd) {
    std::lock_guard<std::mutex> held(U().lock);
    HWND previous = U().focus;
    if (Ctl* c = Find(hwnd)) {
        U().focus = hwnd;
        Trace("FOCUS " + Id(*c));
    }
    return previous;
}

HFONT CreatePointFont(const std::string&, int) {
    // Fonts are kept by name and size only; any non-null handle will do.
    static char token;
    return reinterpret_cast<HFONT>(&token);
}

void DeleteFont(HFONT) {}

// The handle carries no information here, so the face and size passed beside it are what gets
// recorded. The Win32 counterpart uses the handle and ignores the other two, so callers have to
// keep all three in agreement.
void SetFont(HWND hwnd, HFONT, const std::string& face, int pointTenths) {
    std::lock_guard<std::mutex> held(U().lock);
    if (Ctl* c = Find(hwnd)) {
        c->fontFace = face;
        c->fontTenths = pointTenths;
    }
}

void SetIcon(HWND hwnd, HICON icon, bool big) {
    std::lock_guard<std::mutex> held(U().lock);
    if (Ctl* c = Find(hwnd)) (big ? c->iconBig : c->iconSmall) = icon;
}

bool IsIconic(HWND) {
    return false;
}

// Nothing is drawn: the window handle stands in for a device context so that the result is not
// null. The state pointer is left unwritten, and EndPaint ignores it.
HDC BeginPaint(HWND hwnd, void**) {
    return reinterpret_cast<HDC>(hwnd);
}

void EndPaint(HWND, void*) {}

// A dialog of 200 by 100 units gives {0, 0, 400, 200}; an unknown window gives an empty rectangle.
RECT GetClientRect(HWND hwnd) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    // Dialog units at the template font: 2 pixels across, 2 down per unit is close enough.
    return c ? RECT{0, 0, c->cx * 2, c->cy * 2} : RECT{0, 0, 0, 0};
}

void ProgressSetRange(HWND hwnd, int lower, int upper) {
    std::lock_guard<std::mutex> held(U().lock);
    if (Ctl* c = Find(hwnd)) {
        c->lower = lower;
        c->upper = upper;
        // std::clamp needs its bounds in order, so min and max allow for a range given backwards,
        // such as 100 to 0. A bar at 80 whose range becomes 0 to 50 moves to 50.
        c->pos = std::clamp(c->pos, std::min(lower, upper), std::max(lower, upper));
        Trace("RANGE " + Id(*c) + " " + std::to_string(lower) + " " + std::to_string(upper));
    }
}

void ProgressGetRange(HWND hwnd, int* lower, int* upper) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    *lower = c ? c->lower : 0;
    *upper = c ? c->upper : 0;
}

// Returns the position before the call. The new one is limited to the range, and the trace shows
// the limited value: 150 in a range of 0 to 100 is stored and traced as 100.
int ProgressSetPos(HWND hwnd, int pos) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    if (!c) return 0;
    const int previous = c->pos;
    c->pos = std::clamp(pos, std::min(c->lower, c->upper), std::max(c->lower, c->upper));
    Trace("POS " + Id(*c) + " " + std::to_string(c->pos));
    return previous;
}

int ProgressGetPos(HWND hwnd) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    return c ? c->pos : 0;
}

// An index past the end appends: 5 in a list with 2 columns inserts at 2, and 2 is returned. A
// negative index or unknown window gives -1.
int ListInsertColumn(HWND hwnd, int column, const std::string& heading, int format, int width) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    if (!c || column < 0) return -1;
    column = std::min(column, static_cast<int>(c->columns.size()));
    c->columns.insert(c->columns.begin() + column, Column{heading, format, width});
    // Rows inserted earlier are brought to the new column count, or ListSetItemText would refuse
    // the added column for them.
    for (Row& r : c->rows) r.cells.resize(c->columns.size());
    return column;
}

// The row may land at a smaller index than asked for, because one past the end appends. Callers
// should go on with the returned index, which is also the one traced.
int ListInsertItem(HWND hwnd, int item, const std::string& text) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    if (!c || item < 0) return -1;
    item = std::min(item, static_cast<int>(c->rows.size()));
    Row row;
    // At least one cell even before the first column exists, since the next line writes cells[0].
    row.cells.resize(std::max<size_t>(1, c->columns.size()));
    row.cells[0] = text;
    c->rows.insert(c->rows.begin() + item, row);
    Trace("CELL " + Id(*c) + " " + std::to_string(item) + " 0 " + afxtest::JsonString(text));
    return item;
}

bool ListSetItemText(HWND hwnd, int item, int subItem, const std::string& text) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    Row* r = RowOf(c, item);
    if (!r || subItem < 0 || subItem >= static_cast<int>(r->cells.size())) return false;
    // Unchanged text counts as success but leaves no trace line, so a program that refreshes its
    // list over and over only reports real changes.
    if (r->cells[subItem] == text) return true;
    r->cells[subItem] = text;
    Trace("CELL " + Id(*c) + " " + std::to_string(item) + " " + std::to_string(subItem) + " " +
          afxtest::JsonString(text));
    return true;
}

// A missing row or column gives the same empty string as an empty cell; use ListGetItemCount to
// tell them apart.
std::string ListGetItemText(HWND hwnd, int item, int subItem) {
    std::lock_guard<std::mutex> held(U().lock);
    Row* r = RowOf(Find(hwnd), item);
    if (!r || subItem < 0 || subItem >= static_cast<int>(r->cells.size())) return {};
    return r->cells[subItem];
}

int ListGetItemCount(HWND hwnd) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    return c ? static_cast<int>(c->rows.size()) : 0;
}

// Only the bits in mask change. For a focused row (state 1), state 2 with mask 2 gives (1 & ~2) |
// (2 & 2) = 3, focused and selected.
bool ListSetItemState(HWND hwnd, int item, UINT state, UINT mask) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    if (!c) return false;
    // Item -1 means every row, as in Win32.
    const int first = item < 0 ? 0 : item;
    const int last = item < 0 ? static_cast<int>(c->rows.size()) - 1 : item;
    // Item -1 passes this test, and on an empty list last is then -1 too, so the loop does not run
    // and the call still succeeds.
    if (item >= static_cast<int>(c->rows.size())) return false;
    for (int i = first; i <= last; ++i) {
        Row& r = c->rows[i];
        UINT next = (r.state & ~mask) | (state & mask);
        // One focused row at most.
        if (next & LVIS_FOCUSED) {
            // This clears the bit in r as well; r gets it back from next, which was computed
            // beforehand. Rows that lose the focus here get no STATE line of their own.
            for (Row& other : c->rows) other.state &= ~LVIS_FOCUSED;
        }
        if (next == r.state) continue;
        r.state = next;
        Trace("STATE " + Id(*c) + " " + std::to_string(i) + " " + std::to_string(r.state));
    }
    return true;
}

UINT ListGetItemState(HWND hwnd, int item, UINT mask) {
    std::lock_guard<std::mutex> held(U().lock);
    Row* r = RowOf(Find(hwnd), item);
    return r ? (r->state & mask) : 0;
}

// There is no scrolling to do, so the row is only noted for Dump. A row that does not exist is
// refused and leaves the earlier note.
bool ListEnsureVisible(HWND hwnd, int item) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(hwnd);
    if (!RowOf(c, item)) return false;
    c->ensuredVisible = item;
    return true;
}

// The parent is stored but the tooltip is not added to its children, so GetDlgItem does not find
// it and Dump lists it apart from the controls. DestroyWindow finds it again through parent.
HWND ToolTipCreate(HWND parent) {
    HWND tip = RegisterWindow(nullptr, parent, 0, ControlKind::ToolTip);
    std::lock_guard<std::mutex> held(U().lock);
    Ctl& c = U().windows[tip];
    c.kind = ControlKind::ToolTip;
    c.parent = parent;
    c.visible = false;
    U().tooltips.push_back(tip);
    return tip;
}

// Both handles must be known at this point. Adding a tool twice keeps two entries.
bool ToolTipAddTool(HWND tip, HWND tool, const std::string& text) {
    std::lock_guard<std::mutex> held(U().lock);
    Ctl* c = Find(tip);
    if (!c || !Find(tool)) return false;
    c->tools.push_back(Tool{tool, text});
    return true;
}

// The flags let a caller change one colour and leave the other as it is.
void ToolTipSetColors(HWND tip, COLORREF background, COLORREF text, bool setBackground,
                      bool setText) {
    std::lock_guard<std::mutex> held(U().lock);
    if (Ctl* c = Find(tip)) {
        if (setBackground) c->tipBackground = background;
        if (setText) c->tipText = text;
    }
}

// Only counts the relayed messages; the count shows in Dump that the program passes its messages
// on.
void ToolTipRelayEvent(HWND tip, const MSG&) {
    std::lock_guard<std::mutex> held(U().lock);
    if (Ctl* c = Find(tip)) ++c->relayed;
}

// Returns at once instead of waiting for a user, whatever buttons type asks for. Only the text is
// kept; owner, caption and type are dropped.
int MessageBox(HWND, const std::string& text, const std::string&, UINT) {
    std::lock_guard<std::mutex> held(U().lock);
    U().boxes.push_back(text);
    Trace("MSGBOX " + afxtest::JsonString(text));
    return IDOK;
}

std::string LoadString(UINT id) {
    const char* text = afx::FindString(id);
    return text ? text : "";
}

// A glibc variable declared in errno.h: argv[0] after its last slash. An extension would stay,
// while the Win32 version cuts it off.
std::string ProgramName() {
    return program_invocation_short_name;
}

// Taking the lock keeps lines from several threads whole and in one order with the window changes.
void TraceEvent(const std::string& line) {
    std::lock_guard<std::mutex> held(U().lock);
    Trace(line);
}

// Makes up a distinct non-null handle for each known icon: id 0x80 gives 0x1080. It is a token to
// store and compare, not something to draw with.
HICON LoadIcon(UINT id) {
    return afx::HasIcon(id) ? reinterpret_cast<HICON>(static_cast<uintptr_t>(0x1000 + id))
                            : nullptr;
}

void InitCommonControls(DWORD classes) {
    std::lock_guard<std::mutex> held(U().lock);
    U().commonControls |= classes;
}

}  // namespace afxui

namespace afxtest {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // Unsigned matters: as a negative char, 0xE9 would be widened with its sign and printed with
    // eight hex digits.
    for (unsigned char ch : text) {
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (ch < 0x20 || ch >= 0x7F) {
                    // An escape is six characters and the terminator, so eight bytes are enough.
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u%04x", ch);
                    out += hex;
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    return out + "\"";
}

// Because Trace calls the sink under this same lock, the old sink is no longer running once this
// returns. An empty function turns tracing off.
void SetTraceSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> held(U().lock);
    U().sink = std::move(sink);
}

// Waits up to ms for a dialog to be shown and returns the latest one, or null when time runs out.
// With 0 it is a plain look at the present state, which is how the functions below use it.
HWND WaitDialog(int ms) {
    Ui& u = U();
    std::unique_lock<std::mutex> held(u.lock);
    u.changed.wait_for(held, std::chrono::milliseconds(ms), [&] { return !u.dialogs.empty(); });
    return u.dialogs.empty() ? nullptr : u.dialogs.back();
}

HWND Control(int id) {
    HWND dialog = WaitDialog(0);
    return dialog ? afxui::GetDlgItem(dialog, id) : nullptr;
}

// Posts the command instead of calling the dialog, so true means queued, not handled; the effect
// comes when the dialog's thread gets to the message. An id without a control is posted too, with
// a null control handle, as for a menu command.
bool Command(int id) {
    HWND dialog = WaitDialog(0);
    HWND button = Control(id);
    if (!dialog) return false;
    return PostMessage(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                       reinterpret_cast<LPARAM>(button)) != FALSE;
}

// Lets through only what a user could click. The reason is written for the refusals here, not when
// posting itself fails, so why must point to a string.
bool Click(int id, std::string* why) {
    HWND button = Control(id);
    if (!button) {
        *why = "no such control";
        return false;
    }
    if (!afxui::IsVisible(button)) {
        *why = "not visible";
        return false;
    }
    if (!afxui::IsEnabled(button)) {
        *why = "disabled";
        return false;
    }
    return Command(id);
}

// Replaces the selection with the given rows. All of them are checked first, so a bad row number
// leaves the old selection untouched.
bool SelectRows(int listId, const std::vector<int>& rows, std::string* why) {
    HWND list = Control(listId);
    if (!list) {
        *why = "no such control";
        return false;
    }
    if (!afxui::IsVisible(list) || !afxui::IsEnabled(list)) {
        *why = "not usable";
        return false;
    }
    const int count = afxui::ListGetItemCount(list);
    for (int r : rows) {
        if (r < 0 || r >= count) {
            *why = "no such row";
            return false;
        }
    }
    // The mask names only the selected bit, so the focused row keeps its focus. Each call locks
    // for itself, and another thread may see the selection half built.
    afxui::ListSetItemState(list, -1, 0, LVIS_SELECTED);
    for (int r : rows) afxui::ListSetItemState(list, r, LVIS_SELECTED, LVIS_SELECTED);
    return true;
}

// Esc in a Win32 dialog arrives as the IDCANCEL command. It is posted whether or not the dialog
// has such a button, and without the checks that Click makes.
bool PressEscape() {
    HWND dialog = WaitDialog(0);
    return dialog && PostMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

std::vector<std::string> MessageBoxes() {
    std::lock_guard<std::mutex> held(U().lock);
    return U().boxes;
}

// Writes the state as one JSON object under a single lock, so its parts belong to the same moment.
// Only dialogs that have been shown appear. Flags come out as 0 or 1, the stream's default for
// bool.
std::string Dump() {
    Ui& u = U();
    std::lock_guard<std::mutex> held(u.lock);
    std::ostringstream o;
    // Gives 0 for a null handle or one whose window is gone, so a focus of 0 can mean that nothing
    // has it.
    auto id = [&](HWND h) {
        Ctl* c = Find(h);
        return c ? c->id : 0;
    };
    o << "{\"commonControls\":" << u.commonControls << ",\"focus\":" << id(u.focus)
      << ",\"dialogs\":[";
    for (size_t d = 0; d < u.dialogs.size(); ++d) {
        Ctl& dlg = *Find(u.dialogs[d]);
        // The dialog's font size is printed in points (90 tenths as 9), while the controls below
        // print theirs in tenths.
        o << (d ? "," : "") << "{\"id\":" << dlg.id << ",\"caption\":" << JsonString(dlg.text)
          << ",\"font\":[" << JsonString(dlg.fontFace) << "," << dlg.fontTenths / 10 << "]"
          << ",\"size\":[" << dlg.cx << "," << dlg.cy << "],\"style\":" << dlg.style
          << ",\"exStyle\":" << (dlg.tmpl ? dlg.tmpl->exStyle : 0)
          << ",\"iconBig\":" << (dlg.iconBig != nullptr)
          << ",\"iconSmall\":" << (dlg.iconSmall != nullptr) << ",\"controls\":[";
        for (size_t i = 0; i < dlg.children.size(); ++i) {
            Ctl& c = *Find(dlg.children[i]);
            o << (i ? "," : "") << "{\"id\":" << c.id << ",\"kind\":\"" << KindName(c.kind)
              << "\",\"text\":" << JsonString(c.text) << ",\"rect\":[" << c.x << "," << c.y << ","
              << c.cx << "," << c.cy << "],\"style\":" << c.style << ",\"visible\":" << c.visible
              << ",\"enabled\":" << c.enabled << ",\"font\":[" << JsonString(c.fontFace) << ","
              << c.fontTenths << "]";
            if (c.kind == ControlKind::Progress) {
                o << ",\"range\":[" << c.lower << "," << c.upper << "],\"pos\":" << c.pos;
            }
            if (c.kind == ControlKind::ListView) {
                o << ",\"columns\":[";
                for (size_t k = 0; k < c.columns.size(); ++k) {
                    o << (k ? "," : "") << "[" << JsonString(c.columns[k].heading) << ","
                      << c.columns[k].format << "," << c.columns[k].width << "]";
                }
                o << "],\"ensuredVisible\":" << c.ensuredVisible << ",\"rows\":[";
                for (size_t r = 0; r < c.rows.size(); ++r) {
                    o << (r ? "," : "") << "{\"cells\":[";
                    for (size_t k = 0; k < c.rows[r].cells.size(); ++k) {
                        o << (k ? "," : "") << JsonString(c.rows[r].cells[k]);
                    }
                    o << "],\"selected\":" << ((c.rows[r].state & LVIS_SELECTED) != 0)
                      << ",\"focused\":" << ((c.rows[r].state & LVIS_FOCUSED) != 0) << "}";
                }
                o << "]";
            }
            o << "}";
        }
        o << "]}";
    }
    o << "],\"tooltips\":[";
    for (size_t t = 0; t < u.tooltips.size(); ++t) {
        Ctl& tip = *Find(u.tooltips[t]);
        o << (t ? "," : "") << "{\"owner\":" << id(tip.parent)
          << ",\"background\":" << tip.tipBackground << ",\"textColor\":" << tip.tipText
          << ",\"relayed\":" << tip.relayed << ",\"tools\":[";
        // A tool may have been destroyed before its tooltip; its id is then printed as 0.
        for (size_t k = 0; k < tip.tools.size(); ++k) {
            o << (k ? "," : "") << "[" << id(tip.tools[k].tool) << ","
              << JsonString(tip.tools[k].text) << "]";
        }
        o << "]}";
    }
    o << "],\"messageBoxes\":[";
    for (size_t b = 0; b < u.boxes.size(); ++b) o << (b ? "," : "") << JsonString(u.boxes[b]);
    o << "]}";
    return o.str();
}

}  // namespace afxtest
