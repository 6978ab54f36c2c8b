// CFile (a binary file handle) and CFileFind (a directory search by wildcard pattern).
// Neither throws: failures show in return values, as the callers check them.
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
    // Bytes read; 0 at the end of the file and on errors.
    UINT Read(void* buffer, UINT count);
    BOOL Write(const void* buffer, UINT count);
    // The new position, or kError.
    ULONGLONG Seek(LONGLONG offset, UINT from);
    ULONGLONG SeekToBegin() { return Seek(0, begin); }
    ULONGLONG GetLength() const;
    void Close();
    bool IsOpen() const { return m_fd != kClosed; }

private:
    // A descriptor, or on Win32 a file handle (whose invalid value is -1 as well).
    static constexpr intptr_t kClosed = -1;
    intptr_t m_fd = kClosed;
};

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
