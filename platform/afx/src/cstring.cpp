// CString and CStringArray.
#include "afx/afxstr.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

int Clamp(int value, int lo, int hi) {
    return std::max(lo, std::min(value, hi));
}

// Returns -1, 0 or 1. A null b counts as empty, and a string that is the start of the other sorts
// first: "ab" against "abc" gives -1.
int CompareBytes(const std::string& a, const char* b, bool fold) {
    const size_t bLength = b ? std::strlen(b) : 0;
    const size_t n = std::min(a.size(), bLength);
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so bytes from 0x80 up sort after ASCII and are valid arguments for tolower.
        int ca = static_cast<unsigned char>(a[i]);
        int cb = static_cast<unsigned char>(b[i]);
        if (fold) {
            ca = std::tolower(ca);
            cb = std::tolower(cb);
        }
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == bLength) return 0;
    return a.size() < bLength ? -1 : 1;
}

}  // namespace

char CString::GetAt(int index) const {
    // The index equal to the length also yields '\0', as does a negative one.
    return index >= 0 && index < GetLength() ? m_str[index] : '\0';
}

void CString::SetAt(int index, char ch) {
    // An index outside the text is ignored; the string does not grow.
    if (index >= 0 && index < GetLength()) m_str[index] = ch;
}

CString& CString::operator=(const char* text) {
    m_str = text ? text : "";
    return *this;
}

CString& CString::operator+=(const CString& other) {
    m_str += other.m_str;
    return *this;
}

CString& CString::operator+=(const char* text) {
    if (text) m_str += text;
    return *this;
}

CString& CString::operator+=(char ch) {
    m_str += ch;
    return *this;
}

CString operator+(const CString& a, const CString& b) {
    return CString(a.m_str + b.m_str);
}
CString operator+(const CString& a, const char* b) {
    return CString(a.m_str + (b ? b : ""));
}
CString operator+(const char* a, const CString& b) {
    return CString((a ? a : "") + b.m_str);
}

int CString::Compare(const char* text) const {
    return CompareBytes(m_str, text, false);
}
int CString::CompareNoCase(const char* text) const {
    return CompareBytes(m_str, text, true);
}

int CString::Find(const char* sub, int start) const {
    // A start equal to the length is allowed: an empty sub is found there, so Find("", 3) on "abc"
    // gives 3. Results count from the beginning of the string, not from start.
    if (!sub || start < 0 || start > GetLength()) return -1;
    const size_t at = m_str.find(sub, static_cast<size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(char ch, int start) const {
    if (start < 0 || start > GetLength()) return -1;
    const size_t at = m_str.find(ch, static_cast<size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(char ch) const {
    const size_t at = m_str.rfind(ch);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString CString::Mid(int first) const {
    // The full length is more than enough as a count; the other Mid cuts it to what remains.
    return Mid(first, GetLength());
}

CString CString::Mid(int first, int count) const {
    // First is fixed before count, whose limit depends on it. On "hello", Mid(3, 10) gives "lo",
    // Mid(-2, 3) gives "hel" and Mid(9, 1) gives an empty string.
    first = Clamp(first, 0, GetLength());
    count = Clamp(count, 0, GetLength() - first);
    return CString(m_str.substr(first, count));
}

CString CString::Left(int count) const {
    return Mid(0, count);
}

CString CString::Right(int count) const {
    count = Clamp(count, 0, GetLength());
    return Mid(GetLength() - count, count);
}

CString& CString::MakeUpper() {
    for (char& c : m_str) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return *this;
}

CString& CString::MakeLower() {
    for (char& c : m_str) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return *this;
}

void CString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Formatting runs twice, once to measure and once to write, and a va_list can be walked just
    // once.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        m_str.clear();
    } else {
        // One byte more for the ending NUL, cut off again below: "%d-%s" with 42 and "ab" measures
        // 5, so 6 are allocated. Writing to a separate string keeps arguments that point into
        // m_str readable until the swap.
        std::string out(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&out[0], out.size(), format, args);
        out.resize(static_cast<size_t>(n));
        m_str.swap(out);
    }
    va_end(args);
}

char* CString::GetBuffer(int minLength) {
    // Grows but never shrinks. The length stays at minLength until ReleaseBuffer: after
    // GetBuffer(260) and writing "abc" it is 260, and ReleaseBuffer(-1) makes it 3.
    if (minLength > GetLength()) m_str.resize(static_cast<size_t>(minLength), '\0');
    return &m_str[0];
}

void CString::ReleaseBuffer(int newLength) {
    if (newLength < 0) {
        m_str.resize(std::strlen(m_str.c_str()));
    } else {
        // A length beyond the buffer is cut to it, so this never adds characters.
        m_str.resize(static_cast<size_t>(std::min(newLength, GetLength())));
    }
}

int CStringArray::Add(const CString& item) {
    m_items.push_back(item);
    return GetSize() - 1;
}

CString CStringArray::GetAt(int index) const {
    // An index out of range gives an empty string, which looks the same as an empty item.
    return index >= 0 && index < GetSize() ? m_items[index] : CString();
}

void CStringArray::SetAt(int index, const CString& item) {
    if (index >= 0 && index < GetSize()) m_items[index] = item;
}
