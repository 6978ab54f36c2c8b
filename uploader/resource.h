// Resource and control ids of Airloader.
#pragma once

#define IDP_OLE_INIT_FAILED 100
#define IDD_AIRLOADER_DIALOG 102
#define IDP_SOCKETS_INIT_FAILED 103
#define IDR_MAINFRAME 128
// Control ids must differ within one dialog, because Windows finds a control by its number.
#define IDC_UPLOAD_FILE 1000
#define IDC_EXIT 1001
#define IDC_PROGRESS 1002
#define IDC_UPLOAD_TTS 1004
#define IDC_STATUS 1005
#define IDC_COUNTRY_LIST 1009
