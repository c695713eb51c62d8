// cv::gemm as a second yardstick beside the FMA peak: one large product, and the small shapes
// of the Kalman and EM kernels (n x n times n x N, m x n times n x N blocks). Debian's OpenCV
// hands cv::gemm to the reference BLAS, so these figures show how far a plain library call is
// from the core's peak, not what the core can do.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "peak.h"
#include "threads.h"

static void BM_GemmReference(benchmark::State& state) {
    const bench::OneThread one;
    const int rows = static_cast<int>(state.range(0));
    const int inner = static_cast<int>(state.range(1));
    const int cols = static_cast<int>(state.range(2));
    cv::Mat a(rows, inner, CV_64F), b(inner, cols, CV_64F), c(rows, cols, CV_64F);
    cv::RNG rng(1);
    rng.fill(a, cv::RNG::UNIFORM, -1, 1);
    rng.fill(b, cv::RNG::UNIFORM, -1, 1);
    for (auto _ : state) {
        cv::gemm(a, b, 1.0, cv::noArray(), 0.0, c);
        benchmark::DoNotOptimize(c.data);
    }
    bench::setRateCounters(state, 2.0 * rows * inner * cols);
}
BENCHMARK(BM_GemmReference)
    ->ArgNames({"rows", "inner", "cols"})
    ->Args({512, 512, 512})
    ->Args({10, 10, 128})
    ->Args({49, 10, 128})
    ->Args({10, 49, 128});
