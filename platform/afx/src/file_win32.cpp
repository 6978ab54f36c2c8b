// CFile and the directory search of CFileFind over Win32 files and directories.
#include <algorithm>

#include "afx/afxfile.h"

namespace {

HANDLE Handle(intptr_t fd) {
    return reinterpret_cast<HANDLE>(fd);
}

}  // namespace

BOOL CFile::Open(LPCTSTR fileName, UINT openFlags) {
    Close();
    DWORD access = GENERIC_READ;
    if (openFlags & modeReadWrite) {
        access = GENERIC_READ | GENERIC_WRITE;
    } else if (openFlags & modeWrite) {
        access = GENERIC_WRITE;
    }
    const DWORD creation = (openFlags & modeCreate) ? CREATE_ALWAYS : OPEN_EXISTING;
    // Others may read and write meanwhile, as with the POSIX files.
    HANDLE h = CreateFileA(fileName, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, creation,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A directory cannot be opened this way (it needs backup semantics), so it fails here.
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    m_fd = reinterpret_cast<intptr_t>(h);
    return TRUE;
}

UINT CFile::Read(void* buffer, UINT count) {
    DWORD n = 0;
    if (!IsOpen() || !ReadFile(Handle(m_fd), buffer, count, &n, nullptr)) return 0;
    return n;
}

BOOL CFile::Write(const void* buffer, UINT count) {
    const char* p = static_cast<const char*>(buffer);
    while (IsOpen() && count > 0) {
        DWORD n = 0;
        if (!WriteFile(Handle(m_fd), p, count, &n, nullptr) || n == 0) return FALSE;
        p += n;
        count -= n;
    }
    return IsOpen();
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
    if (!IsOpen()) return kError;
    const DWORD method = from == end ? FILE_END : from == current ? FILE_CURRENT : FILE_BEGIN;
    LARGE_INTEGER distance, at;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(Handle(m_fd), distance, &at, method)) return kError;
    return static_cast<ULONGLONG>(at.QuadPart);
}

ULONGLONG CFile::GetLength() const {
    LARGE_INTEGER size;
    if (!IsOpen() || !GetFileSizeEx(Handle(m_fd), &size)) return 0;
    return static_cast<ULONGLONG>(size.QuadPart);
}

void CFile::Close() {
    if (IsOpen()) CloseHandle(Handle(m_fd));
    m_fd = kClosed;
}

BOOL CFileFind::FindFile(LPCTSTR pattern) {
    Close();
    CString full(pattern ? pattern : "*.*");
    const int slash = std::max(full.ReverseFind('/'), full.ReverseFind('\\'));
    m_dir = slash >= 0 ? full.Left(slash + 1) : CString();
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(full, &found);
    if (search == INVALID_HANDLE_VALUE) return FALSE;
    do {
        m_entries.push_back(
            {CString(found.cFileName), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileA(search, &found));
    FindClose(search);
    return m_entries.empty() ? FALSE : TRUE;
}
