// CFile and the directory search of CFileFind over POSIX files and directories.
#include "afx/afxfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

int Fd(intptr_t fd) {
    return static_cast<int>(fd);
}

LONGLONG SystemRead(intptr_t fd, void* buffer, UINT count, DWORD* error) {
    const ssize_t n = ::read(Fd(fd), buffer, count);
    if (n < 0) *error = static_cast<DWORD>(errno);
    return n;
}

// CFile::Read goes through this pointer, so a test can stand in for the system call. It is atomic
// because the swap may happen while another thread reads.
std::atomic<afxtest::FileReadCall> g_read{SystemRead};

}  // namespace

void afxtest::SetFileReadCall(FileReadCall call) {
    // A null call puts the system read back.
    g_read = call ? call : SystemRead;
}

CString AfxErrorText(DWORD code) {
    return CString(std::strerror(static_cast<int>(code)));
}

BOOL CFile::Open(LPCTSTR fileName, UINT openFlags) {
    // The old file is closed first, so a failed Open leaves the object closed, not on its previous
    // file.
    Close();
    int flags = O_RDONLY;
    if (openFlags & modeReadWrite) {
        flags = O_RDWR;
    } else if (openFlags & modeWrite) {
        flags = O_WRONLY;
    }
    if (openFlags & modeCreate) flags |= O_CREAT | O_TRUNC;
    // O_CLOEXEC keeps the descriptor from leaking into programs started with exec. The mode 0666
    // is narrowed by the process's umask.
    const int fd = ::open(fileName, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetLastError(static_cast<DWORD>(errno));
        return FALSE;
    }
    struct stat st;
    // POSIX opens a directory for reading without complaint, so it is turned away here with
    // EISDIR. The code is kept in a local because ::close may change errno.
    const int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error != 0) {
        ::close(fd);
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    m_fd = fd;
    return TRUE;
}

// Loops until count bytes have arrived or the file ends, since one system read may give less. A
// short result with last error 0 means end of file; with another error, the bytes counted so far
// are still valid.
UINT CFile::Read(void* buffer, UINT count) {
    if (!IsOpen()) {
        SetLastError(EBADF);
        return 0;
    }
    const afxtest::FileReadCall read = g_read;
    char* p = static_cast<char*>(buffer);
    UINT done = 0;
    DWORD error = 0;
    while (done < count) {
        const LONGLONG n = read(m_fd, p + done, count - done, &error);
        if (n > 0) {
            done += static_cast<UINT>(n);
        } else if (n == 0) {
            break;
        } else if (error != EINTR) {
            SetLastError(error);
            return done;
        }
    }
    SetLastError(0);
    return done;
}

// Repeats partial writes until everything is out. On FALSE some of the data may already be in the
// file. Writing 0 bytes to an open file succeeds.
BOOL CFile::Write(const void* buffer, UINT count) {
    const char* p = static_cast<const char*>(buffer);
    if (!IsOpen()) SetLastError(EBADF);
    while (IsOpen() && count > 0) {
        const ssize_t n = ::write(Fd(m_fd), p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that moves nothing sets no errno and would loop forever, so it is reported
            // as EIO.
            SetLastError(static_cast<DWORD>(n < 0 ? errno : EIO));
            return FALSE;
        }
        p += n;
        count -= static_cast<UINT>(n);
    }
    return IsOpen();
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
    if (!IsOpen()) {
        SetLastError(EBADF);
        return kError;
    }
    // Every origin other than end and current counts from the start of the file.
    const int whence = from == end ? SEEK_END : from == current ? SEEK_CUR : SEEK_SET;
    const off_t at = ::lseek(Fd(m_fd), static_cast<off_t>(offset), whence);
    if (at < 0) {
        SetLastError(static_cast<DWORD>(errno));
        return kError;
    }
    return static_cast<ULONGLONG>(at);
}

ULONGLONG CFile::GetLength() const {
    struct stat st;
    if (!IsOpen()) {
        SetLastError(EBADF);
        return kError;
    }
    if (::fstat(Fd(m_fd), &st) != 0) {
        SetLastError(static_cast<DWORD>(errno));
        return kError;
    }
    return static_cast<ULONGLONG>(st.st_size);
}

void CFile::Close() {
    if (IsOpen()) ::close(Fd(m_fd));
    // The reset makes a second Close do nothing, so a descriptor number reused elsewhere is not
    // closed by mistake.
    m_fd = kClosed;
}

// Collects all matches at once, so no directory stays open during the walk. Close leaves m_current
// at -1, so FindNextFile must run before the first name can be read.
BOOL CFileFind::FindFile(LPCTSTR pattern) {
    Close();
    CString full(pattern ? pattern : "*.*");
    const int slash = full.ReverseFind('/');
    m_dir = slash >= 0 ? full.Left(slash + 1) : CString();
    CString mask = slash >= 0 ? full.Mid(slash + 1) : full;
    // "*.*" matches every name, also names without a point.
    if (mask == "*.*") mask = "*";
    DIR* dir = ::opendir(m_dir.IsEmpty() ? "." : static_cast<LPCTSTR>(m_dir));
    if (!dir) return FALSE;
    while (dirent* entry = ::readdir(dir)) {
        // Case is ignored, as Windows does. Without FNM_PERIOD a "*" also matches "." and "..",
        // which IsDots lets the caller skip.
        if (::fnmatch(mask, entry->d_name, FNM_CASEFOLD) != 0) continue;
        CString path = m_dir + entry->d_name;
        struct stat st;
        // stat follows symbolic links, so a link to a directory counts as one. An entry that
        // cannot be examined, such as a dangling link, stays in the list as a non-directory.
        const bool isDir = ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
        m_entries.push_back({CString(entry->d_name), isDir});
    }
    ::closedir(dir);
    // readdir promises no order; sorting by name makes the walk repeatable.
    std::sort(m_entries.begin(), m_entries.end(),
              [](const Entry& a, const Entry& b) { return a.name.str() < b.name.str(); });
    return m_entries.empty() ? FALSE : TRUE;
}
