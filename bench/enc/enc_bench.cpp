// The daemon's encoding costs: CPU per 1920x1080 frame in the codec API and the encoder class
// (the simulated codec's own time, and libx264's inside it, reported apart and taken out),
// and AAC encoding time per second of audio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mfc.h"
#include "qxMFCEnc.h"
#include "sim/mfc.h"
#include "sim/physmem.h"
#include "sim/testpicture.h"
#include "v4lio.h"
#include "vthr.h"

namespace {

int64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void BM_H264Frame1080p(benchmark::State& state) {
    g_resolution_idx = 0;
    g_cam_fps = 60;
    const uint32_t w = 1920, h = 1080;
    vexa::sim::PhysArena& arena = vexa::sim::PhysArena::board();
    // Two camera pictures in the arena, handed over by physical address as the camera does.
    v4lcap_buffer frames[2];
    uint32_t allocations[2];
    for (int i = 0; i < 2; ++i) {
        allocations[i] = arena.allocate(nv12_picture_size(w, h), "bench frame");
        uint8_t* mem = arena.translate(allocations[i], nv12_picture_size(w, h), "bench frame");
        if (mem == nullptr) {
            state.SkipWithError("no arena");
            return;
        }
        vexa::sim::draw_test_nv12(mem, mem + nv12_cbcr_offset(w, h), w, h, 0, i);
        frames[i] = {mem, allocations[i], nv12_picture_size(w, h), allocations[i],
                     allocations[i] + nv12_cbcr_offset(w, h)};
    }
    qxMFCEnc enc;
    _ENC_OMX_DATA out{};
    // The set-up's texts would land among the results.
    std::fflush(stdout);
    const int console = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const bool started =
        enc.open_device() == 0 && enc.init_device() == 0 && enc.encode(&frames[0], &out) == 0;
    std::fflush(stdout);
    dup2(console, 1);
    close(console);
    close(null);
    if (!started) {
        state.SkipWithError("encoder did not start");
        return;
    }
    vexa::sim::reset_mfc_record();
    int64_t total = 0, n = 0;
    for (auto _ : state) {
        const int64_t t0 = thread_cpu_ns();
        if (enc.encode(&frames[n & 1], &out) != 0) state.SkipWithError("encode failed");
        total += thread_cpu_ns() - t0;
        benchmark::DoNotOptimize(out.data[out.data_len - 1]);
        ++n;
    }
    const vexa::sim::MfcRecord r = vexa::sim::mfc_record();
    enc.close_device();
    for (uint32_t a : allocations) arena.release(a);
    const double per = n ? 1.0 / n / 1000.0 : 0;  // ns in total -> us per frame
    state.counters["total_us"] = total * per;
    state.counters["driver_us"] = r.exe_cpu_ns * per;
    state.counters["x264_us"] = r.x264_cpu_ns * per;
    state.counters["daemon_us"] = (total - static_cast<int64_t>(r.exe_cpu_ns)) * per;
}
BENCHMARK(BM_H264Frame1080p)->Iterations(120)->Unit(benchmark::kMillisecond);

void BM_AacSecond(benchmark::State& state) {
    std::vector<uint8_t> pcm(176400);
    for (size_t i = 0; i < pcm.size() / 4; ++i) {
        const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * i / 44100));
        std::memcpy(&pcm[i * 4], &v, 2);
        std::memcpy(&pcm[i * 4 + 2], &v, 2);
    }
    vexa_aac aac;
    if (aac.init(44100, 2, 32000, 0) != 4096) {
        state.SkipWithError("AAC did not start");
        return;
    }
    unsigned char out[4096];
    for (auto _ : state) {
        // One second of the ring, as the camera thread drains it: runs of 11025 bytes.
        for (size_t at = 0; at < pcm.size(); at += 11025)
            benchmark::DoNotOptimize(aac.compress(pcm.data() + at, 11025, out, sizeof out));
    }
    state.counters["ms_per_audio_second"] = benchmark::Counter(
        state.iterations() * 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AacSecond)->Unit(benchmark::kMillisecond);

}  // namespace
