// Reduction of a mixture by hierarchical EM at the size of the codebook experiment:
// Kb = 184 base components to Kr = 16, n = 10, m = 25, virtual sequences of tau = 20 frames,
// N = 1000 virtual samples.
//
// BM_HemIteration: the statistics of one HEM iteration as runHEM makes them (the statistics
// object with its filter caches, then one pass that gives the expected log-likelihoods and the
// aggregates; the M-step itself is a few n x n and m x n products per reduced component), in
// a workspace kept across iterations, on 1 and 8 threads (wall time; "peak_share" compares
// with one core's peak). BM_ReduceWithSplitting: one complete reduction with the schedule
// 1, 2, 4, 8, 16 and the experiment's termination threshold 1e-4, on 1, 2, 4 and 8 threads
// (wall time); "peak_rss_MB" is the process's peak resident memory after it (run the
// one-thread reduction alone to see its own peak). "load_avg" is the machine's one-minute
// load average at the end: with other processes on the cores, the wall times of several
// threads say little without it.
//
// Floating-point operations, counted from the implementation in units of an n x n x n
// product (2 n^3 operations; an n x 2n x 2n product counts 4, an LU factorisation with its
// solve about 4/3); element-wise work, traces and matrix-vector products are not counted:
//   per base component and step, its own filter and moments:                      21
//   per pair and step, the predictor moments (Fb V23 + Gb V13, A1 V13, the four
//     products of V23' and V13', Gr V11 + Fr V13', Gr V13 + Fr V33, the two of
//     V33', and Gr = T C2'C1/r2):                                                 14
//   per pair and step, the Ell terms (X U2'C1, Z'Z, Y'Z):                          3
//   per pair and step, the smoother moments (LGCM A1, L Gr, J LGCM A1,
//     [LGCM LF] Sigma, the lag-one term, the step back [H J] Sigma [H J]'):        15
//   per reduced component and step, its filter and smoother caches and the
//     per-step constants derived from them:                                      33
// plus three m x n x n products per pair (U2'C1, U2 U2'C1 and N1'N1 of the Ell terms).
// The m x n products of a reduced component's gain count m/n each.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <sys/resource.h>

#include <cstdlib>
#include <vector>

#include "dytex/DytexMix.h"
#include "dytex/Estats.h"
#include "dytex/hem/HemWorkspace.h"
#include "hemComponents.h"
#include "peak.h"
#include "threads.h"
#include "workCounts.h"

namespace {

constexpr int kKb = 184, kKr = 16, kN = 10, kM = 25, kTau = 20;

// Base components come in 16 families around common observation matrices, as pooled
// codebooks do.
DytexMix baseMixture() {
    cv::RNG rng(2024);
    std::vector<cv::Mat> families(16);
    for (cv::Mat& C : families) {
        C.create(kM, kN, CV_64F);
        rng.fill(C, cv::RNG::NORMAL, 0, 1);
    }
    DytexMix mix(DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                              DytexOptions::NONZERO_YMEAN));
    for (int i = 0; i < kKb; ++i) {
        mix.dt.push_back(bench::randomHemComponent(rng, families[i % 16]));
        mix.alpha.push_back(1.0 / kKb);
    }
    return mix;
}

double iterationFlops(int Kr) { return bench::hemIterationFlops(kKb, Kr, kN, kM, kTau); }

// The one-minute load average of the machine.
void setLoadCounter(benchmark::State& state) {
    double load = 0.0;
    if (getloadavg(&load, 1) == 1) state.counters["load_avg"] = load;
}

void BM_HemIteration(benchmark::State& state) {
    DytexMix base = baseMixture();
    std::vector<Dytex> reduced(base.dt.begin(), base.dt.begin() + kKr);
    for (Dytex& d : reduced) bench::setCvs(d);
    dytex_detail::HemWorkspace workspace;
    const bench::ThreadCount threads(state);
    for (auto _ : state) {
        Estats es(base.dt, reduced, kTau, true, workspace);
        es.computeEllAndAggregateStats([](int, const cv::Mat&, cv::Mat& w) { w.setTo(1.0); });
        benchmark::DoNotOptimize(es.Lambdaj.data());
    }
    bench::setRateCounters(state, iterationFlops(kKr));
    setLoadCounter(state);
}
BENCHMARK(BM_HemIteration)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReduceWithSplitting(benchmark::State& state) {
    DytexMix base = baseMixture();
    HEMOptions hopt(kKr,
                    DytexRegOptions(CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_MIN, 0.01,
                                    CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_ADD, 0.999),
                    1e-4, DytexOptions::NONZERO_YMEAN, HEMOptions::COMPACT);
    hopt.splitOpt.sched = {1, 2, 4, 8, 16};
    const bench::ThreadCount threads(state);
    double flops = 0.0;
    int esteps = 0;
    for (auto _ : state) {
        bench::QuietCout quiet;
        DytexMix reduced = base.reduceWithSplitting(hopt);
        benchmark::DoNotOptimize(reduced.alpha.data());
        // Every progress line is one E-step, one pass of the statistics.
        bench::forEachEStep(quiet.sink.str(), [&](int Kr) {
            flops += iterationFlops(Kr);
            ++esteps;
        });
    }
    bench::setRateCounters(state, flops / state.iterations());
    state.counters["EStepsPerRun"] = benchmark::Counter(esteps, benchmark::Counter::kAvgIterations);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = usage.ru_maxrss / 1024.0;  // ru_maxrss is in KiB
    setLoadCounter(state);
}
BENCHMARK(BM_ReduceWithSplitting)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
