// The command and monitor clients of vexactl (the daemon role: entry.h).
#pragma once

#include <string>

// Exit status when the joined command would exceed kCommandMax characters (E2BIG).
constexpr int kCommandMax = 254;

// Joins argv[1..argc-1] into one command: blanks between, arguments holding a blank
// wrapped in double quotes. Returns false when the text would exceed kCommandMax.
bool BuildCommand(int argc, char** argv, std::string* text);

// Sends the command (with its NUL, one write) and prints the replies: do_monitor(fd, 1).
// Returns E2BIG without sending when the command is too long, or the write's errno.
int do_cmd(int fd, int argc, char** argv);
// Prints the daemon's NUL-ended messages; 0 (command mode: an answer 200..599), 104 when
// the daemon closed, 110 after 10 quiet seconds, or an errno value.
int do_monitor(int fd, int command_mode);
