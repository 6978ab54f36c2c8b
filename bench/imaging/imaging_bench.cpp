// The image library's costly operations against the usual libraries on the same data: a
// 1920 x 1080 NV12 frame to 32- and 24-bit pixels and to a snapshot file (libyuv
// NV12ToARGB / NV12ToRGB24, the latter plus the same header and write), BMP creation against
// a plain write of the same bytes, and (with OpenCV) the template search at the default grid
// on a 1920 x 1080 picture against matchTemplate over the same offsets. Then the snapshot
// where the daemon takes it: its camera thread at 1920 x 1080 and 30 frames a second on the
// simulated camera, the gap between the hand-over of the frame a snapshot was taken from and
// the one before, against the gaps between the other frames. Prints the time ratios and the
// gap ratio at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert_argb.h>
#ifdef VEXA_BENCH_OPENCV
#include <opencv2/imgproc.hpp>
#endif

#include "bench_root.h"
#include "block_stats.h"
#include "cam.h"
#include "clock.h"
#include "colour_rows.h"
#include "fio.h"
#include "hdmi.h"
#include "mfc.h"
#include "pan-tilt.h"
#include "vthr.h"

namespace {

constexpr int kW = 1920, kH = 1080;
// The CbCr plane of a capture buffer: at the Y size rounded up to 64 KiB.
constexpr size_t kChromaAt = (size_t(kW) * kH + 0xFFFF) & ~size_t{0xFFFF};
constexpr size_t kBgraBytes = size_t(kW) * 4 * kH;
constexpr size_t kBgrBytes = size_t(kW) * 3 * kH;

std::string g_dir;  // where the file benchmarks write

std::string OutPath(const char* name) {
    return g_dir + "/" + name;
}

// Each write makes a new file, as snapshots under new names do: the last one is removed
// with the timing paused (rewriting one in place adds the file system's truncation).
void Fresh(benchmark::State& state, const std::string& path) {
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
}

unsigned char* Nv12Frame() {
    static std::vector<unsigned char> frame = [] {
        std::vector<unsigned char> f(kChromaAt + size_t(kW) * kH / 2);
        std::mt19937 rng(1);
        for (size_t i = 0; i < size_t(kW) * kH; ++i) f[i] = static_cast<unsigned char>(rng());
        for (size_t i = 0; i < size_t(kW) * kH / 2; ++i) f[kChromaAt + i] = rng() & 0xFF;
        return f;
    }();
    return frame.data();
}

// The 54 bytes of a top-down 32-bit BMP file of the frame, as the snapshot writes them.
std::vector<unsigned char> Header(int32_t width, int32_t height, uint16_t bpp, uint32_t pixels) {
    std::vector<unsigned char> h(54, 0);
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) h[at + size_t(i)] = (v >> (8 * i)) & 0xFF;
    };
    h[0] = 'B', h[1] = 'M';
    put(2, 54 + pixels, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, uint32_t(width), 4);
    put(22, uint32_t(height), 4);
    put(26, 1, 2);
    put(28, bpp, 2);
    return h;
}

// The baseline write: the file created as the library creates it, header and pixels in one
// call each.
void PlainWrite(const std::string& path, const std::vector<unsigned char>& header,
                const unsigned char* pixels, size_t size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::abort();
    if (::write(fd, header.data(), header.size()) != ssize_t(header.size()) ||
        ::write(fd, pixels, size) != ssize_t(size) || ::close(fd) != 0) {
        std::abort();
    }
}

// ---- conversions ----

