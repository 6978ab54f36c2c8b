// Airloader: start-up and the modal main dialog.
#include "Airloader.h"

#include "AirloaderDlg.h"
#include "afx/afxsock.h"
#include "resource.h"

BEGIN_MESSAGE_MAP(CAirloaderApp, CWinAppEx)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CAirloaderApp theApp;

BOOL CAirloaderApp::InitInstance() {
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);
    CWinAppEx::InitInstance();

    if (!AfxSocketInit()) {
        AfxMessageBox(IDP_SOCKETS_INIT_FAILED);
        return FALSE;
    }
    if (!AfxOleInit()) {
        AfxMessageBox(IDP_OLE_INIT_FAILED);
        return FALSE;
    }
    SetRegistryKey(_T("Local AppWizard-Generated Applications"));

    // The dialog object outlives its window: the workers are never joined, and one may
    // still change a control of it between the dialog's end and the end of the process.
    static CAirloaderDlg* const dlg = new CAirloaderDlg;
    m_pMainWnd = dlg;
    dlg->DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
}
