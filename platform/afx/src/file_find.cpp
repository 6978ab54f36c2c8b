// The walk over a CFileFind search's matches, the same for every backend.
#include "afx/afxfile.h"

// Steps to the next match and returns TRUE only if yet another follows. With two matches,
// m_current goes from -1 to 0 (TRUE), then to 1 (FALSE), and that last entry is still to be
// handled.
BOOL CFileFind::FindNextFile() {
    if (m_current + 1 < static_cast<int>(m_entries.size())) ++m_current;
    return m_current + 1 < static_cast<int>(m_entries.size()) ? TRUE : FALSE;
}

CString CFileFind::GetFileName() const {
    return m_current >= 0 ? m_entries[m_current].name : CString();
}

CString CFileFind::GetFilePath() const {
    // m_dir keeps its trailing slash, so no separator is added here.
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
