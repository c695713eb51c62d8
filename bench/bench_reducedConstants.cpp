// The reduced components' constants of one HEM statistics pass (ReducedConstants), on one
// thread, at the shapes of the programs: heron (n = 10, m = 49, tau = 20, 8 reduced
// components) and kestrel (n = 10, m = 25, tau = 75, 16 reduced components).
//
// Operations per component and step, with k = min(n, m): K_t U2 and E_t K_t U2 (2 n m k
// each), Kk Kk', Kk R2 and Y'Y (2 n n k each), J_t A2 (2 n^3), and the two triangular solves
// with N_t for X_t and Y_t (k^2 (k + n) for full right-hand sides). The orthonormal basis
// U2 and R2 = U2'C2, once per component, are in the time but not in the count.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <vector>

#include "dytex/Estats.h"
#include "dytex/hem/HemWorkspace.h"
#include "dytex/hem/ReducedConstants.h"
#include "hemComponents.h"
#include "peak.h"

namespace {

void BM_ReducedConstants(benchmark::State& state) {
    const int n = 10, m = static_cast<int>(state.range(0)), tau = static_cast<int>(state.range(1)),
              Kr = static_cast<int>(state.range(2));
    cv::RNG rng(77);
    std::vector<Dytex> base = bench::randomHemComponents(rng, 1, n, m);
    std::vector<Dytex> reduced = bench::randomHemComponents(rng, Kr, n, m);
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    {
        dytex_detail::HemWorkspace workspace;
        Estats es(base, reduced, tau, true, workspace);
        for (auto _ : state) {
            const dytex_detail::ReducedConstants rc(es.caches(), workspace);
            benchmark::DoNotOptimize(rc.K33.p);
        }
    }
    cv::setNumThreads(threads);
    const double k = std::min(n, m);
    const double perStep = 4.0 * n * m * k + 6.0 * n * n * k + 2.0 * n * n * n + k * k * (k + n);
    bench::setRateCounters(state, perStep * tau * Kr);
}
BENCHMARK(BM_ReducedConstants)
    ->ArgNames({"m", "tau", "Kr"})
    ->Args({49, 20, 8})
    ->Args({25, 75, 16})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
