// Extraction of every spatio-temporal patch of a 240 x 320 x 100 8-bit video: window
// 7 x 7 x 20, step 4 x 4 x 10, background variance test on (the training-video setting).
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>


#include "video/MatVid.h"
#include "video/PatchBatchExtractor.h"

static void BM_PatchBatchExtraction(benchmark::State& state) {
    const int frames = 100, rows = 240, cols = 320;
    cv::Mat vid = MatVid::create(frames, rows, cols, CV_8U);
    cv::RNG(1).fill(vid, cv::RNG::UNIFORM, 0, 256);
    // A static quarter of the picture, so the test rejects part of the patches.
    MatVid::subvid(vid, 0, frames, 0, rows / 2, 0, cols / 2).setTo(90);
    const PatchOptions opt(7, 20, 4, 10, PatchOptions::NORM_NONE, 1.0, 0);

    size_t kept = 0, windows = 0, locations = 0;
    for (auto _ : state) {
        PatchBatchExtractor pbe(vid, opt, cv::Range::all(), cv::Range::all(), cv::Range::all());
        kept = pbe.patches.size();
        windows = pbe.allz.size();
        locations = pbe.allx.size() * pbe.ally.size();
        benchmark::DoNotOptimize(pbe.patches.data());
    }
    // Floating-point work of the variance test per window: per pixel two passes over the
    // tested frames (n additions, then n subtractions, multiplications and additions) and
    // two divisions; per location the mean of win.x * win.y variances.
    const double n = opt.win.z - 2 * opt.minvarf;
    const double flops = windows * (double(rows) * cols * (4 * n + 2) +
                                    double(locations) * (opt.win.x * opt.win.y + 1));
    state.counters["FLOPS"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["patches"] = static_cast<double>(windows * locations);
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_PatchBatchExtraction)->Unit(benchmark::kMillisecond);
