// The firmware upgrade: choice and check of the upgrade file, and its upload worker.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AirloaderDlg.h"

namespace {

// The worker's steps; returning ends the upload.
void RunUpgrade(CAirloaderDlg* dlg) {
    auto socket = std::make_unique<CQuibSocket>();
    if (!socket->GuardedCreate() && ::GetLastError() == WSAEINTR) {
        AfxMessageBox(_T("Can't connect to server. #1"));
        return;
    }
    if (!socket->GuardedConnect(PORT_UPGRADE)) {
        AfxMessageBox(_T("Can't connect to server. #2"));
        return;
    }
    CFile file;
    if (!file.Open(dlg->m_strFileName, CFile::modeRead | CFile::typeBinary)) {
        AfxMessageBox(_T("Can't open upgrade file."));
        return;
    }
    // A file that cannot be read is never sent in part as if whole: the upload stops and
    // says why, in the box and the status text as a lost connection does.
    auto readFailed = [&](const CString& cause) {
        const CString text = ReadFailureText("Can't read upgrade file.", dlg->m_strFileName, cause);
        AfxMessageBox(text);
        dlg->m_staticStatus.SetWindowText(text);
    };
    const ULONGLONG length = file.GetLength();
    if (length == CFile::kError) {
        readFailed(AfxErrorText(::GetLastError()));
        return;
    }
    // The fields come from the dialog, where CheckUpgradeTrailer put them before the thread
    // started; the trailer isn't parsed again here.
    const TrailerFields fields{dlg->m_strEdition, dlg->m_strCode1, dlg->m_strCode2, dlg->m_strCode3,
                               dlg->m_strCode4};
    const UpgradeHeader header = BuildUpgradeHeader(length, fields);
    if (socket->GuardedSend(&header, sizeof header) == SOCKET_ERROR) {
        AfxMessageBox(_T("Can't receive start packet from server!"));
        return;
    }
    // IsStartReply gets the buffer's full size, not the received count, so the bytes alone decide.
    // A receive that delivers nothing leaves zeros and ends as a wrong file.
    std::vector<uint8_t> reply(kStartReplyMax, 0);
    if (socket->GuardedReceive(reply.data(), static_cast<int>(reply.size())) == SOCKET_ERROR) {
        AfxMessageBox(_T("Can't upload file. 1"));
        return;
    }
    if (!IsStartReply(reply.data(), reply.size())) {
        AfxMessageBox(_T("Wrong upgrade file!"));
        return;
    }

    // Exactly the announced length goes out, even if the file changes meanwhile.
    std::vector<uint8_t> chunk(kUpgradeChunk);
    if (file.SeekToBegin() == CFile::kError) {
        readFailed(AfxErrorText(::GetLastError()));
        return;
    }
    ULONGLONG sent = 0;
    // A 2500-byte file goes out as 1024, 1024 and 452 bytes, and the bar shows 40, 81 and 100. A
    // file that shrinks meanwhile makes ReadPiece return 0, which stops the upload.
    while (sent < length) {
        CString cause;
        const UINT got = ReadPiece(file, chunk, length - sent, sent, &cause);
        if (got == 0) {
            readFailed(cause);
            return;
        }
        if (socket->GuardedSend(chunk.data(), static_cast<int>(got)) == SOCKET_ERROR) {
            AfxMessageBox(_T("Lost connection."));
            dlg->m_staticStatus.SetWindowText(_T("Lost connection."));
            return;
        }
        sent += got;
        dlg->m_ctrlProgress.SetPos(PercentOf(sent, length));
    }
    file.Close();
    Sleep(500);
    dlg->m_staticStatus.SetWindowText(_T("Uploading file is finished successfully"));
}

}  // namespace

// The last error must be fetched before another call can replace it. Code 0 means the read simply
// ended early, so the position is reported instead.
CString ReadCause(ULONGLONG endedAt) {
    const DWORD code = ::GetLastError();
    if (code != 0) return AfxErrorText(code);
    return CString("cut short at byte " + std::to_string(endedAt));
}

CString ReadFailureText(const char* what, const CString& fileName, const CString& cause) {
    return CString(what) + " " + fileName + ": " + cause;
}

