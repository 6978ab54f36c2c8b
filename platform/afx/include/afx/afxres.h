// The program's resources as data: dialog templates, string table, icons. A program
// registers its table with a static ResourceRegistration; the framework loads from it.
#pragma once

#include "afx/winapi.h"

#define ID_HELP 0xE146

namespace afx {

enum class ControlKind { Button, Static, Progress, ListView, ToolTip, Dialog };

// Window styles the headless backend keeps and shows (values as Win32's).
enum : DWORD {
    kStyleTabStop = 0x00010000,
    kStyleGroup = 0x00020000,
    kStyleBorder = 0x00800000,
    kStyleVisible = 0x10000000,
    kStyleDisabled = 0x08000000,
    kStylePopup = 0x80000000,
    kStyleCaption = 0x00C00000,
    kStyleSysMenu = 0x00080000,
    kDialogModalFrame = 0x00000080,
    kExStyleAppWindow = 0x00040000,
    kListReport = 0x0001,
    kListSingleSel = 0x0004,
    kListAlignLeft = 0x0800,
    kStaticLeft = 0x0000,
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;
    int x, y, cx, cy;  // dialog units
    DWORD style;
};

struct DialogTemplate {
    UINT id;
    const char* caption;
    const char* fontFace;
    int fontPoints;
    DWORD style;
    DWORD exStyle;
    int cx, cy;  // dialog units
    const ControlTemplate* controls;
    int controlCount;
};

struct StringResource {
    UINT id;
    const char* text;
};

struct ResourceTable {
    const DialogTemplate* dialogs;
    int dialogCount;
    const StringResource* strings;
    int stringCount;
    const UINT* icons;
    int iconCount;
};

struct ResourceRegistration {
    explicit ResourceRegistration(const ResourceTable* table);
};

const DialogTemplate* FindDialog(UINT id);
const char* FindString(UINT id);
bool HasIcon(UINT id);

}  // namespace afx
