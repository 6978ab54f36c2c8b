// Who may send datagrams to quibshellproc, and reading a datagram with its sender.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The one user whose datagrams are served: the environment variable
// QUIBSHELL_ALLOWED_UID (a decimal uid), root when unset. An unreadable value also gives
// root, and sets *bad (when given) so the caller can report it.
uid_t AllowedSenderUid(bool* bad = nullptr);

// Asks the kernel to attach every sender's credentials to its datagrams (SO_PASSCRED).
// Must be set before the socket is bound, so that no datagram arrives without them.
[[nodiscard]] bool PassCredentials(int fd);

// Reads one datagram of at most `size` bytes into `buf` (a longer one is cut), with the
// sender's uid and pid from SCM_CREDENTIALS. Returns the count, or -1 with errno set.
// *hasCred is false when the datagram came without credentials.
ssize_t RecvWithSender(int fd, char* buf, size_t size, bool* hasCred, uid_t* uid, pid_t* pid);
