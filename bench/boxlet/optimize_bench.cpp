// Optimize of a long recording made through the recording API (moov at the end), against
// `ffmpeg -i IN -c copy -map 0 -movflags +faststart OUT` on the same file, measured in the
// same run and printed as a ratio; and the read side over the same file, Load and every
// sample's look-ups through its track in order, whose cost per sample should not grow with
// the length. The default run records 2 minutes; --seconds=LIST chooses the lengths (for
// the hour: --seconds=3600). The recordings go to $BOXLET_BENCH_DIR and are removed at the
// end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "boxlet.h"
#include "filemp4.h"
#include "mp4track.h"

namespace {

// About 1.1 Mbit/s of video and audio together: an hour is about 512 MB.
const benchin::Streams& Streams() {
    static const benchin::Streams streams = benchin::MakeStreams("in720p-1M.h264", "1M");
    return streams;
}

std::map<long, std::string>& Recordings() {
    static std::map<long, std::string> recordings;
    return recordings;
}

// `seconds` of 30 fps video and 44.1 kHz audio through the recording API, the 60 s streams
// repeated, audio blocks after the frame they end in (the send thread's way).
const std::string& Recording(long seconds) {
    std::string& path = Recordings()[seconds];
    if (!path.empty()) return path;
    path = benchin::Dir() + "/optimize-" + std::to_string(seconds) + "s.mp4";
    const benchin::Streams& in = Streams();
    unsigned char* video = const_cast<unsigned char*>(in.h264.data());
    unsigned char* audio = const_cast<unsigned char*>(in.aac.data());
    void* h = MP4_Create(path.c_str(), 1280, 720, 1000, 30, 32000, 44100, 2);
    const long videoFrames = seconds * 30;
    const long audioFrames = seconds * 44100 / 1024;
    long a = 0;
    for (long v = 0; v < videoFrames; v++) {
        const auto& u = in.units[static_cast<size_t>(v) % in.units.size()];
        MP4_AddVideoSample(h, video + u.first, static_cast<int>(u.second - u.first),
                           v % 3 == 2 ? 34 : 33);
        for (; a < audioFrames && a * 1024 * 30 < (v + 1) * 44100; a++) {
            const auto& f = in.frames[static_cast<size_t>(a) % in.frames.size()];
            MP4_AddAudioSample(h, audio + f.first, static_cast<int>(f.second), 1024);
        }
    }
    if (MP4_Close(h) != 0) std::fprintf(stderr, "the recording %s failed\n", path.c_str());
    return path;
}

std::string Output(const char* what) {
    return benchin::Dir() + "/" + what + "-out.mp4";
}

void RemoveUntimed(benchmark::State& state, const std::string& path) {
    state.PauseTiming();
    std::remove(path.c_str());
    state.ResumeTiming();
}

void BM_Optimize(benchmark::State& state) {
    const std::string& in = Recording(state.range(0));
    std::string out = Output("optimize");
    std::remove(out.c_str());
    for (auto _ : state) {
        if (!Cfile_mp4::OptimizeEx(in.c_str(), nullptr, out.c_str(), 0))
            state.SkipWithError("Optimize refused the recording");
        RemoveUntimed(state, out);
    }
}

void BM_FfmpegFaststart(benchmark::State& state) {
    const std::string& in = Recording(state.range(0));
    std::string out = Output("faststart");
    std::remove(out.c_str());
    std::string command = "ffmpeg -nostdin -v error -y -i '" + in +
                          "' -c copy -map 0 -movflags +faststart -f mp4 '" + out + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        RemoveUntimed(state, out);
    }
}

void BM_Load(benchmark::State& state) {
    const std::string& in = Recording(state.range(0));
    long samples = 0;
    for (auto _ : state) {
        CFileMP4 reader;
        if (!reader.Load(in.c_str(), nullptr)) state.SkipWithError("Load refused the recording");
        samples = static_cast<long>(reader.m_video.sampleCount + reader.m_audio.sampleCount);
        reader.Close(nullptr);
    }
    state.SetItemsProcessed(state.iterations() * samples);
}

// What a sample listing does: every sample of every track, in order, one look-up at a time.
void BM_TrackSamples(benchmark::State& state) {
    const std::string& in = Recording(state.range(0));
    long samples = 0;
    for (auto _ : state) {
        std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Read(in.c_str(), nullptr, 0));
        if (!file) {
            state.SkipWithError("the recording cannot be read");
            break;
        }
        samples = 0;
        u64 sum = 0;
        for (u32 t = 0; t < file->m_pTracks.Size(); t++) {
            MP4Track* track = file->m_pTracks[t];
            u32 count = track->GetNumberOfSamples();
            for (MP4SampleId id = 1; id <= count; id++) {
                bool sync = false;
                u64 start = 0, duration = 0, offset = 0;
                sum += track->GetSampleInfo(id, &sync, &start, &duration, &offset);
                sum += start + duration + offset + sync + track->GetSampleRenderingOffset(id);
            }
            samples += count;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * samples);
}

// Takes --seconds=LIST out of the arguments.
std::vector<long> TakeSeconds(int* argc, char** argv) {
    std::vector<long> seconds;
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        if (std::strncmp(argv[i], "--seconds=", 10) != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        std::stringstream list(argv[i] + 10);
        std::string item;
        while (std::getline(list, item, ','))
            if (std::atol(item.c_str()) > 0) seconds.push_back(std::atol(item.c_str()));
    }
    *argc = kept;
    if (seconds.empty()) seconds.push_back(120);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> lengths = TakeSeconds(&argc, argv);
    using Function = void (*)(benchmark::State&);
    const std::pair<const char*, Function> kBenchmarks[] = {
        {"BM_Optimize", BM_Optimize},
        {"BM_FfmpegFaststart", BM_FfmpegFaststart},
        {"BM_Load", BM_Load},
        {"BM_TrackSamples", BM_TrackSamples},
    };
    for (long seconds : lengths) {
        for (const auto& b : kBenchmarks) {
            auto* registered = benchmark::RegisterBenchmark(b.first, b.second)
                                   ->Arg(seconds)
                                   ->Unit(benchmark::kMillisecond)
                                   ->UseRealTime();
            // Long files take seconds a run: a few runs are enough.
            if (seconds >= 600)
                registered->Iterations(3);
            else
                registered->MinTime(1);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchin::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (long seconds : lengths) {
        std::string arg = "/" + std::to_string(seconds);
        double ratio = reporter.Ratio("BM_Optimize" + arg, "BM_FfmpegFaststart" + arg);
        if (ratio >= 0)
            std::printf(
                "Optimize / ffmpeg -movflags +faststart, %ld s recording (wall time, "
                "lower is faster): %.2f\n",
                seconds, ratio);
    }
    for (const auto& r : Recordings()) std::remove(r.second.c_str());
    benchmark::Shutdown();
    return 0;
}
