// Looking into the mount table for a mount point, as quibshellproc's chk_mountFat does.
#pragma once

// 1 when a line of the text file at `path` holds `needle`, 0 when none does, -1 with errno
// set when the file cannot be opened or a read of it fails (a table read in part tells
// nothing). Lines are read whole, however long. Any thread.
[[nodiscard]] int MountsHold(const char* path, const char* needle);
