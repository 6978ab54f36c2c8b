// The image library's costly operations against the usual libraries on the same data: a
// 1920 x 1080 NV12 frame to 32- and 24-bit pixels and to a snapshot file (libyuv
// NV12ToARGB / NV12ToRGB24, the latter plus the same header and write), BMP creation against
// a plain write of the same bytes, and (with OpenCV) the template search at the default grid
// on a 1920 x 1080 picture against matchTemplate over the same offsets. Prints the time
// ratios at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <libyuv/convert_argb.h>
#ifdef VEXA_BENCH_OPENCV
#include <opencv2/imgproc.hpp>
#endif

#include "block_stats.h"
#include "colour_rows.h"
#include "fio.h"
#include "pan-tilt.h"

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

// The console report, keeping each benchmark's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Single runs, or the median of repetitions.
        for (const Run& r : runs) {
            if (r.aggregate_name.empty() || r.aggregate_name == "median") {
                times[r.run_name.function_name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* root = std::getenv("VEXA_ROOT");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/bench-imaging.XXXXXX";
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
    benchmark::Shutdown();
    std::filesystem::remove_all(g_dir);
    return 0;
}
