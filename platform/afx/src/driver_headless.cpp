// The scripted user of the headless backend: reads one command a line on standard input and
// prints the trace and the answers on standard output.
//   click ID         click a visible, enabled button
//   command ID       send a button's click notification, as a test tool can for any button
//   select ID [ROW...]  make exactly these rows the selection of list ID
//   escape           press Esc in the dialog
//   dump             print "DUMP" and the JSON state of every window
//   wait MS          pause the script
//   stall MS         keep the dialog's thread busy for MS (as a slow timer callback would)
//   echo TEXT        print "ECHO TEXT" (a marker for the reader)
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "afx/afxtest.h"

namespace {

std::mutex g_out;
std::atomic<int> g_stallMs{0};
// Held while a command runs and is answered, so the program cannot end between a command's
// effect (Esc, the Exit button) and its answer; g_stopped refuses commands after the end.
std::mutex g_command;
bool g_stopped = false;
// The errno of a read of standard input that failed: the script ended there, not at its end.
std::atomic<int> g_inputError{0};

// The lines of standard input, read by the driver's thread (which owns the reader, so that
// nothing of it is destroyed under that thread when the program ends).
class LineReader {
public:
    // The next line without its line end; false at the end of the input or when a read
    // fails (g_inputError then holds why). A last line without a line end counts.
    bool Next(std::string* line) {
        for (;;) {
            const size_t end = m_pending.find('\n');
            if (end != std::string::npos) {
                line->assign(m_pending, 0, end);
                m_pending.erase(0, end + 1);
                return true;
            }
            if (m_ended) {
                if (m_pending.empty()) return false;
                line->swap(m_pending);
                m_pending.clear();
                return true;
            }
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                g_inputError = errno;
                return false;
            }
            if (n == 0) m_ended = true;
            m_pending.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    std::string m_pending;
    bool m_ended = false;
};

void CALLBACK Stall(HWND, UINT, UINT_PTR, DWORD) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_stallMs.load()));
}

void Print(const std::string& line) {
    std::lock_guard<std::mutex> held(g_out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty() || cmd[0] == '#') return;
    std::lock_guard<std::mutex> running(g_command);
    if (g_stopped) return;
    afxtest::WaitDialog(10000);
    std::string why;
    bool ok = true;
    if (cmd == "click" || cmd == "command") {
        int id = 0;
        in >> id;
        ok = cmd == "click" ? afxtest::Click(id, &why) : afxtest::Command(id);
    } else if (cmd == "select") {
        int list = 0;
        in >> list;
        std::vector<int> rows;
        for (int r; in >> r;) rows.push_back(r);
        ok = afxtest::SelectRows(list, rows, &why);
    } else if (cmd == "escape") {
        ok = afxtest::PressEscape();
    } else if (cmd == "dump") {
        Print("DUMP " + afxtest::Dump());
    } else if (cmd == "wait") {
        int ms = 0;
        in >> ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (cmd == "stall") {
        int ms = 0;
        in >> ms;
        g_stallMs = ms;
        HWND dialog = afxtest::WaitDialog(0);
        ok = dialog && PostMessage(dialog, WM_TIMER, 0, reinterpret_cast<LPARAM>(&Stall));
    } else if (cmd == "echo") {
        std::string rest;
        std::getline(in, rest);
        Print("ECHO" + rest);
    } else {
        ok = false;
        why = "unknown command";
    }
    Print(ok ? "OK " + cmd : "ERR " + cmd + " " + why);
}

// Esc for the end of the script. A script that ends before the program has shown its
// dialog (an empty one, or one whose first read failed) ends it once it is shown.
void EscapeOnceShown() {
    for (;;) {
        const bool shown = afxtest::WaitDialog(50) != nullptr;
        std::lock_guard<std::mutex> running(g_command);
        if (g_stopped) return;
        if (shown) {
            afxtest::PressEscape();
            return;
        }
    }
}

}  // namespace

namespace afxtest {

void StartStdinDriver() {
    SetTraceSink(Print);
    std::thread([] {
        LineReader input;
        std::string line;
        while (input.Next(&line)) Run(line);
        EscapeOnceShown();
    }).detach();
}

void StopStdinDriver() {
    std::lock_guard<std::mutex> running(g_command);
    g_stopped = true;
}

int StdinReadError() {
    return g_inputError;
}

}  // namespace afxtest
