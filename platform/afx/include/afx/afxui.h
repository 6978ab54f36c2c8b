// The window-system seam under the control classes. The headless backend keeps every
// window's state in memory; a Win32 backend maps each call to the matching window message.
// Every call may come from any thread.
#pragma once

#include <functional>
#include <string>

#include "afx/afxres.h"

namespace afxui {

using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Registers a window owned by the calling thread; its messages go to proc on that thread.
HWND RegisterWindow(WindowProc proc, HWND parent, int id, afx::ControlKind kind);
void UnregisterWindow(HWND hwnd);
// Calls the window procedure of hwnd directly; false when the window is unknown.
bool CallWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
DWORD WindowThread(HWND hwnd);

// A dialog and its controls from a template; the controls belong to the calling thread.
HWND CreateDialogWindow(const afx::DialogTemplate& tmpl, WindowProc proc);
void DestroyWindow(HWND hwnd);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);

void SetText(HWND hwnd, const std::string& text);
std::string GetText(HWND hwnd);
bool EnableWindow(HWND hwnd, bool enable);  // returns whether it was disabled before
bool IsEnabled(HWND hwnd);
bool ShowWindow(HWND hwnd, int cmd);  // returns whether it was visible before
bool IsVisible(HWND hwnd);
HWND SetFocus(HWND hwnd);
void SetFont(HWND hwnd, const std::string& face, int pointTenths);
void SetIcon(HWND hwnd, HICON icon, bool big);
bool IsIconic(HWND hwnd);
RECT GetClientRect(HWND hwnd);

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
// A line for the test trace from below the window system (connections made, for one).
void TraceEvent(const std::string& line);
void InitCommonControls(DWORD classes);

}  // namespace afxui
