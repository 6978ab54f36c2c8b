// The headless backend's test driver: what a user would do on the screen (click, select,
// press Esc) and everything a user could read there, for tests and scripted runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "afx/winapi.h"

namespace afxtest {

// Every change of a control and every message box, one line each (see Dump for the names).
void SetTraceSink(std::function<void(const std::string&)> sink);
// The newest dialog still open, waiting for one up to ms.
HWND WaitDialog(int ms);
HWND Control(int id);
// A click on a visible, enabled button; why names the refusal.
bool Click(int id, std::string* why);
// The button's click notification whether or not it can be clicked.
bool Command(int id);
// Makes exactly these rows the selection of a list, as ctrl-clicks would.
bool SelectRows(int listId, const std::vector<int>& rows, std::string* why);
bool PressEscape();
// All windows, controls, tooltips and message boxes as one JSON object.
std::string Dump();
std::vector<std::string> MessageBoxes();
std::string JsonString(const std::string& text);
// Reads driver commands from standard input on a thread of its own and prints the trace
// on standard output. End of input presses Esc, and so does a read of it that fails.
void StartStdinDriver();
// Waits for the command in progress to be answered and runs no more: called when the program
// ends.
void StopStdinDriver();
// The errno of the read that ended standard input by failing, or 0.
int StdinReadError();

}  // namespace afxtest
