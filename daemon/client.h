// The command and monitor clients of vexactl (the daemon role: entry.h).
#pragma once

#include <string>

// Exit status when the joined command would exceed kCommandMax characters (E2BIG).
constexpr int kCommandMax = 254;

// Joins argv[1..argc-1] into one command: blanks between, arguments holding a blank
// wrapped in double quotes. Returns false when the text would exceed kCommandMax.
bool BuildCommand(int argc, char** argv, std::string* text);

// A client's status for a standard output that failed with `err`: the errno, as for the
// client's other failed calls, unless that number is one of the statuses with a meaning of
// their own (0, 4, E2BIG, 104, 110) or no status at all: then EIO.
int WriteErrorStatus(int err);

// Sends the command (with its NUL, one write) and prints the replies: do_monitor(fd, 1).
// Returns E2BIG without sending when the command is too long, or the write's errno.
int do_cmd(int fd, int argc, char** argv);
// Prints the daemon's NUL-ended messages; 0 (command mode: an answer 200..599), 104 when
// the daemon closed, 110 after 10 quiet seconds, or an errno value: of a failed select or
// read, or of a standard output that took a message not ("vexactl: write error: cause" on
// standard error, and no more is read; EIO where that errno is one of the other statuses).
int do_monitor(int fd, int command_mode);
