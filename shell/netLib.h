// The service log and the shell runner shared by quibshellproc and quibshellcmd.
//
// Both are free functions callable from any thread; neither takes a lock. Each program
// names its own log file once at start with SLogStart.
#pragma once

#include <cstdio>

// The program's log handle; the runner keeps none open between lines.
extern FILE* logFp;

// Deletes the log file at the fixed appliance path `fixedPath` and makes it the file that
// SLog appends to, so a log holds one run. Call once, before any other thread logs.
void SLogStart(const char* fixedPath);

// Appends one line: the local time stamp "YYYY-MM-DD hh:mm:ss> : " and `format` expanded
// with the arguments, written with one write so lines of two threads never mix. Adds no
// line end. Outside text must be passed as an argument ("%s"), never as `format`. A log
// that cannot be opened drops the line.
void SLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs `cmd` through the appliance shell ("sh -c cmd") and waits for it. Returns -1 when
// `cmd` is NULL, the child cannot be created or the wait fails; otherwise the raw wait
// status (exit code in bits 8-15; 127 there when the shell itself cannot start).
[[nodiscard]] int netLib_system(const char* cmd);

// The command line of a service that takes no arguments: "--help" (or "-h") alone prints
// `usage` on standard output and gives 0; otherwise -1 and the service goes on, other
// arguments ignored as they always were (a launcher may pass some; the start line counts
// them).
int CheckHelp(int argc, char** argv, const char* usage);
