// CFile and CFileFind over POSIX files and directories.
#include "afx/afxfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

BOOL CFile::Open(LPCTSTR fileName, UINT openFlags) {
    Close();
    int flags = O_RDONLY;
    if (openFlags & modeReadWrite) {
        flags = O_RDWR;
    } else if (openFlags & modeWrite) {
        flags = O_WRONLY;
    }
    if (openFlags & modeCreate) flags |= O_CREAT | O_TRUNC;
    const int fd = ::open(fileName, flags | O_CLOEXEC, 0666);
    if (fd < 0) return FALSE;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return FALSE;
    }
    m_fd = fd;
    return TRUE;
}

UINT CFile::Read(void* buffer, UINT count) {
    if (m_fd < 0) return 0;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, count);
        if (n >= 0) return static_cast<UINT>(n);
        if (errno != EINTR) return 0;
    }
}

BOOL CFile::Write(const void* buffer, UINT count) {
    const char* p = static_cast<const char*>(buffer);
    while (m_fd >= 0 && count > 0) {
        const ssize_t n = ::write(m_fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return FALSE;
        p += n;
        count -= static_cast<UINT>(n);
    }
    return m_fd >= 0;
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
    if (m_fd < 0) return kError;
    const int whence = from == end ? SEEK_END : from == current ? SEEK_CUR : SEEK_SET;
    const off_t at = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    return at < 0 ? kError : static_cast<ULONGLONG>(at);
}

ULONGLONG CFile::GetLength() const {
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return 0;
    return static_cast<ULONGLONG>(st.st_size);
}

void CFile::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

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
        if (::fnmatch(mask, entry->d_name, FNM_CASEFOLD) != 0) continue;
        CString path = m_dir + entry->d_name;
        struct stat st;
        const bool isDir = ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
        m_entries.push_back({CString(entry->d_name), isDir});
    }
    ::closedir(dir);
    std::sort(m_entries.begin(), m_entries.end(),
              [](const Entry& a, const Entry& b) { return a.name.str() < b.name.str(); });
    return m_entries.empty() ? FALSE : TRUE;
}

BOOL CFileFind::FindNextFile() {
    if (m_current + 1 < static_cast<int>(m_entries.size())) ++m_current;
    return m_current + 1 < static_cast<int>(m_entries.size()) ? TRUE : FALSE;
}

CString CFileFind::GetFileName() const {
    return m_current >= 0 ? m_entries[m_current].name : CString();
}

CString CFileFind::GetFilePath() const {
    return m_dir + GetFileName();
}

BOOL CFileFind::IsDirectory() const {
    return m_current >= 0 && m_entries[m_current].directory ? TRUE : FALSE;
}

BOOL CFileFind::IsDots() const {
    const CString name = GetFileName();
    return name == "." || name == ".." ? TRUE : FALSE;
}

void CFileFind::Close() {
    m_dir.Empty();
    m_entries.clear();
    m_current = -1;
}
