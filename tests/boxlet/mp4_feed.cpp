// Test tool: feeds an H.264 Annex-B stream and an ADTS AAC stream through the recording API
// the way the daemon's send thread does (one access unit or a few ADTS frames per call, in
// time order) and prints what it handed in.
//   mp4_feed OUT.mp4 [-v in.h264] [-a in.aac] [-f fps] [-w width] [-h height]
//            [-g audio frames per call] [-r audio rate] [-n] [-k n] [-l log]
//   mp4_feed OUT.mp4 -b bytes -c count      count IDR pictures of that many bytes each
// -n passes no frame rate (durations only); -k n stops after n video frames without closing
// (the process then waits to be killed). -l writes one line per call: "V start end duration"
// or "A start end" (byte ranges of the input). Exit 0 when MP4_Close reported success, 1 when it
// reported a failure, 2 on bad use.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boxlet.h"
#include "es_split.h"

namespace {

using esplit::Bytes;
using esplit::SplitAccessUnits;
using esplit::SplitAdts;

Bytes ReadAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* out = argv[1];
    const char* videoPath = nullptr;
    const char* audioPath = nullptr;
    double fps = 30;
    int width = 0, height = 0, group = 1, rate = 44100;
    bool noRate = false;
    long killAfter = -1;
    FILE* log = nullptr;
    long dummyBytes = 0, dummyCount = 0;
    int opt;
    optind = 2;
    while ((opt = getopt(argc, argv, "v:a:f:w:h:g:r:nk:l:b:c:")) != -1) {
        switch (opt) {
            case 'v':
                videoPath = optarg;
                break;
            case 'a':
                audioPath = optarg;
                break;
            case 'f':
                fps = std::atof(optarg);
                break;
            case 'w':
                width = std::atoi(optarg);
                break;
            case 'h':
                height = std::atoi(optarg);
                break;
            case 'g':
                group = std::atoi(optarg);
                break;
            case 'r':
                rate = std::atoi(optarg);
                break;
            case 'n':
                noRate = true;
                break;
            case 'k':
                killAfter = std::atol(optarg);
                break;
            case 'l':
                log = std::fopen(optarg, "w");
                break;
            case 'b':
                dummyBytes = std::atol(optarg);
                break;
            case 'c':
                dummyCount = std::atol(optarg);
                break;
            default:
                return 2;
        }
    }
    if (dummyBytes > 0) return esplit::FeedDummyPictures(out, dummyBytes, dummyCount);
    Bytes video = videoPath ? ReadAll(videoPath) : Bytes();
    Bytes audio = audioPath ? ReadAll(audioPath) : Bytes();
    auto units = SplitAccessUnits(video);
    auto frames = SplitAdts(audio);
    if (group < 1) group = 1;

    void* h = MP4_Create(out, width, height, 1000, noRate ? 0.0 : fps, 32000, 44100, 2);
    if (!h) {
        std::printf("create failed\n");
        return 1;
    }
    size_t v = 0, a = 0;
    long videoMs = 0;
    double audioMs = 0;
    while (v < units.size() || a < frames.size()) {
        bool takeVideo = v < units.size() && (a >= frames.size() || videoMs <= audioMs);
        if (takeVideo) {
            if (killAfter >= 0 && static_cast<long>(v) == killAfter) {
                if (log) std::fflush(log);
                std::printf("waiting\n");
                std::fflush(stdout);
                for (;;) pause();
            }
            long next = std::lround((v + 1) * 1000.0 / fps);
            int duration = static_cast<int>(next - videoMs);
            Bytes unit(video.begin() + units[v].first, video.begin() + units[v].second);
            MP4_AddVideoSample(h, unit.data(), static_cast<int>(unit.size()), duration);
            if (log) std::fprintf(log, "V %zu %zu %d\n", units[v].first, units[v].second, duration);
            videoMs = next;
            v++;
        } else {
            size_t first = frames[a].first;
            size_t end = first;
            int n = 0;
            while (a < frames.size() && n < group) {
                end = frames[a].first + frames[a].second;
                a++;
                n++;
            }
            Bytes block(audio.begin() + first, audio.begin() + end);
            MP4_AddAudioSample(h, block.data(), static_cast<int>(block.size()), 1024);
            if (log) std::fprintf(log, "A %zu %zu\n", first, end);
            audioMs += n * 1024 * 1000.0 / rate;
        }
    }
    if (log) std::fclose(log);
    int result = MP4_Close(h);
    std::printf("video %zu audio %zu close %d\n", units.size(), frames.size(), result);
    return result == 0 ? 0 : 1;
}