// Converts the frame into pixels of `bytes` with convert(y, out) once per iteration.
template <typename Convert>
void FrameTo(benchmark::State& state, size_t bytes, Convert convert) {
    std::vector<unsigned char> out(size_t(kW) * bytes * kH);
    unsigned char* y = Nv12Frame();
    for (auto _ : state) {
        convert(y, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

// The snapshot's conversion: top-down, opaque, the whole frame at once, with the row
// converter's fastest kernel on this machine.
void BM_SnapshotConversion(benchmark::State& state) {
    const long* table = Init_YUVtoRGB(nullptr);
    FrameTo(state, 4, [table](unsigned char* y, unsigned char* out) {
        vexa_imaging::ConvertRows(vexa_imaging::SourceOf(y, y + kChromaAt, kW, -kH, 0), table, kH,
                                  {out, 0, kW * 4, 4, vexa_imaging::FourthByte::kOpaque});
    });
}
BENCHMARK(BM_SnapshotConversion)->Unit(benchmark::kMillisecond);

// The same with each kernel (0 look-ups, 1 SSE2, 2 AVX2) this machine has; look-ups are
// what targets without a vector kernel run.
void BM_SnapshotKernel(benchmark::State& state) {
    const auto kernel = static_cast<vexa_imaging::RowKernel>(state.range(0));
    const long* table = Init_YUVtoRGB(nullptr);
    auto convert = [kernel, table](unsigned char* y, unsigned char* out) {
        return vexa_imaging::ConvertRowsWith(
            kernel, vexa_imaging::SourceOf(y, y + kChromaAt, kW, -kH, 0), table, kH,
            {out, 0, kW * 4, 4, vexa_imaging::FourthByte::kOpaque});
    };
    std::vector<unsigned char> probe(kBgraBytes);
    if (!convert(Nv12Frame(), probe.data())) {
        state.SkipWithError("not on this machine");
        return;
    }
    FrameTo(state, 4, convert);
}
BENCHMARK(BM_SnapshotKernel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_YV12toRGB32(benchmark::State& state) {
    FrameTo(state, 4, [](unsigned char* y, unsigned char* out) {
        YV12toRGB(out, kW, -kH, 32, y, y + kChromaAt, 0);
    });
}
BENCHMARK(BM_YV12toRGB32)->Unit(benchmark::kMillisecond);

void BM_LibyuvNV12ToARGB(benchmark::State& state) {
    FrameTo(state, 4, [](unsigned char* y, unsigned char* out) {
        libyuv::NV12ToARGB(y, kW, y + kChromaAt, kW, out, kW * 4, kW, kH);
    });
}
BENCHMARK(BM_LibyuvNV12ToARGB)->Unit(benchmark::kMillisecond);

void BM_YV12toRGB24(benchmark::State& state) {
    FrameTo(state, 3, [](unsigned char* y, unsigned char* out) {
        YV12toRGB(out, kW, -kH, 24, y, y + kChromaAt, 0);
    });
}
BENCHMARK(BM_YV12toRGB24)->Unit(benchmark::kMillisecond);

void BM_LibyuvNV12ToRGB24(benchmark::State& state) {
    FrameTo(state, 3, [](unsigned char* y, unsigned char* out) {
        libyuv::NV12ToRGB24(y, kW, y + kChromaAt, kW, out, kW * 3, kW, kH);
    });
}
BENCHMARK(BM_LibyuvNV12ToRGB24)->Unit(benchmark::kMillisecond);

// ---- files ----

// Console lines of the library are not what is measured: standard output goes to
// /dev/null while one lives.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

void BM_SaveNV12toBMPFile(benchmark::State& state) {
    const std::string path = OutPath("snapshot.bmp");
    unsigned char* y = Nv12Frame();
    QuietStdout quiet;
    for (auto _ : state) {
        Fresh(state, path);
        if (SaveNV12toBMPFile(path.c_str(), kW, kH, y) != 0) std::abort();
    }
}
BENCHMARK(BM_SaveNV12toBMPFile)->Unit(benchmark::kMillisecond);

void BM_LibyuvSnapshotFile(benchmark::State& state) {
    const std::string path = OutPath("libyuv.bmp");
    const auto header = Header(kW, -kH, 32, uint32_t(kBgraBytes));
    std::vector<unsigned char> pixels(kBgraBytes);
    unsigned char* y = Nv12Frame();
    for (auto _ : state) {
        Fresh(state, path);
        libyuv::NV12ToARGB(y, kW, y + kChromaAt, kW, pixels.data(), kW * 4, kW, kH);
        PlainWrite(path, header, pixels.data(), pixels.size());
    }
}
BENCHMARK(BM_LibyuvSnapshotFile)->Unit(benchmark::kMillisecond);

void BM_CreateBMP24(benchmark::State& state) {
    std::string path = OutPath("create24.bmp");
    std::vector<unsigned char> rows(kBgrBytes, 0x5A);
    for (auto _ : state) {
        Fresh(state, path);
        if (!CreateBMP(&path[0], kW, kH, 24, rows.data())) std::abort();
    }
}
BENCHMARK(BM_CreateBMP24)->Unit(benchmark::kMillisecond);

void BM_PlainWrite24(benchmark::State& state) {
    const std::string path = OutPath("plain24.bmp");
    const auto header = Header(kW, kH, 24, uint32_t(kBgrBytes));
    std::vector<unsigned char> rows(kBgrBytes, 0x5A);
    for (auto _ : state) {
        Fresh(state, path);
        PlainWrite(path, header, rows.data(), rows.size());
    }
}
BENCHMARK(BM_PlainWrite24)->Unit(benchmark::kMillisecond);

void BM_CreateBMPBlank32(benchmark::State& state) {
    std::string path = OutPath("blank32.bmp");
    for (auto _ : state) {
        Fresh(state, path);
        if (!CreateBMP(&path[0], kW, kH, 32, nullptr)) std::abort();
    }
}
BENCHMARK(BM_CreateBMPBlank32)->Unit(benchmark::kMillisecond);

void BM_PlainWrite32(benchmark::State& state) {
    const std::string path = OutPath("plain32.bmp");
    const auto header = Header(kW, kH, 32, uint32_t(kBgraBytes));
    // What a blank 32-bit picture holds: black, opaque.
    std::vector<unsigned char> rows(kBgraBytes, 0);
    for (size_t i = 3; i < rows.size(); i += 4) rows[i] = 0xFF;
    for (auto _ : state) {
        Fresh(state, path);
        PlainWrite(path, header, rows.data(), rows.size());
    }
}
BENCHMARK(BM_PlainWrite32)->Unit(benchmark::kMillisecond);

// ---- template search ----
#ifdef VEXA_BENCH_OPENCV
constexpr int kRange = 128;          // offsets 0..127 on each axis, step 1
constexpr int kRegion = 256;         // 4 x 4 blocks of 64 x 64
constexpr int kTx = 400, kTy = 400;  // one skip serves both axes

const std::vector<unsigned char>& Picture24() {
    static const std::vector<unsigned char> pic = [] {
        std::vector<unsigned char> p(size_t(kW) * 3 * kH);
        std::mt19937 rng(2);
        for (auto& b : p) b = static_cast<unsigned char>(rng());
        return p;
    }();
    return pic;
}

void BM_TemplateSearch(benchmark::State& state) {
    const auto& pic = Picture24();
    // The same offsets on both axes: the skip puts the template's own place mid-range.
    const vexa_imaging::SearchGrid grid{64, 64, 4, 4, kRange, 1, kTy - kRange / 2};
    // The template's rank vectors from the region at (kTx, kTy).
    std::vector<long> mean(16), variance(16);
    auto* px = const_cast<unsigned char*>(pic.data());
    for (long bx = 0; bx < 4; ++bx)
        for (long by = 0; by < 4; ++by) {
            mean[size_t(bx * 4 + by)] =
                GetBitmapColorMean(px, kW, kH, -24, kTx + bx * 64, kTy + by * 64, 64, 64);
            variance[size_t(bx * 4 + by)] = GetBitmapColorSquare(px, kW, kH, -24, kTx + bx * 64,
                                                                 kTy + by * 64, 64, 64, nullptr);
        }
    const auto rm = vexa_imaging::Ranks(mean), rv = vexa_imaging::Ranks(variance);
    for (auto _ : state) {
        auto r = vexa_imaging::SearchImage(pic.data(), kW, kH, 24, grid, rm, rv);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_TemplateSearch)->Unit(benchmark::kMillisecond);

void BM_OpenCVMatchTemplate(benchmark::State& state) {
    const auto& pic = Picture24();
    const cv::Mat image(kH, kW, CV_8UC3, const_cast<unsigned char*>(pic.data()));
    const int x0 = kTx - kRange / 2, y0 = kTy - kRange / 2;
    for (auto _ : state) {
        // Grey template and search area, then the same kRange x kRange offsets of a
        // 256 x 256 template, scored by normalised correlation (brightness and contrast
        // invariant, like the rank vectors).
        cv::Mat tmpl, area, result;
        cv::cvtColor(image(cv::Rect(kTx, kTy, kRegion, kRegion)), tmpl, cv::COLOR_BGR2GRAY);
        cv::cvtColor(image(cv::Rect(x0, y0, kRegion + kRange - 1, kRegion + kRange - 1)), area,
                     cv::COLOR_BGR2GRAY);
        cv::matchTemplate(area, tmpl, result, cv::TM_CCOEFF_NORMED);
        benchmark::DoNotOptimize(result.data);
    }
}
BENCHMARK(BM_OpenCVMatchTemplate)->Unit(benchmark::kMillisecond);
#endif

// ---- the snapshot in the camera thread ----

// Every frame's hand-over to the encoder, on the monotonic clock, and whether a snapshot was
// taken from it.
struct Handover {
    int64_t us;
    bool snapshot;
};
std::mutex g_handover_mutex;
std::vector<Handover> g_handovers;
std::atomic<bool> g_saved{false};  // set by a snapshot, taken by its frame's hand-over

int MarkedSave(const char* path, unsigned int width, unsigned int height, void* nv12) {
    const int rc = SaveNV12toBMPFile(path, width, height, nv12);
    g_saved = true;
    return rc;
}

void TimedEncode(v4lcap_buffer* frame) {
    const Handover h{vexa::monotonic_us(), g_saved.exchange(false)};
    {
        std::lock_guard<std::mutex> lock(g_handover_mutex);
        g_handovers.push_back(h);
    }
    EncodeMFC(frame);
}

size_t HandedOver() {
    std::lock_guard<std::mutex> lock(g_handover_mutex);
    return g_handovers.size();
}

// Until `count` frames were handed over; false when the camera stopped delivering.
bool WaitHandedOver(size_t count) {
    const int64_t end = vexa::monotonic_us() + 10 * 1000000;
    while (HandedOver() < count) {
        if (vexa::monotonic_us() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One iteration: a snapshot, then ten frames. The frame after a snapshot's was captured
// meanwhile and comes at once, so its gap is not a quiet one.
void BM_SnapshotFrameGap(benchmark::State& state) {
    QuietStdout quiet;  // the camera thread's and the TV's console lines
    g_resolution_idx = 0;
    g_cam_fps = 30;
    g_OnSIGNAL.Set(kRunState);
    const bool tv = g_Hdmi.Connect(0) == 0;
    CamInOps ops = CamInDefaultOps();
    ops.SaveNV12toBMPFile = MarkedSave;
    ops.EncodeMFC = TimedEncode;
    SetCamInOps(ops);
    g_handovers.clear();
    std::thread cam([] { DoCamInProcess(); });
    const std::string path = OutPath("gap.bmp");
    bool delivered = WaitHandedOver(30);  // a second of frames first
    for (auto _ : state) {
        if (!delivered) break;
        Fresh(state, path);
        const size_t before = HandedOver();
        PostSnapshotRequest(path.c_str(), -1);
        delivered = WaitHandedOver(before + 10);
    }
    RequestExit();
    cam.join();
    if (tv) g_Hdmi.Disconnect();
    SetCamInOps(CamInDefaultOps());
    if (!delivered) {
        state.SkipWithError("the simulated camera stopped delivering");
        return;
    }

    std::vector<double> at, between;
    for (size_t i = 1; i < g_handovers.size(); ++i) {
        const double gap = (g_handovers[i].us - g_handovers[i - 1].us) / 1000.0;
        if (g_handovers[i].snapshot)
            at.push_back(gap);
        else if (!g_handovers[i - 1].snapshot)
            between.push_back(gap);
    }
    const double snapshot_ms = Median(at), quiet_ms = Median(between);
    state.counters["snapshots"] = double(at.size());
    state.counters["snapshot_gap_ms"] = snapshot_ms;
    state.counters["quiet_gap_ms"] = quiet_ms;
    state.counters["gap_ratio"] = quiet_ms > 0 ? snapshot_ms / quiet_ms : 0.0;
    state.counters["tv_connected"] = tv ? 1 : 0;
}
// 30 snapshots: about ten seconds at the camera's pace.
BENCHMARK(BM_SnapshotFrameGap)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

// The console report, keeping each benchmark's time for the ratios, and the gap ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Single runs, or the median of repetitions.
        for (const Run& r : runs) {
            if (r.aggregate_name.empty() || r.aggregate_name == "median") {
                times[r.run_name.function_name] = r.GetAdjustedRealTime();
                auto gap = r.counters.find("gap_ratio");
                if (gap != r.counters.end() && !r.error_occurred) gap_ratio = gap->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    double gap_ratio = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bool ok = false;
    const std::string root = vexa_bench::MakeRoot(&ok);  // the simulated appliance's
    if (!ok) return 1;
    std::string tmpl = std::getenv("VEXA_ROOT") + std::string("/bench-imaging.XXXXXX");
    if (mkdtemp(&tmpl[0]) == nullptr) return 1;
    g_dir = tmpl;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* theirs) {
        auto a = reporter.times.find(ours), b = reporter.times.find(theirs);
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
        std::printf("%s / %s: %.2f\n", ours, theirs, a->second / b->second);
    };
    ratio("BM_SnapshotConversion", "BM_LibyuvNV12ToARGB");
    ratio("BM_YV12toRGB32", "BM_LibyuvNV12ToARGB");
    ratio("BM_YV12toRGB24", "BM_LibyuvNV12ToRGB24");
    ratio("BM_SaveNV12toBMPFile", "BM_LibyuvSnapshotFile");
    ratio("BM_CreateBMP24", "BM_PlainWrite24");
    ratio("BM_CreateBMPBlank32", "BM_PlainWrite32");
    ratio("BM_TemplateSearch", "BM_OpenCVMatchTemplate");
    if (reporter.gap_ratio > 0)
        std::printf("BM_SnapshotFrameGap: a snapshot's frame gap / a quiet frame gap: %.2f\n",
                    reporter.gap_ratio);
    benchmark::Shutdown();
    vexa_bench::RemoveRoot(g_dir);  // in a root the environment gave, the bench's own folder
    vexa_bench::RemoveRoot(root);
    return 0;
}
