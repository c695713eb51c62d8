// The filter and smoother caches of the reduced components (Estats construction) at the size
// of the codebook experiment: n = 10, m = 25, tau = 20, on one thread, for Kr = 1 .. 16 reduced
// components (Kr = 16 is the experiment's; fewer fill a block of lanes in part), and the same
// caches one component at a time, the path of the components the lanes do not take.
// "peak_share" compares with one core's peak.
//
// Floating-point operations, counted from the lane form per component (k = min(m, n)):
// per step of the filter the prediction (A Lf, P, the QR of [ (A Lf)' ; Lq' ]), the update
// (B = Rc L, the QR of the (n + k)-square update array, N^-1 Qc'W, K = G Y); per step back the
// joint update (three n-square products, the QR of the 3n x 2n array, the 2n-square solve,
// Vs and the lag-one covariance), the backward filter's step (Z A, two QRs, a solve), the
// gain (a QR and a solve) and the sensitivities (E, the rounding chain); per step LF and LtGt.
// A Householder QR of r rows whose first c of w columns are triangularised costs
// sum_j 2 (r - j) + 4 (r - j)(w - j - 1); a triangular solve of r rows with c columns r^2 c.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <vector>

#include "dytex/Estats.h"
#include "dytex/hem/HemWorkspace.h"
#include "dytex/hem/ReducedCacheComponent.h"
#include "dytex/hem/ReducedCacheLanes.h"
#include "hemComponents.h"
#include "peak.h"
#include "threads.h"

namespace {

constexpr int kN = 10, kM = 25, kTau = 20;

double householderFlops(double r, double w, int c) {
    double f = 0;
    for (int j = 0; j < c; ++j) f += 2 * (r - j) + 4 * (r - j) * (w - j - 1);
    return f;
}

double reducedCacheFlops(double n, double m, double tau) {
    const double k = std::min(n, m), n3 = n * n * n;
    const int ni = static_cast<int>(n), ki = static_cast<int>(k);
    const double filter = 4 * n3 + householderFlops(2 * n, n, ni) + 2 * n * n * k +
                          householderFlops(n + k, n + k, ni + ki) + k * k * m + 2 * n * k * m;
    const double back = 6 * n3 + householderFlops(3 * n, 2 * n, 2 * ni) + 8 * n3 + 8 * n3 + 2 * n3 +
                        householderFlops(2 * n, n, ni) + n3 + householderFlops(n + k, n, ni) +
                        householderFlops(2 * n, 2 * n, ni) + n3 + 8 * n3;
    const double sensitivities = 2 * n * m * n + 2 * n3 + 2 * n * n * m;
    return tau * (filter + sensitivities) + (tau - 1) * back;
}

// Kr reduced components of one family, the first of them as the base mixture, and the
// statistics' workspace, on one thread.
struct Setup {
    std::vector<Dytex> reduced, base;
    dytex_detail::HemWorkspace workspace;
    bench::OneThread one;

    explicit Setup(int Kr) {
        cv::RNG rng(77);
        cv::Mat family(kM, kN, CV_64F);
        rng.fill(family, cv::RNG::NORMAL, 0, 1);
        for (int j = 0; j < Kr; ++j) reduced.push_back(bench::randomHemComponent(rng, family));
        base.push_back(reduced[0]);
    }
};

void setCounters(benchmark::State& state, int Kr) {
    bench::setRateCounters(state, Kr * reducedCacheFlops(kN, kM, kTau));
    double load = 0.0;
    if (getloadavg(&load, 1) == 1) state.counters["load_avg"] = load;
}

void BM_ReducedCaches(benchmark::State& state) {
    const int Kr = static_cast<int>(state.range(0));
    Setup setup(Kr);
    for (auto _ : state) {
        Estats es(setup.base, setup.reduced, kTau, true, setup.workspace);
        benchmark::DoNotOptimize(es.dtjsa_Phij_init.data);
    }
    setCounters(state, Kr);
}
BENCHMARK(BM_ReducedCaches)->ArgName("Kr")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

// The caches of every component again, one at a time, into the cubes of a statistics object.
void BM_ReducedCachesOneAtATime(benchmark::State& state) {
    const int Kr = static_cast<int>(state.range(0));
    Setup setup(Kr);
    Estats es(setup.base, setup.reduced, kTau, true, setup.workspace);
    dytex_detail::CubeStash stash;
    for (auto _ : state) {
        for (int j = 0; j < Kr; ++j) dytex_detail::cacheReducedComponent(es.cacheCubes(), j, stash);
        benchmark::DoNotOptimize(es.dtjsa_Phij_init.data);
    }
    setCounters(state, Kr);
}
BENCHMARK(BM_ReducedCachesOneAtATime)->ArgName("Kr")->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
