// Opening a device node the way every device unit of the daemon does it: the path must name
// a character device, and each failure prints its own line.
//
// Callable from any thread; the descriptor is the caller's (close it with dev_close).
#pragma once

// Through the device-call seam: stat the path ("Cannot identify '%s': %d, %s\n" with errno
// and its text when that fails), check it is a character device ("%s is no device\n"),
// open it with `flags` ("Cannot open '%s': %d, %s\n"). Returns the descriptor, or -1 with
// errno kept from the failing call (ENODEV when the node is not a character device).
int OpenCharDevice(const char* path, int flags);
