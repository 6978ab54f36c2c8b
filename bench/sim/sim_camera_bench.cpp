// The simulated camera at 1920x1080 and 60 frames a second, captured through the daemon's
// V4LCapture: frames delivered per second and the process CPU time spent per frame.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "v4lio.h"

namespace {

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double wall_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void BM_Camera1080p60(benchmark::State& state) {
    V4LCapture cam;
    if (cam.open_device("/dev/video0") != 0 || cam.init_device(0, 0, V4L2_PIX_FMT_NV12) != 0 ||
        cam.set_fps(60) != 0 || cam.start_stream() != 0) {
        state.SkipWithError("camera did not start");
        return;
    }
    int frames = 0, misses = 0;
    const double cpu0 = cpu_seconds(), wall0 = wall_seconds();
    for (auto _ : state) {
        int i = cam.wait_poll(1) == 0 ? cam.get_que() : -1;
        if (i < 0) {
            ++misses;
            continue;
        }
        benchmark::DoNotOptimize(static_cast<volatile uint8_t*>(cam.get_buffer(i)->start)[0]);
        cam.put_que(i);
        ++frames;
    }
    const double cpu = cpu_seconds() - cpu0, wall = wall_seconds() - wall0;
    cam.stop_stream();
    cam.uninit_device();
    cam.close_device();
    state.counters["fps"] = frames / wall;
    state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000.0 / frames : 0.0;
    state.counters["misses"] = misses;
}
// 180 frames: three seconds at the camera's pace.
BENCHMARK(BM_Camera1080p60)->Iterations(180)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
