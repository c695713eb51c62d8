// The peak reference: independent fused multiply-add chains at the widest vector width the
// build targets. Two FMA units with a latency of four cycles need at least eight chains in
// flight; twelve leave room for the loop's own instructions.
#include "peak.h"

#include <chrono>

#include <immintrin.h>

namespace bench {
namespace {

constexpr int kChains = 12;

#if defined(__AVX512F__)
using Vec = __m512d;
constexpr int kWidth = 8;
inline Vec splat(double v) { return _mm512_set1_pd(v); }
inline Vec fma(Vec a, Vec b, Vec c) { return _mm512_fmadd_pd(a, b, c); }
inline double sum(Vec v) {
    alignas(64) double d[8];
    _mm512_store_pd(d, v);
    return d[0] + d[1] + d[2] + d[3] + d[4] + d[5] + d[6] + d[7];
}
#elif defined(__FMA__)
using Vec = __m256d;
constexpr int kWidth = 4;
inline Vec splat(double v) { return _mm256_set1_pd(v); }
inline Vec fma(Vec a, Vec b, Vec c) { return _mm256_fmadd_pd(a, b, c); }
inline double sum(Vec v) {
    alignas(32) double d[4];
    _mm256_store_pd(d, v);
    return d[0] + d[1] + d[2] + d[3];
}
#else
// No fused multiply-add in the target: a multiply and an add per element, counted as two.
using Vec = __m128d;
constexpr int kWidth = 2;
inline Vec splat(double v) { return _mm_set1_pd(v); }
inline Vec fma(Vec a, Vec b, Vec c) { return _mm_add_pd(_mm_mul_pd(a, b), c); }
inline double sum(Vec v) {
    alignas(16) double d[2];
    _mm_store_pd(d, v);
    return d[0] + d[1];
}
#endif

}  // namespace

int vectorDoubles() { return kWidth; }

double fmaChains(long iterations, double& flops) {
    // x <- x * a + b with |a| < 1 stays bounded, so no chain overflows or denormalises.
    const Vec a = splat(0.999999), b = splat(1e-6);
    Vec acc[kChains];
    for (int c = 0; c < kChains; c++) acc[c] = splat(1.0 + c);
    for (long i = 0; i < iterations; i++)
        for (int c = 0; c < kChains; c++) acc[c] = fma(acc[c], a, b);
    double total = 0;
    for (int c = 0; c < kChains; c++) total += sum(acc[c]);
    flops = 2.0 * kWidth * kChains * static_cast<double>(iterations);
    return total;
}

double peakFlopsPerSecond() {
    static const double peak = [] {
        using Clock = std::chrono::steady_clock;
        double flops = 0, best = 0;
        fmaChains(1 << 20, flops);  // warm the core up to its working frequency
        for (int run = 0; run < 5; run++) {
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(fmaChains(1 << 22, flops));
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            if (flops / s > best) best = flops / s;
        }
        return best;
    }();
    return peak;
}

void setRateCounters(benchmark::State& state, double flopsPerIteration) {
    state.counters["FLOPS"] =
        benchmark::Counter(flopsPerIteration, benchmark::Counter::kIsIterationInvariantRate);
    // Seconds the work would take at peak, per second taken: the share of the peak.
    state.counters["peak_share"] = benchmark::Counter(
        flopsPerIteration / peakFlopsPerSecond(), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace bench

static void BM_PeakFma(benchmark::State& state) {
    double flops = 0;
    for (auto _ : state) benchmark::DoNotOptimize(bench::fmaChains(1 << 16, flops));
    state.counters["FLOPS"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["doubles_per_vector"] = bench::vectorDoubles();
}
BENCHMARK(BM_PeakFma);
