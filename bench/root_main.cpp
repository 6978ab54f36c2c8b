// The main of the benchmarks that run the appliance's code: under a root of their own (with
// the directories the daemon expects) unless VEXA_ROOT names one.
#include <benchmark/benchmark.h>

#include "bench_root.h"

int main(int argc, char** argv) {
    bool ok = false;
    const std::string root = vexa_bench::MakeRoot(&ok);
    if (!ok) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vexa_bench::RemoveRoot(root);
    return 0;
}
