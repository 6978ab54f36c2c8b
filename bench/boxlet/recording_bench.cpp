// The recording API on 60 s of 1280x720 30 fps H.264 with its AAC audio, against ffmpeg
// muxing the same elementary streams to MP4 with -c copy, measured in the same run and
// printed as a ratio; the write system calls per sample; and the time of MP4_Close for one
// hour of 30 fps video with audio. The inputs are made by ffmpeg on the first run and kept
// in $BOXLET_BENCH_DIR (default /tmp/boxlet-bench).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "boxlet.h"

namespace {

using benchin::Dir;
using Inputs = benchin::Streams;

const Inputs& Streams() {
    static const Inputs inputs = benchin::MakeStreams("in720p.h264", "4M");
    return inputs;
}

// Write system calls of this process so far.
long WriteCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return 0;
}

// The send thread's way: each unit as it comes, audio blocks of one ADTS frame between.
void Record(const Inputs& in, const std::string& out) {
    void* h = MP4_Create(out.c_str(), 1280, 720, 1000, 30, 32000, 44100, 2);
    size_t a = 0;
    double audioMs = 0;
    for (size_t v = 0; v < in.units.size(); v++) {
        double videoMs = v * 1000.0 / 30;
        while (a < in.frames.size() && audioMs <= videoMs) {
            MP4_AddAudioSample(h, const_cast<unsigned char*>(in.aac.data()) + in.frames[a].first,
                               static_cast<int>(in.frames[a].second), 1024);
            audioMs += 1024 * 1000.0 / 44100;
            a++;
        }
        const auto& u = in.units[v];
        MP4_AddVideoSample(h, const_cast<unsigned char*>(in.h264.data()) + u.first,
                           static_cast<int>(u.second - u.first), v % 3 == 2 ? 34 : 33);
    }
    for (; a < in.frames.size(); a++)
        MP4_AddAudioSample(h, const_cast<unsigned char*>(in.aac.data()) + in.frames[a].first,
                           static_cast<int>(in.frames[a].second), 1024);
    MP4_Close(h);
}

void BM_RecordingApi(benchmark::State& state) {
    const Inputs& in = Streams();
    std::string out = Dir() + "/api.mp4";
    long samples = static_cast<long>(in.units.size() + in.frames.size());
    long writes = 0;
    for (auto _ : state) {
        long before = WriteCalls();
        Record(in, out);
        writes = WriteCalls() - before;
    }
    state.SetItemsProcessed(state.iterations() * samples);
    state.counters["writes_per_sample"] = static_cast<double>(writes) / samples;
    std::remove(out.c_str());
}
BENCHMARK(BM_RecordingApi)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_FfmpegCopy(benchmark::State& state) {
    const Inputs& in = Streams();
    std::string out = Dir() + "/ffmpeg.mp4";
    std::string command = "ffmpeg -nostdin -v error -y -r 30 -i '" + in.video + "' -i '" +
                          in.audio + "' -c copy -f mp4 '" + out + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    }
    state.SetItemsProcessed(state.iterations() *
                            static_cast<long>(in.units.size() + in.frames.size()));
    std::remove(out.c_str());
}
BENCHMARK(BM_FfmpegCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// One hour of 30 fps video and 44.1 kHz audio in small samples; only the close is timed.
void BM_CloseOneHour(benchmark::State& state) {
    const Inputs& in = Streams();
    std::string out = Dir() + "/hour.mp4";
    const auto& first = in.units[0];
    const auto& second = in.units[1];
    for (auto _ : state) {
        state.PauseTiming();
        void* h = MP4_Create(out.c_str(), 1280, 720, 1000, 30, 32000, 44100, 2);
        const long videoFrames = 3600L * 30;
        const long audioFrames = 3600L * 44100 / 1024;
        long a = 0;
        for (long v = 0; v < videoFrames; v++) {
            const auto& u = v % 30 == 0 ? first : second;
            // A short stand-in for each picture keeps the file small: its first 200 bytes.
            size_t length = u.second - u.first;
            if (v % 30 != 0 && length > 200) length = 200;
            MP4_AddVideoSample(h, const_cast<unsigned char*>(in.h264.data()) + u.first,
                               static_cast<int>(length), v % 3 == 2 ? 34 : 33);
            for (; a < audioFrames && a * 1024 * 30 < (v + 1) * 44100; a++) {
                const auto& f = in.frames[a % in.frames.size()];
                MP4_AddAudioSample(h, const_cast<unsigned char*>(in.aac.data()) + f.first,
                                   static_cast<int>(f.second), 1024);
            }
        }
        state.ResumeTiming();
        MP4_Close(h);
    }
    std::remove(out.c_str());
}
BENCHMARK(BM_CloseOneHour)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchin::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ratio = reporter.Ratio("BM_RecordingApi", "BM_FfmpegCopy");
    if (ratio >= 0)
        std::printf("BM_RecordingApi / BM_FfmpegCopy (time, lower is faster): %.2f\n", ratio);
    benchmark::Shutdown();
    return 0;
}
