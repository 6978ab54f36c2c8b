// CFile::Read on the Win32 backend, run under wine: the scripted cases the headless tests run
// (pieces continued, the end, failures keeping their code), and the system's own failure and
// end of a file. Prints "ok NAME" or "FAIL NAME: what differs" per case; status 1 on a failure.
#include <cstdio>
#include <string>

#include "afx/afxfile.h"
#include "file_read_cases.h"

namespace {

int g_failed = 0;

void Report(const std::string& name, const std::string& problems) {
    if (problems.empty()) {
        std::printf("ok %s\n", name.c_str());
    } else {
        std::printf("FAIL %s:%s\n", name.c_str(), problems.c_str());
        ++g_failed;
    }
}

bool Put(const char* name, const std::string& bytes) {
    CFile f;
    return f.Open(name, CFile::modeCreate | CFile::modeWrite) &&
           f.Write(bytes.data(), static_cast<UINT>(bytes.size()));
}

}  // namespace

int main() {
    const char* name = "file_read_test.bin";
    if (!Put(name, "0123456789")) {
        std::printf("FAIL setup: cannot write %s\n", name);
        return 1;
    }
    for (const auto& c : filereadcases::Cases()) {
        if (c.backend == filereadcases::Backend::Posix) continue;
        CFile f;
        Report(c.name, f.Open(name, CFile::modeRead) ? filereadcases::Run(c, f) : " not opened");
    }

    // The system's end of a file: the bytes there, and no code left from before.
    {
        CFile f;
        std::string problems;
        char buf[16] = {};
        if (!f.Open(name, CFile::modeRead)) problems += " not opened";
        SetLastError(ERROR_ACCESS_DENIED);
        const UINT got = f.Read(buf, sizeof buf);
        if (got != 10 || std::string(buf, got) != "0123456789")
            problems += " got " + std::to_string(got);
        if (GetLastError() != ERROR_SUCCESS)
            problems += " last error " + std::to_string(GetLastError());
        if (f.GetLength() != 10) problems += " length";
        Report("the system's end of a file", problems);
    }
    // The system's failure: a file opened for writing only cannot be read.
    {
        CFile f;
        std::string problems;
        char buf[4];
        if (!f.Open(name, CFile::modeWrite)) problems += " not opened";
        const UINT got = f.Read(buf, sizeof buf);
        const DWORD code = GetLastError();
        const CString text = AfxErrorText(code);
        if (got != 0) problems += " got " + std::to_string(got);
        if (code != ERROR_ACCESS_DENIED) problems += " last error " + std::to_string(code);
        if (text.IsEmpty() || text.Find('\n') >= 0 || text.Find('\r') >= 0) {
            problems += " text '" + text.str() + "'";
        }
        Report("the system's failure: " + text.str(), problems);
    }
    // A file that is not open has no length, rather than an empty one.
    {
        CFile f;
        Report("no length of a file not open",
               f.GetLength() == CFile::kError && GetLastError() == ERROR_INVALID_HANDLE
                   ? ""
                   : " length");
    }
    DeleteFileA(name);
    return g_failed ? 1 : 0;
}
