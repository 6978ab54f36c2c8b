// Test tool: feeds an H.264 Annex-B stream and an ADTS AAC stream through the recording API
// the way the daemon's send thread does (one access unit or a few ADTS frames per call, in
// time order) and prints what it handed in.
//   mp4_feed OUT.mp4 [-v in.h264] [-a in.aac] [-f fps] [-w width] [-h height]
//            [-g audio frames per call] [-r audio rate] [-n] [-k n] [-l log] [-d]
//   mp4_feed OUT.mp4 -b bytes -c count [-d]  count IDR pictures of that many bytes each
// -n passes no frame rate (durations only); -k n stops after n video frames without closing
// (the process then waits to be killed), recording into OUT itself as -d does. -l writes one line
// per call: "V start end duration" or "A start end" (byte ranges of the input). The inputs are read
// and checked whole before anything is made. The recording (and the log) are written beside OUT and
// put in place only once MP4_Close reported success, so a failed run leaves nothing; -d (and -k)
// record into OUT itself, as the daemon does, leaving what the library wrote. OUT is written with
// seeks: a pipe, a FIFO or a terminal is refused, and so is OUT or the log named as an input or as
// each other (through a link or another spelling, also before either exists). Exit 0 when
// MP4_Close reported success, 1 when it reported a failure (its cause, the system's, on standard
// error), an input or output was refused or standard output failed, 2 on bad use.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boxlet.h"
#include "es_split.h"
#include "tool_io.h"

namespace {

using esplit::Bytes;
using esplit::SplitAccessUnits;
using esplit::SplitAdts;
using vexa::tool::Refuse;

constexpr char kProg[] = "mp4_feed";
constexpr char kUsage[] =
    "usage: mp4_feed OUT.mp4 [-v IN.h264] [-a IN.aac] [-f FPS] [-w WIDTH] [-h HEIGHT]\n"
    "                [-g FRAMES] [-r RATE] [-n] [-k N] [-l LOG] [-d]\n"
    "       mp4_feed OUT.mp4 -b BYTES -c COUNT [-d]\n"
    "Feeds an H.264 Annex-B and an ADTS AAC stream through the recording API as the daemon\n"
    "does: -f frame rate (30), -w/-h size given at creation (0: the stream's), -g ADTS frames\n"
    "per call (1), -r audio rate (44100), -n no frame rate, -k stop after N video frames and\n"
    "wait to be killed (recording into OUT itself, as -d), -l one line per call, -b/-c COUNT\n"
    "dummy pictures of BYTES each, -d record into OUT itself (a failed close leaves what was\n"
    "written).\n";

int Usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", kProg, problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// The whole text as a number from min to max.
std::optional<double> Number(const char* text, double min, double max) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= min && v <= max)) return std::nullopt;
    return v;
}

// Why a video input holds nothing to record, "" when it holds pictures.
std::string VideoProblem(const Bytes& s) {
    const auto nals = esplit::SplitNals(s);
    if (nals.empty()) return "no H.264 start code";
    bool unit = false;
    for (const esplit::Nal& nal : nals) {
        if (nal.payload >= s.size()) continue;
        unit = true;
        const int type = s[nal.payload] & 0x1F;
        if (type >= 1 && type <= 5) return "";
    }
    return unit ? "no picture (no slice NAL unit)" : "no NAL units";
}

// True when an input holds something to record (`why` empty); else false with the refusal
// printed.
bool Usable(const char* path, const std::string& why) {
    if (why.empty()) return true;
    Refuse(kProg, path, why);
    return false;
}

// Where the recording and the log go: beside their targets until Commit, or (direct) into
// the targets themselves.
class Files {
public:
    Files(const char* out, const char* log, bool direct)
        : out_(out), log_path_(log), direct_(direct), record_(kProg, out) {}
    ~Files() {
        if (log_ != nullptr && direct_) std::fclose(log_);
    }

    // Makes what must exist before the first call; false with the refusal printed.
    bool Open() {
        if (direct_ ? !vexa::tool::CheckSeekable(kProg, out_)
                    : !record_.Open(vexa::tool::Writes::kWithSeeks))
            return false;
        if (log_path_ == nullptr) return true;
        if (direct_) {
            log_ = std::fopen(log_path_, "w");
            if (log_ == nullptr) Refuse(kProg, log_path_, std::strerror(errno));
            return log_ != nullptr;
        }
        log_output_ = std::make_unique<vexa::tool::Output>(kProg, log_path_);
        if (!log_output_->Open()) return false;
        log_ = log_output_->Stream();
        return true;
    }
    const char* RecordPath() const { return direct_ ? out_ : record_.TempPath(); }
    FILE* Log() const { return log_; }

    // After MP4_Close reported success: the files into place.
    bool Commit() {
        if (direct_) {
            if (log_ != nullptr && std::fclose(log_) != 0) {
                log_ = nullptr;
                Refuse(kProg, log_path_, std::strerror(errno));
                return false;
            }
            log_ = nullptr;
            return true;
        }
        // The recording first, as a log without it describes nothing; a log that fails then
        // takes the recording out again, as a failed run leaves nothing.
        if (!record_.Commit()) return false;
        if (!log_output_ || log_output_->Commit()) return true;
        ::unlink(out_);
        return false;
    }

private:
    const char* out_;
    const char* log_path_;
    bool direct_;
    vexa::tool::Output record_;
    std::unique_ptr<vexa::tool::Output> log_output_;
    FILE* log_ = nullptr;
};

