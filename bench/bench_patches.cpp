// Extraction of every spatio-temporal patch of a 240 x 320 x 100 8-bit video into the patch
// cube, in two settings: plover's learning (window 5 x 5 x 5, step 4 x 4 x 4, zero-mean
// patches, no variance test) and a training setting with the variance test (window
// 7 x 7 x 20, step 4 x 4 x 10, raw patches, a static quarter of the picture rejected).
// The per-patch lists of the compatibility form are measured beside the cube. Large
// matrices on huge pages (as plover runs) or on ordinary pages: the second argument.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "peak.h"
#include "threads.h"
#include "utils/hugePages.h"
#include "video/MatVid.h"
#include "video/PatchBatchExtractor.h"

namespace {

const int kFrames = 100, kRows = 240, kCols = 320;

const cv::Mat& video() {
    static const cv::Mat vid = [] {
        cv::Mat v = MatVid::create(kFrames, kRows, kCols, CV_8U);
        cv::RNG(1).fill(v, cv::RNG::UNIFORM, 0, 256);
        MatVid::subvid(v, 0, kFrames, 0, kRows / 2, 0, kCols / 2).setTo(90);
        return v;
    }();
    return vid;
}

PatchOptions setting(int which) {
    return which == 0 ? PatchOptions(5, 5, 4, 4, PatchOptions::NORM_ZM, 0.0, 0)
                      : PatchOptions(7, 20, 4, 10, PatchOptions::NORM_NONE, 1.0, 0);
}

// Floating-point work per window: the variance test (per pixel two passes over the tested
// frames: n additions, then n subtractions, multiplications and additions; two divisions;
// per location the mean of win.x * win.y variances) and the zero-mean normalisation (per
// pixel win.z additions and a multiplication for the mean, win.z subtractions).
double flopsPerWindow(const PatchOptions& opt, double locations) {
    const double pixels = double(kRows) * kCols;
    double flops = 0;
    if (opt.minvar != 0) {
        const double n = opt.win.z - 2 * opt.minvarf;
        flops += pixels * (4 * n + 2) + locations * (opt.win.x * opt.win.y + 1);
    }
    if (opt.normopt != PatchOptions::NORM_NONE) flops += pixels * (2.0 * opt.win.z + 1);
    return flops;
}

void extract(benchmark::State& state, PatchBatchExtractor::patch_lists lists) {
    const bench::OneThread one;
    const PatchOptions opt = setting(static_cast<int>(state.range(0)));
    cv::MatAllocator* previous = state.range(1) ? useHugePagesForLargeMatrices() : nullptr;
    size_t kept = 0, windows = 0, locations = 0;
    for (auto _ : state) {
        PatchBatchExtractor pbe(video(), opt, cv::Range::all(), cv::Range::all(), cv::Range::all(), lists);
        kept = pbe.loc.size();
        windows = pbe.allz.size();
        locations = pbe.allx.size() * pbe.ally.size();
        benchmark::DoNotOptimize(pbe.Ycube.data);
    }
    if (previous) cv::Mat::setDefaultAllocator(previous);
    bench::setRateCounters(state, windows * flopsPerWindow(opt, static_cast<double>(locations)));
    state.counters["s_per_voxel"] = benchmark::Counter(
        double(kFrames) * kRows * kCols, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["patches"] = static_cast<double>(windows * locations);
    state.counters["kept"] = static_cast<double>(kept);
}

void BM_PatchCube(benchmark::State& state) { extract(state, PatchBatchExtractor::CUBE_ONLY); }
void BM_PatchCubeAndLists(benchmark::State& state) { extract(state, PatchBatchExtractor::WITH_PATCH_LISTS); }

}  // namespace

// Arguments: setting (0 plover's learning, 1 training with the variance test), huge pages.
BENCHMARK(BM_PatchCube)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchCubeAndLists)->ArgsProduct({{0, 1}, {1}})->Unit(benchmark::kMillisecond);
