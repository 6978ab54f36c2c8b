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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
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

}  // namespace

namespace afxtest {

void StartStdinDriver() {
    SetTraceSink(Print);
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) Run(line);
        PressEscape();
    }).detach();
}

void StopStdinDriver() {
    std::lock_guard<std::mutex> running(g_command);
    g_stopped = true;
}

}  // namespace afxtest
