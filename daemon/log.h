// The daemon log, and the one helper that puts a line both on the console and in the log.
//
// WriteLog, BackupLog and WriteLog2 belong to the encoder unit (mfc.cpp), as the appliance's
// code has them; they keep no state and take no lock, so any thread may call them. Each line
// is appended with one write to a file opened for appending, so lines of two threads never
// overwrite each other.
#pragma once

#include <cstddef>

// Appends "<sec>.<msec> <text>\r\n" to "/data/misc/vexa.log" (created when missing).
// A text that would make the line longer than 1024 bytes is cut to fit.
void WriteLog(const char* text);

// Copies the current log to "/data/misc/vexa_old.log" and empties the current log. The
// current log is emptied only after the copy was written whole, so the previous log is
// never lost: on any failure both files stay as they were.
void BackupLog();

// Replaces the content of `path`: a length of 0 writes one log line built from `data`
// (a NUL-terminated text), otherwise the first `length` bytes of `data`.
void WriteLog2(const char* path, const void* data, size_t length);

// Builds the log line for `text` at the given clock reading into `line` (capacity at least
// 1024); returns its length. Exposed for tests.
size_t FormatLogLine(char* line, long sec, long usec, const char* text);

// Prints the formatted text as one line on standard output and passes the same text to
// WriteLog (texts longer than 1023 bytes are cut). Any thread.
void PrintLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for the start-up lines of main, framed by line ends ("\n%s\n") on the console.
void PrintLogFramed(const char* text);
