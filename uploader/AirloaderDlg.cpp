// The main dialog's construction, controls and painting.
#include "AirloaderDlg.h"

#include <cstdlib>

#include "Airloader.h"

CToolTipCtrl g_wndToolTip;

namespace {

// The order is part of the contract: the index is the list row, and the installer builds the
// pack's file name from row + 1, so Arabic is TTSPack01.bin and USSpanish, row 24, is
// TTSPack25.bin. Moving a name would install another pack under it.
constexpr const char* kCountries[kCountryCount] = {
    "Arabic",       "AustralianEnglish",
    "BelgianDutch", "Brazilian",
    "British",      "CanadianFrench",
    "Catalan",      "Czech",
    "Danish",       "Finnish",
    "French",       "German",
    "Greek",        "IndianEnglish",
    "Italian",      "MandarinChinese",
    "Norwegian",    "Polish",
    "Portuguese",   "Russian",
    "Spanish",      "Swedish",
    "Turkish",      "USEnglish",
    "USSpanish",
};

}  // namespace

CAirloaderDlg::CAirloaderDlg(CWnd* parent) : CDialog(IDD_AIRLOADER_DIALOG, parent) {
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
    for (const char* country : kCountries) m_arrCountry.Add(country);
}

CAirloaderDlg::~CAirloaderDlg() {
    ReleasePercentSocket();
}

void CAirloaderDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_UPLOAD_FILE, m_btnUploadFile);
    DDX_Control(dx, IDC_EXIT, m_btnExit);
    DDX_Control(dx, IDC_PROGRESS, m_ctrlProgress);
    DDX_Control(dx, IDC_UPLOAD_TTS, m_btnUploadTts);
    DDX_Control(dx, IDC_STATUS, m_staticStatus);
    DDX_Control(dx, IDC_COUNTRY_LIST, m_listCountry);
}

BEGIN_MESSAGE_MAP(CAirloaderDlg, CDialog)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_UPLOAD_FILE, &CAirloaderDlg::OnBnClickedUploadFile)
ON_BN_CLICKED(IDC_EXIT, &CAirloaderDlg::OnBnClickedExit)
ON_BN_CLICKED(IDC_UPLOAD_TTS, &CAirloaderDlg::OnBnClickedUploadTts)
ON_MESSAGE(WM_PERCENT, &CAirloaderDlg::OnPercent)
END_MESSAGE_MAP()

BOOL CAirloaderDlg::OnInitDialog() {
    // The base call runs DoDataExchange, which ties the control members to their windows; the
    // calls on those members below depend on it.
    CDialog::OnInitDialog();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // Sizes are in tenths of a point, so 500 is 50 points. The fonts are members because a control
    // keeps using the font without owning it.
    m_fontButtons.CreatePointFont(500, _T("Tahoma"));
    m_btnUploadFile.SetFont(&m_fontButtons);
    m_btnExit.SetFont(&m_fontButtons);
    m_btnUploadTts.SetFont(&m_fontButtons);
    m_fontStatus.CreatePointFont(250, _T("Tahoma"));
    m_staticStatus.SetFont(&m_fontStatus);
    m_fontList.CreatePointFont(150, _T("Tahoma"));
    m_listCountry.SetFont(&m_fontList);

    // Matches the 0 to 100 that OnPercent passes to SetPos.
    m_ctrlProgress.SetRange(0, 100);

    g_wndToolTip.Create(this);
    g_wndToolTip.AddTool(GetDlgItem(IDC_UPLOAD_FILE), _T("button1"));
    g_wndToolTip.AddTool(GetDlgItem(IDC_EXIT), _T("button2"));
    g_wndToolTip.SetTipBkColor(0);
    g_wndToolTip.SetTipTextColor(0xFFFFFF);

    m_listCountry.InsertColumn(0, _T("Country"), LVCFMT_CENTER, 200);
    m_listCountry.InsertColumn(1, _T("status"), LVCFMT_CENTER, 200);
    for (int i = 0; i < m_arrCountry.GetSize(); ++i) {
        m_listCountry.InsertItem(i, m_arrCountry[i]);
        m_listCountry.SetItemText(i, 1, _T(""));
    }
    // Index -1 addresses all rows, so the dialog starts with none selected.
    m_listCountry.SetItemState(-1, 0, LVIS_SELECTED | LVIS_FOCUSED);

    // Started last, since the worker writes to the status column and needs the rows to exist.
    AfxBeginThread(TtsStatusThreadProc, this, THREAD_PRIORITY_NORMAL);
    return TRUE;
}

BOOL CAirloaderDlg::PreTranslateMessage(MSG* msg) {
    // The tooltip has to see mouse messages before they are dispatched to the buttons, or it would
    // not know when the mouse rests on one.
    g_wndToolTip.RelayEvent(msg);
    return CDialog::PreTranslateMessage(msg);
}

void CAirloaderDlg::OnPaint() {
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    // Minimised, the window has no controls to show, so the icon is drawn in the middle. With a
    // client width of 37 and an icon of 32, the left edge is (37 - 32 + 1) / 2 = 3.
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    CRect rect;
    GetClientRect(&rect);
    dc.DrawIcon((rect.Width() - cxIcon + 1) / 2, (rect.Height() - cyIcon + 1) / 2, m_hIcon);
}

HCURSOR CAirloaderDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}

void CAirloaderDlg::OnBnClickedExit() {
    // At once, also while a worker runs.
    std::exit(0);
}
