// The main of the benchmarks that run the appliance's code: under a root of their own (with
// the directories the daemon expects) unless VEXA_ROOT names one.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "approot.h"

int main(int argc, char** argv) {
    std::string root;
    if (!getenv("VEXA_ROOT")) {
        char tmpl[] = "/tmp/vexa-bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        root = tmpl;
        setenv("VEXA_ROOT", root.c_str(), 1);
    }
    for (const char* dir : {"/data", "/data/misc", "/dev", "/dev/socket"})
        ::mkdir(vexa::appliance_path(dir).c_str(), 0755);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!root.empty()) std::filesystem::remove_all(root);
    return 0;
}
