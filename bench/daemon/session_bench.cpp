// A whole encoder session at 1920x1080 on the simulated codec: camera frames (the test
// picture in the physical arena) go through EncodeMFC at 60 frames a second, every frame
// encoded, and out on "zorn" to a local receiver. Reported: the latency from the call of
// EncodeMFC to the receiver having the whole unit, median and 99th percentile. It includes
// the simulated codec's software encode, which the board's codec does in hardware; the send
// path alone is bench_stream's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "approot.h"
#include "mfc.h"
#include "sender.h"
#include "sim/physmem.h"
#include "sim/testpicture.h"
#include "streamsock.h"
#include "zorn_receiver.h"
#include "v4lio.h"
#include "vthr.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_EncodeToReceiver1080p60(benchmark::State& state) {
    constexpr uint32_t w = 1920, h = 1080;
    vexa::sim::PhysArena& arena = vexa::sim::PhysArena::board();
    std::vector<v4lcap_buffer> frames;
    std::vector<uint32_t> allocated;
    for (uint32_t n = 0; n < 4; ++n) {
        uint32_t size = nv12_picture_size(w, h);
        uint32_t phys = arena.allocate(size, "bench frame");
        if (phys == 0) {
            state.SkipWithError("no arena");
            return;
        }
        allocated.push_back(phys);
        uint8_t* mem = arena.translate(phys, size, "bench frame");
        vexa::sim::draw_test_nv12(mem, mem + nv12_cbcr_offset(w, h), static_cast<int>(w),
                                  static_cast<int>(h), 0, n);
        frames.push_back(v4lcap_buffer{mem, phys, size, phys, phys + nv12_cbcr_offset(w, h)});
    }
    pthread_t send_thread;
    StartRecodingThread(&send_thread);
    g_resolution_idx = 0;
    g_cam_fps = 60;
    skip_fps = 0;
    ZornReceiver rx(1 << 16);
    MFC_Record_Filename[0] = '\0';
    if (OpenMFC(false) != 0 || OpenClientSocket() != 0) {
        state.SkipWithError("no session");
        return;
    }
    std::vector<Clock::time_point> called;
    auto next = Clock::now();
    size_t k = 0;
    for (auto _ : state) {
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
        called.push_back(Clock::now());
        EncodeMFC(&frames[k++ % frames.size()]);
    }
    auto end = Clock::now() + std::chrono::seconds(5);
    // The header makes two units (the parameter sets), then one per frame.
    while (rx.units.load() < static_cast<long>(called.size()) + 1 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_enc_on = -g_enc_on.load();
    CloseMFC();
    CloseClientSocket();
    StopRecodingThread();
    pthread_join(send_thread, nullptr);
    std::vector<double> lat;
    long got = std::min<long>(rx.units.load(), static_cast<long>(called.size()) + 1);
    for (long u = 2; u < got; ++u)
        lat.push_back(
            std::chrono::duration<double, std::milli>(rx.arrived[u] - called[u - 1]).count());
    std::sort(lat.begin(), lat.end());
    state.counters["frames"] = static_cast<double>(lat.size());
    state.counters["latency_p50_ms"] = lat.empty() ? 0 : lat[lat.size() / 2];
    state.counters["latency_p99_ms"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
    state.counters["skipped"] = g_stream_skipped.load();
    for (uint32_t phys : allocated) arena.release(phys);
}
// Five seconds of camera frames.
BENCHMARK(BM_EncodeToReceiver1080p60)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
