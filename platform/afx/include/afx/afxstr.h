// CString and CStringArray: 8-bit strings that may hold zero characters, and arrays of them.
#pragma once

#include <string>
#include <vector>

#include "afx/winapi.h"

class CString {
public:
    CString() = default;
    CString(const char* text) : m_str(text ? text : "") {}
    CString(const char* bytes, int length) : m_str(bytes, length > 0 ? length : 0) {}
    CString(char ch, int repeat = 1) : m_str(repeat > 0 ? repeat : 0, ch) {}
    explicit CString(const std::string& s) : m_str(s) {}

    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    // The text up to its first zero character, as C callers see it.
    operator LPCTSTR() const { return m_str.c_str(); }
    LPCTSTR GetString() const { return m_str.c_str(); }
    const std::string& str() const { return m_str; }

    char GetAt(int index) const;
    void SetAt(int index, char ch);

    CString& operator=(const char* text);
    CString& operator+=(const CString& other);
    CString& operator+=(const char* text);
    CString& operator+=(char ch);
    friend CString operator+(const CString& a, const CString& b);
    friend CString operator+(const CString& a, const char* b);
    friend CString operator+(const char* a, const CString& b);
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator==(const CString& a, const char* b) { return a.Compare(b) == 0; }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, const char* b) { return !(a == b); }

    // Ordinal comparisons over every character, zero characters included.
    int Compare(const char* text) const;
    int CompareNoCase(const char* text) const;

    // Positions count from 0; -1 when nothing is found.
    int Find(const char* sub, int start = 0) const;
    int Find(char ch, int start = 0) const;
    int ReverseFind(char ch) const;

    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString Left(int count) const;
    CString Right(int count) const;
    CString& MakeUpper();
    CString& MakeLower();

    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Room for at least minLength characters; ReleaseBuffer(-1) cuts at the first zero.
    char* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);

private:
    std::string m_str;
};

class CStringArray {
public:
    int GetSize() const { return static_cast<int>(m_items.size()); }
    int GetCount() const { return GetSize(); }
    int Add(const CString& item);
    // A bad index yields an empty string rather than undefined memory.
    CString GetAt(int index) const;
    void SetAt(int index, const CString& item);
    CString operator[](int index) const { return GetAt(index); }
    void RemoveAll() { m_items.clear(); }

private:
    std::vector<CString> m_items;
};
