// What the MP4 library's benchmarks share: elementary streams that ffmpeg makes on the first
// run and that are kept in $BOXLET_BENCH_DIR (default /tmp/boxlet-bench), split the way the
// appliance's encoder hands them over; and a reporter that keeps each run's time, so that a
// bench can print ratios of runs made in the same process.
#ifndef BENCH_BOXLET_BENCH_SUPPORT_H
#define BENCH_BOXLET_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "es_split.h"

namespace benchin {

using esplit::Bytes;

inline std::string Dir() {
    const char* dir = std::getenv("BOXLET_BENCH_DIR");
    std::string d = dir && *dir ? dir : "/tmp/boxlet-bench";
    mkdir(d.c_str(), 0755);
    return d;
}

inline bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

inline Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `ffmpeg -nostdin -v error -y ARGS 'path'` unless the file is there already.
inline void MakeWithFfmpeg(const std::string& path, const std::string& args) {
    if (Exists(path)) return;
    std::string command = "ffmpeg -nostdin -v error -y " + args + " '" + path + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
}

struct Streams {
    std::string video, audio;
    Bytes h264, aac;
    std::vector<std::pair<size_t, size_t>> units, frames;
};

// 60 s of 1280x720 30 fps H.264 (an IDR every 30 frames) at the given bit rate, and 60 s of
// 44.1 kHz stereo AAC at 128 kbit/s.
inline Streams MakeStreams(const std::string& videoName, const std::string& videoRate) {
    Streams in;
    in.video = Dir() + "/" + videoName;
    in.audio = Dir() + "/in44k.aac";
    MakeWithFfmpeg(in.video,
                   "-f lavfi -i testsrc2=size=1280x720:rate=30 -t 60 -c:v libx264 "
                   "-preset ultrafast -b:v " +
                       videoRate + " -g 30 -f h264");
    MakeWithFfmpeg(in.audio,
                   "-f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 60 "
                   "-c:a aac -b:a 128k -f adts");
    in.h264 = ReadAll(in.video);
    in.aac = ReadAll(in.audio);
    in.units = esplit::SplitAccessUnits(in.h264);
    in.frames = esplit::SplitAdts(in.aac);
    return in;
}

// Keeps the real time of each run (or of its median over repetitions) by name: the
// function's name, followed by "/" and its arguments when it has any.
class TimesReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that saved output reads as text.
    TimesReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (!r.aggregate_name.empty() && r.aggregate_name != "median") continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            times[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The ratio of two runs' times, or a negative number when either is missing.
    double Ratio(const std::string& a, const std::string& b) const {
        auto x = times.find(a);
        auto y = times.find(b);
        if (x == times.end() || y == times.end() || y->second <= 0) return -1;
        return x->second / y->second;
    }

    std::map<std::string, double> times;
};

}  // namespace benchin

#endif  // BENCH_BOXLET_BENCH_SUPPORT_H
