// The machine's reference rate: one large double-precision matrix product through cv::gemm.
// Every other benchmark in this binary reports its floating-point rate in the same unit
// ("FLOPS" counter), so the two can be read side by side.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

static void BM_GemmReference(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    cv::Mat a(n, n, CV_64F), b(n, n, CV_64F), c(n, n, CV_64F);
    cv::RNG rng(1);
    rng.fill(a, cv::RNG::UNIFORM, -1, 1);
    rng.fill(b, cv::RNG::UNIFORM, -1, 1);
    for (auto _ : state) {
        cv::gemm(a, b, 1.0, cv::noArray(), 0.0, c);
        benchmark::DoNotOptimize(c.data);
    }
    state.counters["FLOPS"] = benchmark::Counter(2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GemmReference)->Arg(512)->Unit(benchmark::kMillisecond);
