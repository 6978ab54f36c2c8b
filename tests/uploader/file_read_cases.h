// CFile::Read over a scripted system read: what the system's reads give, which counts they
// are asked for, and what Read returns and leaves in GetLastError(). One table for both
// backends: the headless tests run it, and so does the Win32 build under wine.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "afx/afxfile.h"

namespace filereadcases {

// A failure code of the system (EIO on Linux, ERROR_ACCESS_DENIED on Windows: both 5).
constexpr DWORD kFailure = 5;

enum class Backend { Both, Posix, Win32 };

// One answer of the system's read: that many bytes (> 0), the end (0), or -1 and a code.
struct Step {
    LONGLONG result;
    DWORD error;
};

struct Case {
    const char* name;
    Backend backend;
    std::vector<Step> steps;
    UINT got;                 // what Read(buffer, 8) returns
    DWORD lastError;          // GetLastError() after it
    std::vector<UINT> asked;  // the counts the system's read was asked for, in order
};

inline const std::vector<Case>& Cases() {
    constexpr Backend kBoth = Backend::Both, kPosix = Backend::Posix;
    constexpr Step kEintr = {-1, EINTR};
    static const std::vector<Case> cases = {
        {"whole at once", kBoth, {{8, 0}}, 8, 0, {8}},
        {"pieces up to the count", kBoth, {{3, 0}, {2, 0}, {3, 0}}, 8, 0, {8, 5, 3}},
        {"pieces, then the end", kBoth, {{3, 0}, {0, 0}}, 3, 0, {8, 5}},
        {"the end at once", kBoth, {{0, 0}}, 0, 0, {8}},
        {"a failure at once", kBoth, {{-1, kFailure}}, 0, kFailure, {8}},
        {"a failure after a piece", kBoth, {{3, 0}, {-1, kFailure}}, 3, kFailure, {8, 5}},
        {"EINTR made again", kPosix, {kEintr, {4, 0}, kEintr, {4, 0}}, 8, 0, {8, 8, 4, 4}},
        // Code 4 is no interruption on Windows (ERROR_TOO_MANY_OPEN_FILES): a failure.
        {"code 4 is a failure", Backend::Win32, {{-1, 4}, {4, 0}}, 0, 4, {8}},
    };
    return cases;
}

struct Script {
    const Case* c = nullptr;
    size_t next = 0;
    std::vector<UINT> asked;
    char fill = 'a';
};
inline Script g_script;

// The system's read as the running case scripts it: its bytes are 'a', 'b', ... in order.
inline LONGLONG ScriptedRead(intptr_t, void* buffer, UINT count, DWORD* error) {
    Script& s = g_script;
    s.asked.push_back(count);
    if (s.next >= s.c->steps.size()) return 0;
    const Step step = s.c->steps[s.next++];
    if (step.result < 0) {
        *error = step.error;
        return -1;
    }
    char* p = static_cast<char*>(buffer);
    for (LONGLONG i = 0; i < step.result && i < static_cast<LONGLONG>(count); ++i) p[i] = s.fill++;
    return step.result;
}

inline std::string Numbers(const std::vector<UINT>& v) {
    std::string text;
    for (UINT n : v) text += (text.empty() ? "" : ",") + std::to_string(n);
    return "{" + text + "}";
}

// Runs one case on an open file; what differs from the case's expectations, or "".
inline std::string Run(const Case& c, CFile& file) {
    g_script = Script();
    g_script.c = &c;
    afxtest::SetFileReadCall(ScriptedRead);
    char buffer[9] = "########";
    SetLastError(1234);  // a code left from before must not be taken for the read's
    const UINT got = file.Read(buffer, 8);
    const DWORD lastError = GetLastError();
    afxtest::SetFileReadCall(nullptr);
    std::string problems;
    if (got != c.got) problems += " got " + std::to_string(got);
    if (lastError != c.lastError) problems += " last error " + std::to_string(lastError);
    if (g_script.asked != c.asked) problems += " asked " + Numbers(g_script.asked);
    const std::string want = std::string("abcdefgh").substr(0, c.got) + std::string(8 - c.got, '#');
    if (std::string(buffer, 8) != want) problems += " buffer " + std::string(buffer, 8);
    return problems;
}

}  // namespace filereadcases
