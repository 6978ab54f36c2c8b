// The image library's two costly operations against the usual libraries on the same data:
// a 1920 x 1080 NV12 frame to a 32-bit snapshot picture (libyuv NV12ToARGB), and the
// template search at the default grid on a 1920 x 1080 picture (OpenCV matchTemplate over
// the same offsets). Prints the time ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <libyuv/convert_argb.h>
#include <opencv2/imgproc.hpp>

#include "block_stats.h"
#include "pan-tilt.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kRange = 128;          // offsets 0..127 on each axis, step 1
constexpr int kRegion = 256;         // 4 x 4 blocks of 64 x 64
constexpr int kTx = 400, kTy = 400;  // one skip serves both axes

const std::vector<unsigned char>& Nv12Frame() {
    static const std::vector<unsigned char> frame = [] {
        // Y plane, then CbCr at the Y size rounded up to 64 KiB.
        const size_t chroma_at = (size_t(kW) * kH + 0xFFFF) & ~size_t{0xFFFF};
        std::vector<unsigned char> f(chroma_at + size_t(kW) * kH / 2);
        std::mt19937 rng(1);
        for (size_t i = 0; i < size_t(kW) * kH; ++i) f[i] = static_cast<unsigned char>(rng());
        for (size_t i = 0; i < size_t(kW) * kH / 2; ++i) f[chroma_at + i] = rng() & 0xFF;
        return f;
    }();
    return frame;
}

const std::vector<unsigned char>& Picture24() {
    static const std::vector<unsigned char> pic = [] {
        std::vector<unsigned char> p(size_t(kW) * 3 * kH);
        std::mt19937 rng(2);
        for (auto& b : p) b = static_cast<unsigned char>(rng());
        return p;
    }();
    return pic;
}

void BM_SnapshotNV12(benchmark::State& state) {
    const auto& f = Nv12Frame();
    std::vector<unsigned char> out(size_t(kW) * 4 * kH);
    auto* y = const_cast<unsigned char*>(f.data());
    const size_t chroma_at = (size_t(kW) * kH + 0xFFFF) & ~size_t{0xFFFF};
    for (auto _ : state) {
        YV12toRGB(out.data(), kW, -kH, 32, y, y + chroma_at, 0);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SnapshotNV12)->Unit(benchmark::kMillisecond);

void BM_LibyuvNV12ToARGB(benchmark::State& state) {
    const auto& f = Nv12Frame();
    std::vector<unsigned char> out(size_t(kW) * 4 * kH);
    const size_t chroma_at = (size_t(kW) * kH + 0xFFFF) & ~size_t{0xFFFF};
    for (auto _ : state) {
        libyuv::NV12ToARGB(f.data(), kW, f.data() + chroma_at, kW, out.data(), kW * 4, kW, kH);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LibyuvNV12ToARGB)->Unit(benchmark::kMillisecond);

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
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* theirs) {
        auto a = reporter.times.find(ours), b = reporter.times.find(theirs);
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
        std::printf("%s / %s: %.2f\n", ours, theirs, a->second / b->second);
    };
    ratio("BM_SnapshotNV12", "BM_LibyuvNV12ToARGB");
    ratio("BM_TemplateSearch", "BM_OpenCVMatchTemplate");
    benchmark::Shutdown();
    return 0;
}
