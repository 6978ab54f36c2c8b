// CFile and the directory search of CFileFind over Win32 files and directories.
#include <algorithm>
#include <atomic>

#include "afx/afxfile.h"

namespace {

// CFile keeps its handle as an intptr_t, the same field that holds a descriptor on POSIX.
HANDLE Handle(intptr_t fd) {
    return reinterpret_cast<HANDLE>(fd);
}

LONGLONG SystemRead(intptr_t fd, void* buffer, UINT count, DWORD* error) {
    DWORD n = 0;
    // At the end of a file ReadFile succeeds with n at 0, which CFile::Read takes as the end.
    if (!ReadFile(Handle(fd), buffer, count, &n, nullptr)) {
        *error = GetLastError();
        return -1;
    }
    return n;
}

// The read step of CFile::Read, replaceable for tests and atomic so that it can be swapped while
// another thread reads.
std::atomic<afxtest::FileReadCall> g_read{SystemRead};

}  // namespace

void afxtest::SetFileReadCall(FileReadCall call) {
    // Null restores the system read.
    g_read = call ? call : SystemRead;
}

CString AfxErrorText(DWORD code) {
    char text[512];
    // Some system messages hold placeholders such as %1. No arguments are passed, so they must be
    // left as they are.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
    // n is 0 if the system has no text for the code or only line ends and spaces were there. The
    // number is then shown instead, as in "error 12345".
    if (n == 0) {
        CString unknown;
        unknown.Format("error %lu", static_cast<unsigned long>(code));
        return unknown;
    }
    return CString(text, static_cast<int>(n));
}

BOOL CFile::Open(LPCTSTR fileName, UINT openFlags) {
    // Closing first means that a failed Open leaves the object closed.
    Close();
    DWORD access = GENERIC_READ;
    if (openFlags & modeReadWrite) {
        access = GENERIC_READ | GENERIC_WRITE;
    } else if (openFlags & modeWrite) {
        access = GENERIC_WRITE;
    }
    // CREATE_ALWAYS empties a file that exists; OPEN_EXISTING fails if there is none.
    const DWORD creation = (openFlags & modeCreate) ? CREATE_ALWAYS : OPEN_EXISTING;
    // Others may read and write meanwhile, as with the POSIX files.
    HANDLE h = CreateFileA(fileName, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, creation,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A directory cannot be opened this way (it needs backup semantics), so it fails here.
    if (h == INVALID_HANDLE_VALUE) return FALSE;  // GetLastError() says why
    m_fd = reinterpret_cast<intptr_t>(h);
    return TRUE;
}

// Fills the buffer in as many steps as needed. Fewer than count bytes with ERROR_SUCCESS means end
// of file; with another error, a failure after the returned number of good bytes.
UINT CFile::Read(void* buffer, UINT count) {
    if (!IsOpen()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Loaded once, so all steps of this Read use the same function even if it is swapped
    // meanwhile.
    const afxtest::FileReadCall read = g_read;
    char* p = static_cast<char*>(buffer);
    UINT done = 0;
    DWORD error = 0;
    while (done < count) {
        const LONGLONG n = read(m_fd, p + done, count - done, &error);
        if (n == 0) break;
        if (n < 0) {
            SetLastError(error);
            return done;
        }
        done += static_cast<UINT>(n);
    }
    // Clears any older error, which a caller could otherwise mistake for a failure of this read.
    SetLastError(ERROR_SUCCESS);
    return done;
}

// Writes the rest after each partial write. FALSE may come after part of the data has gone out; a
// count of 0 on an open file gives TRUE.
BOOL CFile::Write(const void* buffer, UINT count) {
    const char* p = static_cast<const char*>(buffer);
    if (!IsOpen()) SetLastError(ERROR_INVALID_HANDLE);
    while (IsOpen() && count > 0) {
        DWORD n = 0;
        // WriteFile has already set the last error.
        if (!WriteFile(Handle(m_fd), p, count, &n, nullptr)) return FALSE;
        // Success without progress would repeat forever, so it becomes a write fault.
        if (n == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return FALSE;
        }
        p += n;
        count -= n;
    }
    return IsOpen();
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
    if (!IsOpen()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kError;
    }
    // Any origin but end and current means the start of the file.
    const DWORD method = from == end ? FILE_END : from == current ? FILE_CURRENT : FILE_BEGIN;
    LARGE_INTEGER distance, at;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(Handle(m_fd), distance, &at, method)) return kError;
    return static_cast<ULONGLONG>(at.QuadPart);
}

ULONGLONG CFile::GetLength() const {
    LARGE_INTEGER size;
    if (!IsOpen()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kError;
    }
    if (!GetFileSizeEx(Handle(m_fd), &size)) return kError;
    return static_cast<ULONGLONG>(size.QuadPart);
}

void CFile::Close() {
    if (IsOpen()) CloseHandle(Handle(m_fd));
    // Marks the object closed, so that closing again does not touch a handle value the system may
    // have given out anew.
    m_fd = kClosed;
}

// Gathers every match before returning, in the order the system delivers them. The walk then
// starts before the first entry, because Close set m_current to -1.
BOOL CFileFind::FindFile(LPCTSTR pattern) {
    Close();
    CString full(pattern ? pattern : "*.*");
    // Windows takes both separators, so the later one ends the directory part: "a/b\*.txt" gives
    // m_dir "a/b\". With neither, m_dir is empty.
    const int slash = std::max(full.ReverseFind('/'), full.ReverseFind('\\'));
    m_dir = slash >= 0 ? full.Left(slash + 1) : CString();
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(full, &found);
    if (search == INVALID_HANDLE_VALUE) return FALSE;
    // FindFirstFileA has already filled in the first match, so it is stored before the next is
    // asked for.
    do {
        m_entries.push_back(
            {CString(found.cFileName), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileA(search, &found));
    FindClose(search);
    return m_entries.empty() ? FALSE : TRUE;
}
