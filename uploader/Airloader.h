// The Airloader application object.
#pragma once

#include "afx/afxwin.h"

class CAirloaderApp : public CWinAppEx {
public:
    // Runs the whole program: sockets, the modal dialog; FALSE ends the program.
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CAirloaderApp theApp;
