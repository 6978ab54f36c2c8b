// vexactl: the media daemon and its own command client.
#include <malloc.h>

#include <cstdlib>

#include "entry.h"

int main(int argc, char** argv) {
    // Blocks of a megabyte and more (a recording's sample buffer, stills, snapshots) come and
    // go with sessions and commands on different threads: mapped on their own and given back
    // when freed, so no thread's heap keeps them. Fixed values also stop the allocator from
    // raising the mapping threshold after the first such free, which is what let every
    // burst of commands keep more memory.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    std::exit(VexactlMain(argc, argv));
}
