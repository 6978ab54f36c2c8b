// The voice packs: the status poll, the installer and its transfer worker, and the percent
// channel written on the user-interface thread.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "AirloaderDlg.h"

namespace {

constexpr DWORD kStatusRetryPauseMs = 1000;
// A pack piece goes out in slices, each under its own guard: a stalled appliance ends the
// transfer within 5 seconds, a slow but moving one does not.
constexpr int kSendSlice = 32768;
// How long the installer waits for the appliance's unpack signal.
constexpr DWORD kDefaultUnzipWaitMs = 600000;

// The dialog window that receives the transfer worker's percents.
std::atomic<HWND> g_hPercentWnd{nullptr};

const char* const kInstalled = "Installed";
const char* const kInstalling = "Installing";
const char* const kInstallFail = "Install fail";

DWORD UnzipWaitMs() {
    const char* text = std::getenv("AIRLOADER_UNZIP_WAIT_MS");
    if (!text || !*text) return kDefaultUnzipWaitMs;
    const long value = std::strtol(text, nullptr, 10);
    return value > 0 ? static_cast<DWORD>(value) : kDefaultUnzipWaitMs;
}

CString MinutesSeconds(const char* format, DWORD elapsedMs) {
    int minutes = 0, seconds = 0;
    SplitElapsed(elapsedMs, &minutes, &seconds);
    CString text;
    text.Format(format, minutes, seconds);
    return text;
}

void ClearStatusCells(CAirloaderDlg* dlg) {
    for (int row = 0; row < kCountryCount; ++row) dlg->m_listCountry.SetItemText(row, 1, "");
}

// Waits for at least one byte on the unzip channel, within UnzipWaitMs.
bool WaitUnzipSignal(CQuibSocket& zip) {
    const DWORD start = GetTickCount();
    char signal[100];
    for (;;) {
        const int n = zip.GuardedReceive(signal, sizeof signal);
        if (n > 0) return true;
        if (n == 0 || ::GetLastError() != WSAEINTR) return false;
        if (GetTickCount() - start >= UnzipWaitMs()) return false;
    }
}

// Runs one pack's transfer worker and tells whether the whole pack went out.
bool TransferPack(const CString& path) {
    CWinThread* worker = AfxBeginThread(TtsSendThreadProc, new CString(path),
                                        THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    worker->m_bAutoDelete = FALSE;
    worker->ResumeThread();
    WaitForSingleObject(worker->m_hThread, INFINITE);
    DWORD code = 1;
    GetExitCodeThread(worker->m_hThread, &code);
    delete worker;
    return code == 0;
}

// Installs the pack of one row; false stops the remaining rows.
bool InstallPack(CAirloaderDlg* dlg, int row) {
    const CString name = dlg->m_arrCountry[row];
    const DWORD t1 = GetTickCount();
    CString path;
    path.Format("./TTSPack/TTSPack%02d.bin", row + 1);
    auto fail = [&](const char* text) {
        if (text) AfxMessageBox(text);
        dlg->m_listCountry.SetItemText(row, 1, kInstallFail);
        dlg->ReleasePercentSocket();
        return false;
    };

    auto percent = std::make_unique<CQuibSocket>();
    if (!percent->GuardedCreate() && ::GetLastError() == WSAEINTR) {
        return fail("Can't connect to server. PercentSocket #1");
    }
    if (!percent->GuardedConnect(PORT_PERCENT)) return fail("Can't connect Quib PORT_PERCENT");
    dlg->SetPercentSocket(percent.release());

    auto zip = std::make_unique<CQuibSocket>();
    if (!zip->GuardedCreate() && ::GetLastError() == WSAEINTR) {
        return fail("Can't connect to server. zipSocket #1");
    }
    if (!zip->GuardedConnect(PORT_ZIP_SIGNAL)) return fail("Can't connect Quib PORT_ZIP_SIGNAL");

    CString status;
    status.Format("%s \r\nSending", name.GetString());
    dlg->m_staticStatus.SetWindowText(status);
    dlg->m_listCountry.SetItemText(row, 1, kInstalling);
    dlg->m_listCountry.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED,
                                    LVIS_SELECTED | LVIS_FOCUSED);
    dlg->m_listCountry.EnsureVisible(row, FALSE);
    dlg->m_listCountry.SetFocus();

    ::SendMessage(dlg->m_hWnd, WM_PERCENT, static_cast<WPARAM>(-1), 0);
    // A pack that did not go out whole is not waited for: closing the channels tells the
    // appliance so.
    if (!TransferPack(path)) return fail(nullptr);

    status.Format("%s \r\nUnzipping", name.GetString());
    dlg->m_staticStatus.SetWindowText(status);
    const bool unzipped = WaitUnzipSignal(*zip);
    Sleep(500);
    zip->Close();
    zip.reset();
    Sleep(500);
    if (!unzipped) return fail(nullptr);

    dlg->m_listCountry.SetItemText(row, 1, kInstalled);
    status.Format("%s \r\nUnzip done", name.GetString());
    dlg->m_staticStatus.SetWindowText(status);
    Sleep(500);
    dlg->ReleasePercentSocket();
    Sleep(500);
    Sleep(1000);
    CString done;
    done.Format("%s Install Complete. \r\n", name.GetString());
    dlg->m_staticStatus.SetWindowText(done +
                                      MinutesSeconds("%d Minutes %d seconds", GetTickCount() - t1));
    Sleep(2000);
    return true;
}

// Sends a piece in guarded slices.
bool SendPiece(CQuibSocket& socket, const uint8_t* data, UINT length) {
    for (UINT done = 0; done < length;) {
        const int slice = static_cast<int>(std::min<UINT>(kSendSlice, length - done));
        if (socket.GuardedSend(data + done, slice) == SOCKET_ERROR) return false;
        done += static_cast<UINT>(slice);
    }
    return true;
}

}  // namespace

