// The lane products of the HEM statistics and one pair call, at the programs' shapes, on one
// thread; "peak_share" compares each with one core's peak (BM_PeakFma).
//
// BM_LaneProduct: one 10 x 10 x 10 product in each of the 8 lanes, d = a b, with a in lanes
// or one matrix shared by the lanes (the reduced component's constants), operands in cache:
// 2 n^3 operations per lane.
//
// BM_HemPairCall: the pairs of one block of 8 base components with 16 reduced components
// (n = 10, m = 25, tau = 20), as the statistics pass runs them: per pair its constants, the
// predictor moments with the Ell terms, and the smoother moments. Operations counted from the
// implementation in units of an n x n x n product per lane and step (element-wise work,
// traces and matrix-vector products not counted): the predictor moments 10, the Ell terms 3,
// the smoother moments 14, the gains times U2'C1 2; plus three m x n x n products per pair.
// The block's own base moments (2 units per step, once for the 16 pairs) are in the time but
// not in the count. Time per iteration is that of the 16 pairs.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <vector>

#include "dytex/Estats.h"
#include "dytex/hem/EstatsBlock.h"
#include "dytex/hem/HemWorkspace.h"
#include "dytex/hem/Lanes.h"
#include "dytex/hem/ReducedConstants.h"
#include "hemComponents.h"
#include "peak.h"

namespace {

using dytex_detail::kLanes;

constexpr int kN = 10, kM = 25, kTau = 20, kPairs = 16;

void BM_LaneProduct(benchmark::State& state) {
    const bool shared = state.range(0) == 1;
    cv::RNG rng(7);
    std::vector<double> a(kN * kN * kLanes), b(kN * kN * kLanes), d(kN * kN * kLanes);
    for (std::vector<double>* v : {&a, &b}) for (double& x : *v) x = rng.uniform(-1.0, 1.0);
    const dytex_detail::Lanes A = dytex_detail::lanes(a.data(), kN, kN),
                              B = dytex_detail::lanes(b.data(), kN, kN),
                              D = dytex_detail::lanes(d.data(), kN, kN);
    const dytex_detail::Shared As{a.data(), kN, kN, kN, 1};
    for (auto _ : state) {
        if (shared)
            dytex_detail::multiply(D, As, B);
        else
            dytex_detail::multiply(D, A, B);
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    bench::setRateCounters(state, 2.0 * kN * kN * kN * kLanes);
}
BENCHMARK(BM_LaneProduct)->ArgName("shared")->Arg(0)->Arg(1);

void BM_HemPairCall(benchmark::State& state) {
    cv::RNG rng(2024);
    std::vector<Dytex> base = bench::randomHemComponents(rng, kLanes, kN, kM);
    std::vector<Dytex> reduced = bench::randomHemComponents(rng, kPairs, kN, kM);
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    {
        dytex_detail::HemWorkspace workspace;
        Estats es(base, reduced, kTau, true, workspace);
        const dytex_detail::ReducedConstants rc(es.caches(), workspace);
        dytex_detail::Buffer buffer(dytex_detail::EstatsBlock::bufferDoubles(rc));
        // Kept across the iterations, as in the passes of a reduction.
        dytex_detail::BaseMoments kept;
        for (auto _ : state) {
            dytex_detail::EstatsBlock block(rc, buffer.data(), kept);
            block.run(0, kLanes);
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    cv::setNumThreads(threads);
    const double unit = 2.0 * kN * kN * kN;
    const double pair = kLanes * (unit * kTau * (10 + 3 + 14 + 2) + 3 * 2.0 * kM * kN * kN);
    bench::setRateCounters(state, kPairs * pair);
    state.counters["seconds_per_pair"] =
        benchmark::Counter(kPairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HemPairCall)->Unit(benchmark::kMicrosecond);

}  // namespace
