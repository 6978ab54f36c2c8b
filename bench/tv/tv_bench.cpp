// One TV refresh pass (qxHdmi::FrameFlush as the TV thread calls it while no camera streams)
// at 1920x1080 with a still image loaded: the daemon copies the still into composition
// buffer 3 and the simulated blitter scales it from the LCD size (1280x720) to the TV.
// Also the pass with the LCD size equal to the TV's (no blit) and the composer's picture.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "qxHdmi.h"
#include "sim/tv.h"

namespace {

// Sleeps of Connect take no time; a root of its own for the simulated memory.
const bool kSetUp = [] {
    ::setenv("VEXA_SLEEP_SCALE", "0", 1);
    if (std::getenv("VEXA_ROOT") == nullptr) {
        static std::string root =
            (std::filesystem::temp_directory_path() / "vexa-bench-tv").string();
        std::filesystem::create_directories(root);
        ::setenv("VEXA_ROOT", root.c_str(), 1);
    }
    return true;
}();

// Runs fn with the daemon's lines kept off the benchmark's own output.
template <typename Fn>
void Quietly(Fn fn) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) ::dup2(::fileno(null), 1);
    fn();
    std::fflush(stdout);
    if (saved >= 0) {
        ::dup2(saved, 1);
        ::close(saved);
    }
    if (null != nullptr) std::fclose(null);
}

bool ConnectQuietly(qxHdmi& tv, int resolution_idx) {
    bool up = false;
    Quietly([&] { up = tv.Connect(resolution_idx) == 0; });
    return up;
}

void LoadStill() {
    std::free(g_still_buf[0]);
    g_still_buf[0] = static_cast<unsigned char*>(std::malloc(g_still_bsize));
    std::memset(g_still_buf[0], 0x5A, g_still_bsize);
    g_still_cnt = 1;
    g_still_old = nullptr;
}

void Refresh(benchmark::State& state, int resolution_idx) {
    qxHdmi tv;
    if (!ConnectQuietly(tv, resolution_idx)) {
        state.SkipWithError("the TV did not connect");
        return;
    }
    LoadStill();
    // The first refresh prints the still's two lines; the rest print nothing.
    Quietly([&] { tv.FrameFlush(0, nullptr, 0, 0); });
    for (auto _ : state) benchmark::DoNotOptimize(tv.FrameFlush(0, nullptr, 0, 0));
    tv.Disconnect();
}

void BM_RefreshStill1080p(benchmark::State& state) {
    Refresh(state, 0);
}
void BM_RefreshStill720pNoBlit(benchmark::State& state) {
    Refresh(state, 1);
}

// What the simulator spends on one changed TV picture (compose, PNG, rename).
void BM_ComposeTvPicture1080p(benchmark::State& state) {
    qxHdmi tv;
    if (!ConnectQuietly(tv, 0)) {
        state.SkipWithError("the TV did not connect");
        return;
    }
    LoadStill();
    Quietly([&] { tv.FrameFlush(0, nullptr, 0, 0); });
    unsigned char value = 0;
    for (auto _ : state) {
        std::memset(g_still_buf[0], ++value, g_still_bsize);
        tv.FrameFlush(0, nullptr, 0, 0);
        benchmark::DoNotOptimize(vexa::sim::tv_write_picture_now());
    }
    tv.Disconnect();
}

BENCHMARK(BM_RefreshStill1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_RefreshStill720pNoBlit)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ComposeTvPicture1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