UINT TtsStatusThreadProc(LPVOID param) {
    auto* dlg = static_cast<CAirloaderDlg*>(param);
    // Cleared once: clearing again at every retry would wipe what the installer shows.
    bool cleared = false;
    auto clearOnce = [&] {
        if (!cleared) ClearStatusCells(dlg);
        cleared = true;
    };
    for (;;) {
        auto socket = std::make_unique<CQuibSocket>();
        if (!socket->GuardedCreate()) {
            clearOnce();
            if (::GetLastError() == WSAEINTR) {
                Sleep(kStatusRetryPauseMs);
                continue;
            }
        }
        if (!socket->GuardedConnect(PORT_STATUS)) {
            clearOnce();
            // Not at once: an appliance that refuses must not make this a busy loop.
            Sleep(kStatusRetryPauseMs);
            continue;
        }
        std::vector<uint8_t> list(kVoiceListMax, 0);
        size_t got = 0;
        while (got < list.size()) {
            const int n =
                socket->GuardedReceive(list.data() + got, static_cast<int>(list.size() - got));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        const CString text = VoiceListText(list.data(), got);
        for (int row = 0; row < kCountryCount; ++row) {
            dlg->m_listCountry.SetItemText(row, 1, IsRowInstalled(text, row) ? kInstalled : "");
        }
        Sleep(1000);
        socket->Close();
        return 0;
    }
}

void CAirloaderDlg::OnBnClickedUploadTts() {
    if (m_bUploading) {
        AfxMessageBox(_T("Already uploading"));
        return;
    }
    m_bUploading = 1;
    g_hPercentWnd = m_hWnd;
    AfxBeginThread(TtsUploadThreadProc, this);
}

UINT TtsUploadThreadProc(LPVOID param) {
    auto* dlg = static_cast<CAirloaderDlg*>(param);
    dlg->m_listCountry.EnableWindow(FALSE);
    const DWORD t0 = GetTickCount();
    std::vector<int> rows;
    for (POSITION pos = dlg->m_listCountry.GetFirstSelectedItemPosition(); pos;) {
        rows.push_back(dlg->m_listCountry.GetNextSelectedItem(pos));
    }
    if (rows.empty()) {
        AfxMessageBox(_T("No one selected"));
        dlg->m_bUploading = 0;
        dlg->m_listCountry.EnableWindow(TRUE);
        return 0;
    }
    for (int row : rows) {
        if (!InstallPack(dlg, row)) break;
    }
    dlg->m_bUploading = 0;
    dlg->m_listCountry.EnableWindow(TRUE);
    dlg->m_staticStatus.SetWindowText(
        MinutesSeconds("All file Complete. \r\n%d Minutes %d seconds", GetTickCount() - t0));
    return 0;
}

UINT TtsSendThreadProc(LPVOID param) {
    std::unique_ptr<CString> path(static_cast<CString*>(param));
    const HWND dialog = g_hPercentWnd;
    auto socket = std::make_unique<CQuibSocket>();
    if (!socket->GuardedCreate() && ::GetLastError() == WSAEINTR) return 1;
    if (!socket->GuardedConnect(PORT_FILE_TRANS)) {
        AfxMessageBox(_T("Can't connect file trans port"));
        return 1;
    }
    CFile file;
    if (!file.Open(*path, CFile::modeRead | CFile::typeBinary)) {
        AfxMessageBox(_T("Can't open TTS file."));
        return 1;
    }
    // A pack that cannot be read whole is not sent as if it were: the transfer stops, says
    // why, and the installer marks the row "Install fail".
    auto readFailed = [&](const CString& cause) -> UINT {
        AfxMessageBox(ReadFailureText("Can't read TTS file.", *path, cause));
        return 1;
    };
    const ULONGLONG length = file.GetLength();
    if (length == CFile::kError) return readFailed(AfxErrorText(::GetLastError()));
    std::vector<uint8_t> piece(kPackPiece);
    ULONGLONG sent = 0;
    while (sent < length) {
        CString cause;
        const UINT got = ReadPiece(file, piece, length - sent, sent, &cause);
        if (got == 0) return readFailed(cause);
        if (!SendPiece(*socket, piece.data(), got)) {
            AfxMessageBox(_T("connection lost."));
            return 1;
        }
        sent += got;
        ::PostMessage(dialog, WM_PERCENT, static_cast<WPARAM>(PercentOf(sent, length)), 0);
        Sleep(100);
    }
    ::SendMessage(dialog, WM_PERCENT, 0, 0);
    Sleep(100);
    file.Close();
    socket->Close();
    return 0;
}

void CAirloaderDlg::SetPercentSocket(CQuibSocket* socket) {
    std::lock_guard<std::mutex> held(m_percentLock);
    delete m_pPercentSocket;
    m_pPercentSocket = socket;
}

void CAirloaderDlg::ReleasePercentSocket() {
    CQuibSocket* socket;
    {
        // Waits for a percent write in progress on the user-interface thread.
        std::lock_guard<std::mutex> held(m_percentLock);
        socket = m_pPercentSocket;
        m_pPercentSocket = nullptr;
    }
    if (socket) socket->Close();
    delete socket;
}

LRESULT CAirloaderDlg::OnPercent(WPARAM wParam, LPARAM) {
    // A sent percent (a pack's first or last) must not overtake the posted ones still
    // queued before it: they go first.
    if (InSendMessage()) {
        MSG msg;
        while (::PeekMessage(&msg, m_hWnd, WM_PERCENT, WM_PERCENT, PM_REMOVE)) {
            m_percentQueue.push_back(msg.wParam);
        }
    }
    m_percentQueue.push_back(wParam);
    // A blocking write below lets sent messages in; such a nested call only queues.
    if (!m_bWritingPercents) WritePercents();
    return 0;
}

void CAirloaderDlg::WritePercents() {
    m_bWritingPercents = true;
    while (!m_percentQueue.empty()) {
        const WPARAM value = m_percentQueue.front();
        m_percentQueue.pop_front();
        {
            std::lock_guard<std::mutex> held(m_percentLock);
            if (m_pPercentSocket) {
                const uint8_t byte = static_cast<uint8_t>(value & 0xFF);
                m_pPercentSocket->GuardedSend(&byte, 1);
            }
        }
        if (value != static_cast<WPARAM>(-1)) m_ctrlProgress.SetPos(static_cast<int>(value));
    }
    m_bWritingPercents = false;
}
