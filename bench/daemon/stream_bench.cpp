// The daemon's send path at 1920x1080 and 60 frames a second: units of a real 1080p H.264
// stream (made by ffmpeg at start) and one AAC block per frame go through SendToSocket to a
// local receiver on "zorn", which reads and parses them. Reported: frames per second the
// path sustains, the daemon's CPU per frame, and the latency from the hand-over to the
// receiver having the whole unit (median and 99th percentile).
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "approot.h"
#include "sender.h"
#include "streamsock.h"
#include "zorn_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

double ThreadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Access units of a 1080p60 stream, each as the encoder hands it over (start code first).
std::vector<Bytes> MakeFrames() {
    std::string path = vexa::appliance_path("/bench.h264");
    std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -t 2 -c:v libx264 "
        "-preset ultrafast -b:v 5M -g 60 -x264-params aud=1 -f h264 '" +
        path + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(path, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Split at the access-unit delimiters (00 00 00 01 09).
    std::vector<size_t> starts;
    for (size_t i = 0; i + 5 <= all.size(); ++i)
        if (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 0 && all[i + 3] == 1 &&
            (all[i + 4] & 0x1F) == 9)
            starts.push_back(i);
    starts.push_back(all.size());
    std::vector<Bytes> frames;
    for (size_t k = 0; k + 1 < starts.size(); ++k)
        frames.emplace_back(all.begin() + starts[k], all.begin() + starts[k + 1]);
    return frames;
}

bool IsIdr(const Bytes& au) {
    for (size_t i = 0; i + 4 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
    return false;
}

// `paced`: one frame every 1/60 s, as the camera delivers them; else as fast as it goes.
void SendPath(benchmark::State& state, bool paced) {
    static std::vector<Bytes> frames = MakeFrames();
    if (frames.size() < 60) {
        state.SkipWithError("ffmpeg made no stream");
        return;
    }
    Bytes header = {0,    0,    0,    1,    0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78,
                    0x02, 0x27, 0xE5, 0x84, 0,    0,    0,    1,    0x68, 0xEE, 0x3C, 0xB0};
    Bytes audio(4 + 372, 0x21);  // one ADTS block per frame, at 32 kbit/s about 370 bytes
    ZornReceiver rx(1 << 20);
    g_stream_skipped = 0;
    if (OpenClientSocket() != 0) {
        state.SkipWithError("no zorn connection");
        return;
    }
    SendToSocket(0, header.data(), static_cast<unsigned>(header.size()));
    // Every unit the receiver gets is counted: first the two parameter sets.
    std::vector<Clock::time_point> handed;
    handed.reserve(1 << 20);
    handed.push_back(Clock::now());
    handed.push_back(Clock::now());
    size_t k = 0;
    // Start at an I-frame: nothing goes out before one.
    while (!IsIdr(frames[k])) ++k;
    long frames_sent = 0;
    double cpu0 = ThreadCpuSeconds();
    auto wall0 = Clock::now();
    auto next = Clock::now();
    for (auto _ : state) {
        if (paced) {
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
        Bytes& f = frames[k];
        k = (k + 1) % frames.size();
        handed.push_back(Clock::now());
        SendToSocket(IsIdr(f) ? 1 : 2, f.data(), static_cast<unsigned>(f.size()));
        handed.push_back(Clock::now());
        SendToSocket(3, audio.data(), static_cast<unsigned>(audio.size()));
        ++frames_sent;
    }
    double cpu = ThreadCpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    // Wait for the receiver to have everything.
    auto end = Clock::now() + std::chrono::seconds(10);
    while (rx.units.load() < static_cast<long>(handed.size()) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CloseClientSocket();
    state.counters["fps"] = frames_sent / wall;
    state.counters["cpu_us_per_frame"] = frames_sent ? cpu * 1e6 / frames_sent : 0.0;
    state.counters["skipped"] = g_stream_skipped.load();
    // Latency pairs hand-overs with arrivals in order, which holds only without skips.
    if (g_stream_skipped.load() == 0) {
        std::vector<double> lat;
        size_t got = std::min<size_t>(rx.units.load(), handed.size());
        for (size_t i = 2; i < got; ++i)
            lat.push_back(
                std::chrono::duration<double, std::micro>(rx.arrived[i] - handed[i]).count());
        std::sort(lat.begin(), lat.end());
        state.counters["latency_p50_us"] = lat.empty() ? 0 : lat[lat.size() / 2];
        state.counters["latency_p99_us"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
    }
}

void BM_SendPathMax1080p(benchmark::State& state) {
    SendPath(state, false);
}
void BM_SendPath1080p60(benchmark::State& state) {
    SendPath(state, true);
}
// As fast as the path goes (3000 frames), then five seconds at the camera's pace.
BENCHMARK(BM_SendPathMax1080p)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendPath1080p60)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