// Returns the full piece or 0, never a shorter count. Callers must pass a non-empty buffer and a
// left above 0, since a want of 0 also counts as failure. With 2048 bytes done, 1024 wanted, 300
// read and no error code, the cause is "cut short at byte 2348".
UINT ReadPiece(CFile& file, std::vector<uint8_t>& buffer, ULONGLONG left, ULONGLONG done,
               CString* cause) {
    // The minimum is taken in 64 bits before narrowing, so a remainder beyond UINT's range is not
    // truncated.
    const UINT want = static_cast<UINT>(std::min<ULONGLONG>(buffer.size(), left));
    const UINT got = file.Read(buffer.data(), want);
    if (want > 0 && got == want) return got;
    // Part of a piece is not sent: the piece's bytes are all the file's or none go out.
    *cause = ReadCause(done + got);
    return 0;
}

// False has two meanings, told apart by cause: empty when the file is too short or its fixed bytes
// differ, filled when the file could not be read.
bool CheckUpgradeTrailer(CFile& file, CAirloaderDlg* dlg, CString* cause) {
    cause->Empty();
    const ULONGLONG length = file.GetLength();
    if (length == CFile::kError) {
        *cause = AfxErrorText(::GetLastError());
        return false;
    }
    if (length < sizeof(UpgradeTrailer)) return false;
    UpgradeTrailer trailer;
    // The size is made signed before negation; an unsigned one would wrap to a huge offset. In a
    // 1000-byte file the trailer starts at 970.
    const ULONGLONG at = file.Seek(-static_cast<LONGLONG>(sizeof trailer), CFile::end);
    if (at == CFile::kError) {
        *cause = AfxErrorText(::GetLastError());
        return false;
    }
    const UINT got = file.Read(&trailer, sizeof trailer);
    if (got != sizeof trailer) {
        *cause = ReadCause(at + got);
        return false;
    }
    TrailerFields fields;
    const bool valid = ParseUpgradeTrailer(trailer, &fields);
    // The dialog takes the fields even from an invalid trailer, but keeps its old ones when
    // reading fails.
    dlg->m_strEdition = fields.edition;
    dlg->m_strCode1 = fields.code1;
    dlg->m_strCode2 = fields.code2;
    dlg->m_strCode3 = fields.code3;
    dlg->m_strCode4 = fields.code4;
    return valid;
}

void CAirloaderDlg::OnBnClickedUploadFile() {
    if (m_bUploading) {
        AfxMessageBox(_T("already uploading..."));
        return;
    }
    int highest = 0;
    CFileFind finder;
    // FindNextFile loads the entry to look at and returns whether another follows, so it runs
    // before the entry is examined and the last file is still counted.
    BOOL more = finder.FindFile(_T("TR260K_*.bin"));
    while (more) {
        more = finder.FindNextFile();
        if (finder.IsDirectory()) continue;
        // Numbers are compared, not names, so 12 beats 9. The -1 of an oversized number never
        // wins, because highest starts at 0.
        highest = std::max(highest, UpgradeFileNumber(finder.GetFileName()));
    }
    finder.Close();
    // Without a match the name becomes TR260K_0.bin, and the open below then reports the missing
    // file.
    m_strFileName.Format("TR260K_%d.bin", highest);

    CFile file;
    if (!file.Open(m_strFileName, CFile::modeRead | CFile::typeBinary)) {
        AfxMessageBox(_T("Can't access to upgrade file. Please check the upgrade file"));
        return;
    }
    CString cause;
    if (!CheckUpgradeTrailer(file, this, &cause)) {
        // A trailer that could not be read says nothing of the file: the cause is shown.
        AfxMessageBox(cause.IsEmpty()
                          ? CString("Wrong upgrade file.")
                          : ReadFailureText("Can't read upgrade file.", m_strFileName, cause));
        file.Close();
        return;
    }
    file.Close();
    // Set before the thread starts: a worker that failed at once could otherwise clear the flag
    // first, leaving it at 1 and blocking later uploads.
    m_bUploading = 1;
    AfxBeginThread(UploadThreadProc, this);
}

UINT UploadThreadProc(LPVOID param) {
    auto* dlg = static_cast<CAirloaderDlg*>(param);
    RunUpgrade(dlg);
    // RunUpgrade reports its own failures and returns normally, so this one line re-enables
    // uploading after each of its exits.
    dlg->m_bUploading = 0;
    return 0;
}
