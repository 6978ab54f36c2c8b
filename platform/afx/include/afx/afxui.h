// The window-system seam under the control classes. The headless backend keeps every
// window's state in memory; the Win32 backend maps each call to the matching window message.
// Every call may come from any thread: a call on a window of another thread is carried out
// on that thread, as the window system does for window messages.
#pragma once

#include <functional>
#include <string>

#include "afx/afxres.h"

namespace afxui {

using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

#ifndef _WIN32
// The headless backend's window registry (its tests make windows of their own with it).
// Registers a window owned by the calling thread; its messages go to proc on that thread.
HWND RegisterWindow(WindowProc proc, HWND parent, int id, afx::ControlKind kind);
void UnregisterWindow(HWND hwnd);
// Calls the window procedure of hwnd directly; false when the window is unknown.
bool CallWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
DWORD WindowThread(HWND hwnd);
void InitCommonControls(DWORD classes);
#endif

// The dialog of the program's template templateId and its controls, owned by the calling
// thread. WM_INITDIALOG is the first message proc sees (the dialog's controls exist by
// then); the dialog shows itself afterwards when its template says so. NULL when the
// template is missing.
HWND CreateDialogWindow(UINT templateId, WindowProc proc);
void DestroyWindow(HWND hwnd);
// The window system's own handling of a message that the window procedure leaves alone.
LRESULT DefaultProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The dialog's keyboard interface (Esc, Tab, default button); true when msg was used up.
bool TranslateDialogMessage(HWND dialog, MSG* msg);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);

void SetText(HWND hwnd, const std::string& text);
std::string GetText(HWND hwnd);
bool EnableWindow(HWND hwnd, bool enable);  // returns whether it was disabled before
bool IsEnabled(HWND hwnd);
bool ShowWindow(HWND hwnd, int cmd);  // returns whether it was visible before
bool IsVisible(HWND hwnd);
HWND SetFocus(HWND hwnd);
// A font of the face at a size in tenths of a point, for the screen; freed by DeleteFont.
HFONT CreatePointFont(const std::string& face, int pointTenths);
void DeleteFont(HFONT font);
void SetFont(HWND hwnd, HFONT font, const std::string& face, int pointTenths);
void SetIcon(HWND hwnd, HICON icon, bool big);
bool IsIconic(HWND hwnd);
RECT GetClientRect(HWND hwnd);
// Painting of a WM_PAINT handler; state is the backend's, kept until EndPaint.
HDC BeginPaint(HWND hwnd, void** state);
void EndPaint(HWND hwnd, void* state);

void ProgressSetRange(HWND hwnd, int lower, int upper);
void ProgressGetRange(HWND hwnd, int* lower, int* upper);
int ProgressSetPos(HWND hwnd, int pos);
int ProgressGetPos(HWND hwnd);

int ListInsertColumn(HWND hwnd, int column, const std::string& heading, int format, int width);
int ListInsertItem(HWND hwnd, int item, const std::string& text);
bool ListSetItemText(HWND hwnd, int item, int subItem, const std::string& text);
std::string ListGetItemText(HWND hwnd, int item, int subItem);
int ListGetItemCount(HWND hwnd);
bool ListSetItemState(HWND hwnd, int item, UINT state, UINT mask);
UINT ListGetItemState(HWND hwnd, int item, UINT mask);
bool ListEnsureVisible(HWND hwnd, int item);

HWND ToolTipCreate(HWND parent);
bool ToolTipAddTool(HWND tip, HWND tool, const std::string& text);
void ToolTipSetColors(HWND tip, COLORREF background, COLORREF text, bool setBackground,
                      bool setText);
void ToolTipRelayEvent(HWND tip, const MSG& msg);

// Shows a modal message box on the calling thread; the headless backend records it and
// answers IDOK.
int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type);
HICON LoadIcon(UINT id);
// The program's string resource id; empty when it has none.
std::string LoadString(UINT id);
// The program's name, without folder or extension: the caption of its message boxes.
std::string ProgramName();
// A line for the test trace from below the window system (connections made, for one).
void TraceEvent(const std::string& line);

}  // namespace afxui
