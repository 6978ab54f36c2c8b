// The mount-table look-up (see mounts.h).
#include "mounts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int MountsHold(const char* path, const char* needle) {
    FILE* table = std::fopen(path, "re");
    if (table == nullptr) return -1;
    char* line = nullptr;
    size_t capacity = 0;
    int found = 0;
    // Whole lines: a name that fell across two pieces of a line was missed.
    while (!found && ::getline(&line, &capacity, table) >= 0)
        found = std::strstr(line, needle) != nullptr;
    const int err = !found && std::ferror(table) ? errno : 0;
    std::free(line);
    std::fclose(table);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return found;
}