// The end of a recording that reported `result` (0 done; else `why`, with the system's
// cause when it gave one).
int Closed(Files& files, const char* out, int result, const char* why, int cause) {
    if (result != 0) {
        Refuse(kProg, out,
               std::string("the recording failed") +
                   (cause != 0 ? std::string(": ") + std::strerror(cause) : "") + " (" + why + ")");
        return 1;
    }
    return files.Commit() ? 0 : 1;
}

// True when no two of the named files (inputs, the recording and the log) are one file;
// else the refusal is printed.
bool Apart(std::initializer_list<const char*> paths) {
    for (auto a = paths.begin(); a != paths.end(); ++a)
        for (auto b = a + 1; b != paths.end(); ++b)
            if (*a && *b && !vexa::tool::DistinctFiles(kProg, *a, *b)) return false;
    return true;
}

int Run(int argc, char** argv) {
    if (argc >= 2 && vexa::tool::IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2) return Usage("");
    if (argv[1][0] == '-' || argv[1][0] == '\0')
        return Usage(std::string("the first argument names the recording, not '") + argv[1] + "'");
    const char* out = argv[1];
    const char* videoPath = nullptr;
    const char* audioPath = nullptr;
    const char* logPath = nullptr;
    double fps = 30;
    int width = 0, height = 0, group = 1, rate = 44100;
    bool noRate = false, direct = false;
    long killAfter = -1;
    long dummyBytes = 0, dummyCount = 0;
    int opt;
    optind = 2;
    opterr = 0;
    while ((opt = getopt(argc, argv, ":v:a:f:w:h:g:r:nk:l:b:c:d")) != -1) {
        std::optional<double> v;
        // A whole number from min to max (or any number, for the frame rate).
        auto need = [&](double min, double max) {
            v = Number(optarg, min, max);
            return v.has_value() && (opt == 'f' || *v == std::floor(*v));
        };
        auto bad = [&](const char* what) {
            return Usage(std::string("-") + char(opt) + " '" + optarg + "': not " + what);
        };
        switch (opt) {
            case 'v':
                videoPath = optarg;
                break;
            case 'a':
                audioPath = optarg;
                break;
            case 'f':
                if (!need(0.001, 1000)) return bad("a frame rate (0.001 to 1000)");
                fps = *v;
                break;
            case 'w':
            case 'h':
                if (!need(0, 65535)) return bad("a size (0 to 65535)");
                (opt == 'w' ? width : height) = static_cast<int>(*v);
                break;
            case 'g':
                if (!need(1, 1000)) return bad("a count of frames (1 to 1000)");
                group = static_cast<int>(*v);
                break;
            case 'r':
                if (!need(1, 1000000)) return bad("a sample rate (1 to 1000000)");
                rate = static_cast<int>(*v);
                break;
            case 'n':
                noRate = true;
                break;
            case 'k':
                if (!need(0, 1e9)) return bad("a frame count");
                killAfter = static_cast<long>(*v);
                break;
            case 'l':
                logPath = optarg;
                break;
            case 'b':
                if (!need(48, 1 << 30)) return bad("a picture size (48 bytes to 1 GiB)");
                dummyBytes = static_cast<long>(*v);
                break;
            case 'c':
                if (!need(1, 1e6)) return bad("a picture count (1 to 1000000)");
                dummyCount = static_cast<long>(*v);
                break;
            case 'd':
                direct = true;
                break;
            case ':':
                return Usage(std::string("-") + char(optopt) + " needs an argument");
            default:
                return Usage(std::string("unknown option -") + char(optopt));
        }
    }
    if (optind < argc) return Usage(std::string("unexpected argument '") + argv[optind] + "'");
    if ((dummyBytes > 0) != (dummyCount > 0)) return Usage("-b and -c go together");
    if (dummyBytes > 0 && (videoPath || audioPath))
        return Usage("-b/-c dummy pictures take no -v or -a");

    Bytes video, audio;
    if (videoPath && (!vexa::tool::ReadInput(kProg, videoPath, video) ||
                      !Usable(videoPath, VideoProblem(video))))
        return 1;
    std::string noAudio;
    if (audioPath && !vexa::tool::ReadInput(kProg, audioPath, audio)) return 1;
    const auto frames = SplitAdts(audio, &noAudio);
    if (audioPath && !Usable(audioPath, noAudio)) return 1;
    if (!Apart({videoPath, audioPath, out, logPath})) return 1;
    // A process that is killed before its close leaves its file where the daemon's would be.
    Files files(out, logPath, direct || killAfter >= 0);
    if (!files.Open()) return 1;
    if (dummyBytes > 0) {
        int cause = 0;
        const int result =
            esplit::FeedDummyPictures(files.RecordPath(), dummyBytes, dummyCount, &cause);
        return Closed(files, out, result, "MP4_Create or MP4_Close reported a failure", cause);
    }
    auto units = SplitAccessUnits(video);
    FILE* log = files.Log();

    errno = 0;
    void* h =
        MP4_Create(files.RecordPath(), width, height, 1000, noRate ? 0.0 : fps, 32000, 44100, 2);
    if (!h) {
        Refuse(kProg, out, errno != 0 ? std::strerror(errno) : "MP4_Create failed");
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
    const int result = MP4_Close(h);
    const int cause = result != 0 ? errno : 0;
    std::printf("video %zu audio %zu close %d\n", units.size(), frames.size(), result);
    return Closed(files, out, result, "MP4_Close reported a failure", cause);
}

}  // namespace

int main(int argc, char** argv) {
    return vexa::RunCheckingStdout(kProg, Run, argc, argv);
}
