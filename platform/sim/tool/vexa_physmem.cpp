// vexa-physmem: shows the simulated board memory of an appliance root (VEXA_ROOT), so a
// script can check after a run that no device met a bad physical address.
//
//   vexa-physmem           base, size, EFAULT count and the live allocations
//   vexa-physmem --check   the same; exit status 1 when the EFAULT count is not 0
// Status 2: a usage error, or the arena file cannot be opened.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "approot.h"
#include "sim/physmem.h"
#include "cli.h"

namespace {

constexpr char kUsage[] =
    "usage: vexa-physmem [--check]\n"
    "Shows the simulated board memory of $VEXA_ROOT; --check: status 1 when a device met a\n"
    "bad physical address.\n";

int Run(int argc, char** argv) {
    if (argc == 2 && vexa::IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    if (argc > 2 || (argc == 2 && !check)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string file = vexa::appliance_path("/sim/physmem");
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        // Only a file that is not there means no device has used memory.
        if (errno != ENOENT) {
            std::fprintf(stderr, "vexa-physmem: %s: %s\n", file.c_str(), std::strerror(errno));
            return 2;
        }
        std::printf("%s: no arena (no device has used memory)\n", file.c_str());
        return 0;
    }
    std::string error;
    auto arena = vexa::sim::PhysArena::open(file, vexa::sim::PhysArena::kDefaultBase,
                                            vexa::sim::PhysArena::kDefaultSize, &error);
    if (!arena) {
        std::fprintf(stderr, "vexa-physmem: %s\n", error.c_str());
        return 2;
    }
    const uint32_t violations = arena->violations();
    std::printf("base %#x size %#x violations %u\n", arena->base(), arena->size(), violations);
    for (const auto& a : arena->allocations())
        std::printf("%#010x %#10x pid %d %s\n", a.phys, a.size, a.pid, a.owner.c_str());
    return check && violations != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    return vexa::RunCheckingStdout("vexa-physmem", Run, argc, argv);
}
