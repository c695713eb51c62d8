// Reduction of a mixture by hierarchical EM at the size of the codebook experiment:
// Kb = 184 base components to Kr = 16, n = 10, m = 25, virtual sequences of tau = 20 frames,
// N = 1000 virtual samples.
//
// BM_HemIteration: the work of one HEM iteration (statistics object with its filter caches,
// expected log-likelihoods, aggregate statistics; the M-step itself is a few n x n and m x n
// products per reduced component). BM_ReduceWithSplitting: one complete reduction with the
// schedule 1, 2, 4, 8, 16 and the experiment's termination threshold 1e-4.
// The "FLOPS" counter is comparable with BM_GemmReference's.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dytex/DytexMix.h"
#include "dytex/Estats.h"

namespace {

constexpr int kKb = 184, kKr = 16, kN = 10, kM = 25, kTau = 20;

// A stable random dynamic texture with R = r I, diagonal S0 and a mean; base components
// come in 16 families around common observation matrices, as pooled codebooks do.
Dytex randomComponent(cv::RNG& rng, const cv::Mat& Cfamily) {
    Dytex dt(DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                          DytexOptions::NONZERO_YMEAN));
    cv::Mat A(kN, kN, CV_64F);
    rng.fill(A, cv::RNG::NORMAL, 0, 1);
    cv::Mat w;
    cv::SVD::compute(A, w);
    dt.A = A * (0.9 / w.at<double>(0));
    cv::Mat noise(kM, kN, CV_64F);
    rng.fill(noise, cv::RNG::NORMAL, 0, 0.1);
    dt.C = Cfamily + noise;
    cv::Mat B(kN, kN, CV_64F);
    rng.fill(B, cv::RNG::NORMAL, 0, 1);
    dt.Q.mtx = B * B.t() / kN + 0.1 * cv::Mat::eye(kN, kN, CV_64F);
    dt.R.mtx.at<double>(0, 0) = rng.uniform(0.1, 0.5);
    for (int k = 0; k < kN; ++k) dt.S0.mtx.at<double>(k) = rng.uniform(0.5, 2.0);
    rng.fill(dt.mu0, cv::RNG::NORMAL, 0, 1);
    rng.fill(dt.Ymean, cv::RNG::NORMAL, 0, 1);
    return dt;
}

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
        mix.dt.push_back(randomComponent(rng, families[i % 16]));
        mix.alpha.push_back(1.0 / kKb);
    }
    return mix;
}

void setCvs(Dytex& dt) {
    cv::SVD svd(dt.C, 0);
    dt.Cvs = svd.vt.t();
    for (int c = 0; c < dt.Cvs.cols; ++c) dt.Cvs.col(c) *= svd.w.at<double>(c);
    dt.isCvs = true;
}

// Floating-point operations, counted from the implementation with Kr reduced components:
// per base component and step the base filter (about 21 n x n products) and, per reduced
// component, the predictor moments (16 products), run by computeEll and kept for
// computeAggregateStats at these sizes; per pair and step the Ell terms (3 products) and the
// smoother moments (15 products); one m x n x n product per pair for the cross moments.
// A product of two n x n matrices costs 2 n^3.
double ellFlops(int Kr) {
    const double prod = 2.0 * kN * kN * kN;
    return kKb * kTau * (21.0 + 16.0 * Kr + 3.0 * Kr) * prod;
}
double aggregateFlops(int Kr) {
    const double prod = 2.0 * kN * kN * kN;
    return kKb * kTau * 15.0 * Kr * prod + kKb * Kr * 2.0 * kM * kN * kN;
}

// Keeps the progress lines of the reduction out of the benchmark's report.
struct QuietCout {
    std::ostringstream sink;
    std::streambuf* saved;
    QuietCout() : saved(std::cout.rdbuf(sink.rdbuf())) {}
    ~QuietCout() { std::cout.rdbuf(saved); }
};

void BM_HemIteration(benchmark::State& state) {
    DytexMix base = baseMixture();
    std::vector<Dytex> reduced(base.dt.begin(), base.dt.begin() + kKr);
    for (Dytex& d : reduced) setCvs(d);
    const cv::Mat W(kKb, kKr, CV_64F, cv::Scalar(1.0 / kKb));
    for (auto _ : state) {
        Estats es(base.dt, reduced, kTau, true);
        es.computeEll();
        es.computeAggregateStats(W);
        benchmark::DoNotOptimize(es.Lambdaj.data());
    }
    state.counters["FLOPS"] =
        benchmark::Counter(ellFlops(kKr) + aggregateFlops(kKr),
                           benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HemIteration)->Unit(benchmark::kSecond);

void BM_ReduceWithSplitting(benchmark::State& state) {
    DytexMix base = baseMixture();
    HEMOptions hopt(kKr,
                    DytexRegOptions(CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_MIN, 0.01,
                                    CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_ADD, 0.999),
                    1e-4, DytexOptions::NONZERO_YMEAN, HEMOptions::COMPACT);
    hopt.splitOpt.sched = {1, 2, 4, 8, 16};
    double flops = 0.0;
    int esteps = 0;
    for (auto _ : state) {
        QuietCout quiet;
        DytexMix reduced = base.reduceWithSplitting(hopt);
        benchmark::DoNotOptimize(reduced.alpha.data());
        // Every progress line is one E-step with the reduced size of its pass (the number of
        // the last "*** EM: K=" banner); all E-steps but the last of a run have an M-step.
        std::istringstream lines(quiet.sink.str());
        std::string line;
        int Kr = 1;
        bool runOpen = false;
        while (std::getline(lines, line)) {
            if (line.rfind("*** EM: K=", 0) == 0) Kr = std::stoi(line.substr(10));
            if (line.rfind("Preprocessing ", 0) == 0) runOpen = false;
            if (line.rfind("iter= ", 0) == 0) {
                if (runOpen) flops += aggregateFlops(Kr);
                flops += ellFlops(Kr);
                runOpen = true;
                ++esteps;
            }
        }
    }
    state.counters["FLOPS"] = benchmark::Counter(flops, benchmark::Counter::kIsRate);
    state.counters["EStepsPerRun"] = benchmark::Counter(esteps, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReduceWithSplitting)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
