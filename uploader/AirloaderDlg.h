// The main dialog: upload buttons, status text, progress bar and the voice-pack list.
// Workers get the dialog as their argument and change its controls directly; the controls
// take such changes from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "QuibSocket.h"
#include "afx/afxcmn.h"
#include "resource.h"

// Percent for the appliance: wParam 0..100, or -1 when a pack starts.
#define WM_PERCENT (WM_USER + 1)

class CAirloaderDlg : public CDialog {
public:
    explicit CAirloaderDlg(CWnd* parent = nullptr);
    ~CAirloaderDlg() override;
    enum { IDD = IDD_AIRLOADER_DIALOG };

    HICON m_hIcon;
    // Set by the button that starts an upload worker, cleared by that worker: one upload
    // of either kind at a time.
    std::atomic<BYTE> m_bUploading{0};
    CString m_strEdition;
    CString m_strCode1;
    CString m_strCode2;
    CString m_strCode3;
    CString m_strCode4;
    CString m_strFileName;
    CStringArray m_arrCountry;
    // The percent channel while a pack is installed; only under m_percentLock.
    CQuibSocket* m_pPercentSocket = nullptr;

    CButton m_btnUploadFile;
    CButton m_btnExit;
    CProgressCtrl m_ctrlProgress;
    CButton m_btnUploadTts;
    CStatic m_staticStatus;
    CListCtrl m_listCountry;

    // The percent channel changes hands between the installer (which opens and closes
    // it) and OnPercent on the user-interface thread (which writes to it).
    void SetPercentSocket(CQuibSocket* socket);
    void ReleasePercentSocket();

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL PreTranslateMessage(MSG* msg) override;
    BOOL OnInitDialog() override;

public:
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnBnClickedUploadFile();
    afx_msg void OnBnClickedExit();
    afx_msg void OnBnClickedUploadTts();
    afx_msg LRESULT OnPercent(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()

private:
    void WritePercents();

    CFont m_fontButtons;
    CFont m_fontStatus;
    CFont m_fontList;
    std::mutex m_percentLock;
    // Percents waiting for the channel, in the order they were sent or posted; written
    // by the outermost OnPercent of the user-interface thread.
    std::deque<WPARAM> m_percentQueue;
    bool m_bWritingPercents = false;
};

extern CToolTipCtrl g_wndToolTip;

UINT UploadThreadProc(LPVOID param);
UINT TtsStatusThreadProc(LPVOID param);
UINT TtsUploadThreadProc(LPVOID param);
UINT TtsSendThreadProc(LPVOID param);
// False for a file whose trailer is wrong (*cause empty) or could not be read (*cause why).
bool CheckUpgradeTrailer(CFile& file, CAirloaderDlg* dlg, CString* cause);
// Reads the next piece of the left bytes, as many as fit the buffer, into it and returns
// its size; 0 when a read failed or the file ended first, *cause then why (the system's
// words, or "cut short at byte N" with `done` the bytes read before this piece).
UINT ReadPiece(CFile& file, std::vector<uint8_t>& buffer, ULONGLONG left, ULONGLONG done,
               CString* cause);
// Why a file's read returned fewer bytes than asked, ending at byte endedAt: the cause that
// CFile left in GetLastError(), or "cut short at byte N" at the end of the file.
CString ReadCause(ULONGLONG endedAt);
// The dialog's text for a file that could not be read: "WHAT NAME: cause".
CString ReadFailureText(const char* what, const CString& fileName, const CString& cause);
