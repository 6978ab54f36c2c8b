// The camera thread at 1920x1080 and 60 frames a second on the simulated appliance: the CPU
// the daemon's camera thread spends per frame (dequeue, TV window refresh and video layer,
// the encoder hand-off, queue back; the device calls it makes run in it too), beside what
// the simulator spends producing each frame (every other thread of the process).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "cam.h"
#include "hdmi.h"
#include "mfc.h"

namespace {

std::atomic<int> g_frames{0};
std::atomic<clockid_t> g_cam_clock{0};
std::atomic<bool> g_have_clock{false};

void CountingEncode(v4lcap_buffer* frame) {
    if (!g_have_clock.load()) {
        clockid_t id;
        if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
            g_cam_clock = id;
            g_have_clock = true;
        }
    }
    EncodeMFC(frame);
    g_frames.fetch_add(1);
}

double Seconds(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Arg: 1 with a still picture loaded (the TV window copies it on every third frame).
void BM_CamThread1080p60(benchmark::State& state) {
    g_resolution_idx = 0;
    g_cam_fps = 60;
    g_OnSIGNAL.Set(kRunState);
    if (state.range(0) == 1) {
        if (g_still_buf[0] == nullptr)
            g_still_buf[0] = static_cast<unsigned char*>(std::calloc(1, g_still_bsize));
        g_still_cnt = 1;
    } else {
        g_still_cnt = 0;
    }
    const bool tv = g_Hdmi.Connect(0) == 0;
    CamInOps ops = CamInDefaultOps();
    ops.EncodeMFC = CountingEncode;
    SetCamInOps(ops);
    g_frames = 0;
    g_have_clock = false;
    std::thread cam([] { DoCamInProcess(); });
    while (g_frames.load() < 10 && L_OnCamIn.Get() == 0) std::this_thread::yield();
    while (!g_have_clock.load()) std::this_thread::yield();

    const clockid_t cam_clock = g_cam_clock.load();
    const int frames0 = g_frames.load();
    const double cam0 = Seconds(cam_clock), proc0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double main0 = Seconds(CLOCK_THREAD_CPUTIME_ID), wall0 = Seconds(CLOCK_MONOTONIC);
    for (auto _ : state) {
        const int want = g_frames.load() + 1;
        while (g_frames.load() < want) {
            timespec pause{0, 500000};
            nanosleep(&pause, nullptr);
        }
    }
    const int frames = g_frames.load() - frames0;
    const double cam_cpu = Seconds(cam_clock) - cam0;
    const double main_cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - main0;
    const double rest = Seconds(CLOCK_PROCESS_CPUTIME_ID) - proc0 - cam_cpu - main_cpu;
    const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
    RequestExit();
    cam.join();
    if (tv) g_Hdmi.Disconnect();
    SetCamInOps(CamInDefaultOps());

    state.counters["fps"] = frames / wall;
    state.counters["daemon_ms_per_frame"] = frames ? cam_cpu * 1000.0 / frames : 0.0;
    state.counters["sim_ms_per_frame"] = frames ? rest * 1000.0 / frames : 0.0;
    state.counters["frame_interval_ms"] = 1000.0 / 60;
    state.counters["tv_connected"] = tv ? 1 : 0;
}
// 300 frames: five seconds at the camera's pace, without and with a still picture.
BENCHMARK(BM_CamThread1080p60)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
