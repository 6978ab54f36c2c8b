/*
 * Pairs a setup that may create a temporary root and export it in VEXA_ROOT with a teardown that
 * deletes only the path it is handed.
 */
#include "bench_root.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "approot.h"

namespace vexa_bench {

std::string MakeRoot(bool* ok) {
    std::string root;
    *ok = true;
    // A variable set to an empty string also counts as set.
    if (!getenv("VEXA_ROOT")) {
        char tmpl[] = "/tmp/vexa-bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            *ok = false;
            return root;
        }
        root = tmpl;
        setenv("VEXA_ROOT", root.c_str(), 1);
    }
    // Parents come before children because mkdir makes one level; its result is ignored, so
    // existing directories pass.
    for (const char* dir : {"/data", "/data/misc", "/dev", "/dev/socket"})
        ::mkdir(vexa::appliance_path(dir).c_str(), 0755);
    return root;
}

void RemoveRoot(const std::string& root) {
    if (root.empty()) return;
    vexa::stop_root_writers();
    std::error_code error;
    // The error_code overload reports failure through error instead of throwing.
    std::filesystem::remove_all(root, error);
    if (error)
        std::fprintf(stderr, "bench: cannot remove %s: %s\n", root.c_str(),
                     error.message().c_str());
}

}  // namespace vexa_bench
