// What the appliance's command-line programs share: the help option, whole-number
// arguments, and standard output checked as an output.
#pragma once

#include <cstring>
#include <string>

namespace vexa {

// True for "--help" or "-h".
inline bool IsHelp(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// The whole text as a decimal whole number from lo to hi (and not 0 where `nonzero`). False
// with *why telling what is wrong: "\"abc\" is not a whole number" (no digits, other
// characters, past 64 bits) or "300 is out of range, 0 to 255" (" but not 0" added).
bool WholeNumber(const char* text, long long lo, long long hi, long long* value, std::string* why,
                 bool nonzero = false);

// Standard output is an output too, as in coreutils. RunCheckingStdout runs a program's
// main (`run`) with standard output a stream that keeps the cause of its first failed write,
// then FinishStdout: standard output is flushed and its descriptor's close checked (a copy
// is closed, so nothing can take its number); a failed write, earlier or now, prints
// "prog: write error: cause" on standard error, once. Both return the exit status: `status`,
// or 1 when standard output failed and `status` was 0. A write into a pipe whose reader has
// gone ends the program by SIGPIPE as before. Called from the main thread.
int RunCheckingStdout(const char* prog, int (*run)(int, char**), int argc, char** argv);
int FinishStdout(const char* prog, int status);
// The watched standard output alone, for a program that checks it itself: call once, from
// the main thread, before anything is printed.
void WatchStdout();
// For a program that prints as it goes and must stop at the first output lost (vexactl's
// clients): flushes standard output and returns 0, or the cause of its failure (its first
// failed write's; EIO when none is known), told once as FinishStdout tells it.
int FlushStdout(const char* prog);

}  // namespace vexa
