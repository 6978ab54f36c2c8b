// CFile (a binary file handle) and CFileFind (a directory search by wildcard pattern).
// Neither throws: failures show in return values, as the callers check them, and a failed
// CFile call leaves the system's code of its cause in GetLastError() (errno on POSIX, the
// Win32 error on Windows), which AfxErrorText puts into words.
#pragma once

#include <cstdint>
#include <vector>

#include "afx/afxstr.h"

class CFile {
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareDenyNone = 0x0040,
        modeCreate = 0x1000,
        typeBinary = 0x8000,
    };
    enum SeekPosition : UINT { begin = 0, current = 1, end = 2 };
    static constexpr ULONGLONG kError = ~0ULL;

    CFile() = default;
    ~CFile() { Close(); }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Directories cannot be opened as files.
    BOOL Open(LPCTSTR fileName, UINT openFlags);
    // Reads until count bytes are in the buffer or the file ends: a read interrupted by a
    // signal is made again, one that returns part is continued. Returns the bytes read; when
    // fewer than count, GetLastError() tells why: 0 when the file ended, else the code of the
    // read that failed (the bytes before it are in the buffer).
    UINT Read(void* buffer, UINT count);
    BOOL Write(const void* buffer, UINT count);
    // The new position, or kError.
    ULONGLONG Seek(LONGLONG offset, UINT from);
    ULONGLONG SeekToBegin() { return Seek(0, begin); }
    // The file's length in bytes, or kError (a length of 0 is an empty file).
    ULONGLONG GetLength() const;
    void Close();
    bool IsOpen() const { return m_fd != kClosed; }

private:
    // A descriptor, or on Win32 a file handle (whose invalid value is -1 as well).
    static constexpr intptr_t kClosed = -1;
    intptr_t m_fd = kClosed;
};

// The system's words for a code that a CFile call left in GetLastError(), without a line end.
CString AfxErrorText(DWORD code);

namespace afxtest {

// The system's read under CFile::Read, for tests that fail it or split it: reads at most
// count bytes of the file handle into buffer and returns how many (0 at the end of the
// file), or -1 with *error the system's code. nullptr puts the system's read back. Set it
// while no file is being read.
using FileReadCall = LONGLONG (*)(intptr_t handle, void* buffer, UINT count, DWORD* error);
void SetFileReadCall(FileReadCall call);

}  // namespace afxtest

class CFileFind {
public:
    // Takes a pattern with * and ? in its last component, matched without regard to case.
    BOOL FindFile(LPCTSTR pattern = "*.*");
    // Moves to the next match; returns whether another follows it.
    BOOL FindNextFile();
    CString GetFileName() const;
    CString GetFilePath() const;
    BOOL IsDirectory() const;
    BOOL IsDots() const;
    void Close();

private:
    struct Entry {
        CString name;
        bool directory;
    };
    CString m_dir;
    std::vector<Entry> m_entries;
    int m_current = -1;
};
