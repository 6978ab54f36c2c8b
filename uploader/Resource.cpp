// Airloader's resources: the main dialog's template, the string table and the icon.
#include "afx/afxres.h"
#include "resource.h"

namespace {

using afx::ControlKind;

// The four numbers after the caption are left, top, width and height. They leave a margin of 7
// inside the 616 by 410 dialog: the list ends at 324 + 285 = 609 and at 7 + 396 = 403.
constexpr afx::ControlTemplate kMainControls[] = {
    {IDC_UPLOAD_FILE, ControlKind::Button, "Upload file", 7, 7, 315, 79,
     afx::kStyleVisible | afx::kStyleTabStop},
    {IDC_EXIT, ControlKind::Button, "Exit", 7, 324, 315, 79,
     afx::kStyleVisible | afx::kStyleTabStop},
    {IDC_PROGRESS, ControlKind::Progress, "", 7, 248, 315, 79,
     afx::kStyleVisible | afx::kStyleBorder},
    {IDC_STATUS, ControlKind::Static, "", 7, 172, 313, 69,
     afx::kStyleVisible | afx::kStyleGroup | afx::kStaticLeft},
    // Created hidden: nothing in the program shows it.
    {IDC_UPLOAD_TTS, ControlKind::Button, "Upload TTS", 7, 90, 315, 79, afx::kStyleTabStop},
    {IDC_COUNTRY_LIST, ControlKind::ListView, "", 324, 7, 285, 396,
     afx::kStyleVisible | afx::kStyleBorder | afx::kStyleTabStop | afx::kListReport |
         afx::kListAlignLeft},
};

constexpr afx::DialogTemplate kDialogs[] = {
    {IDD_AIRLOADER_DIALOG, "Airloader", "MS Shell Dlg", 8,
     afx::kStylePopup | afx::kStyleCaption | afx::kDialogModalFrame | afx::kStyleVisible,
     afx::kExStyleAppWindow, 616, 410, kMainControls,
     static_cast<int>(sizeof kMainControls / sizeof kMainControls[0])},
};

constexpr afx::StringResource kStrings[] = {
    {IDP_OLE_INIT_FAILED,
     "OLE initialization failed.  Make sure that the OLE libraries are the correct version."},
    {IDP_SOCKETS_INIT_FAILED, "Windows sockets initialization failed."},
};

constexpr UINT kIcons[] = {IDR_MAINFRAME};

// These counts are written by hand, unlike the control count: adding a dialog, string or icon
// means raising the number after its array.
constexpr afx::ResourceTable kResources = {kDialogs, 1, kStrings, 2, kIcons, 1};
// Constructed during start-up, before the application runs. It is handed the table's address, so
// the table must have static storage.
const afx::ResourceRegistration kRegistration(&kResources);

}  // namespace
