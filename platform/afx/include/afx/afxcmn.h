// The common controls: progress bar, list view in report mode, tooltip.
#pragma once

#include "afx/afxwin.h"

#ifndef _WIN32
#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002
// State bits, one per flag, so they combine: 0x0001 | 0x0002 = 0x0003 names both in a state or
// mask.
#define LVIS_FOCUSED 0x0001
#define LVIS_SELECTED 0x0002
#endif

// Left incomplete here, so a POSITION serves as an opaque token to pass back or compare with NULL.
struct __POSITION;
typedef __POSITION* POSITION;

class CProgressCtrl : public CWnd {
public:
    // Arguments are narrowed to short before they widen to int, so bounds outside -32768..32767
    // need SetRange32.
    void SetRange(short lower, short upper) { SetRange32(lower, upper); }
    void SetRange32(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    int SetPos(int pos);  // returns the previous position
    int GetPos() const;
};

class CListCtrl : public CWnd {
public:
    int InsertColumn(int column, LPCTSTR heading, int format = LVCFMT_LEFT, int width = -1,
                     int subItem = -1);
    int InsertItem(int item, LPCTSTR text);
    BOOL SetItemText(int item, int subItem, LPCTSTR text);
    CString GetItemText(int item, int subItem) const;
    int GetItemCount() const;
    BOOL SetItemState(int item, UINT state, UINT mask);
    UINT GetItemState(int item, UINT mask) const;
    UINT GetSelectedCount() const;
    // Walks the selected rows in ascending order: a NULL position ends the walk.
    POSITION GetFirstSelectedItemPosition() const;
    // Takes pos by reference: returns the row it stands for and moves it on to the next selected
    // one, so test pos for NULL before each call.
    int GetNextSelectedItem(POSITION& pos) const;
    BOOL EnsureVisible(int item, BOOL partialOk);

private:
    int NextSelected(int from) const;
};

class CToolTipCtrl : public CWnd {
public:
    // Overrides a virtual base destructor, so deleting through a CWnd pointer runs this one too.
    ~CToolTipCtrl() override;
    BOOL Create(CWnd* parent, DWORD style = 0);
    BOOL AddTool(CWnd* tool, LPCTSTR text);
    void SetTipBkColor(COLORREF color);
    void SetTipTextColor(COLORREF color);
    void RelayEvent(LPMSG msg);
};
