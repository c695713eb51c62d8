#pragma once
// One core's double-precision peak, measured in this process, as the yardstick of every
// hot-path benchmark. A kernel's "peak_share" counter is its flop rate divided by this peak;
// its "FLOPS" counter stays the absolute rate, comparable with the cv::gemm figures.
#include <benchmark/benchmark.h>

namespace bench {

// Vector width the build targets, in doubles (8 with AVX-512, 4 with AVX2/FMA, 2 with SSE2).
int vectorDoubles();

// Independent multiply-add chains, enough to hide the latency of both FMA units: returns the
// checksum so that the work can't be dropped. flops receives the operations performed.
double fmaChains(long iterations, double& flops);

// Flop rate of fmaChains on one core, measured once (about 0.2 s) and cached.
double peakFlopsPerSecond();

// Sets "FLOPS" (flops per second) and "peak_share" (share of peakFlopsPerSecond) from the
// floating-point operations of one iteration of the benchmark loop.
void setRateCounters(benchmark::State& state, double flopsPerIteration);

}  // namespace bench
