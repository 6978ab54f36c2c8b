// The firmware upgrade: choice and check of the upgrade file, and its upload worker.
#include <algorithm>
#include <memory>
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
    const ULONGLONG length = file.GetLength();
    const TrailerFields fields{dlg->m_strEdition, dlg->m_strCode1, dlg->m_strCode2, dlg->m_strCode3,
                               dlg->m_strCode4};
    const UpgradeHeader header = BuildUpgradeHeader(length, fields);
    if (socket->GuardedSend(&header, sizeof header) == SOCKET_ERROR) {
        AfxMessageBox(_T("Can't receive start packet from server!"));
        return;
    }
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
    file.SeekToBegin();
    ULONGLONG sent = 0;
    while (sent < length) {
        const UINT got = ReadPiece(file, chunk, length - sent);
        if (got == 0) {
            AfxMessageBox(_T("Can't open upgrade file."));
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

UINT ReadPiece(CFile& file, std::vector<uint8_t>& buffer, ULONGLONG left) {
    const UINT want = static_cast<UINT>(std::min<ULONGLONG>(buffer.size(), left));
    return want ? file.Read(buffer.data(), want) : 0;
}

bool CheckUpgradeTrailer(CFile& file, CAirloaderDlg* dlg) {
    if (file.GetLength() < sizeof(UpgradeTrailer)) return false;
    UpgradeTrailer trailer;
    if (file.Seek(-static_cast<LONGLONG>(sizeof trailer), CFile::end) == CFile::kError ||
        file.Read(&trailer, sizeof trailer) != sizeof trailer) {
        return false;
    }
    TrailerFields fields;
    const bool valid = ParseUpgradeTrailer(trailer, &fields);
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
    BOOL more = finder.FindFile(_T("TR260K_*.bin"));
    while (more) {
        more = finder.FindNextFile();
        if (finder.IsDirectory()) continue;
        highest = std::max(highest, UpgradeFileNumber(finder.GetFileName()));
    }
    finder.Close();
    m_strFileName.Format("TR260K_%d.bin", highest);

    CFile file;
    if (!file.Open(m_strFileName, CFile::modeRead | CFile::typeBinary)) {
        AfxMessageBox(_T("Can't access to upgrade file. Please check the upgrade file"));
        return;
    }
    if (!CheckUpgradeTrailer(file, this)) {
        AfxMessageBox(_T("Wrong upgrade file."));
        file.Close();
        return;
    }
    file.Close();
    m_bUploading = 1;
    AfxBeginThread(UploadThreadProc, this);
}

UINT UploadThreadProc(LPVOID param) {
    auto* dlg = static_cast<CAirloaderDlg*>(param);
    RunUpgrade(dlg);
    dlg->m_bUploading = 0;
    return 0;
}
