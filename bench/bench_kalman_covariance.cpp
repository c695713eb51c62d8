// The covariance step of the Kalman filters on its own (detail/KalmanCore): tau steps of one
// model, as EM's smoother, HEM's reduced filters and the cached scoring run them once per
// model and iteration, at the shapes of the programs (n states, m pixels of a patch frame,
// tau frames):
//   kestrel  n = 10, m = 25 (5 x 5), tau = 75;
//   heron    n = 10, m = 49 (7 x 7), tau = 20, also the scoring cube's shape;
//   plover   n = 2,  m = 25 (5 x 5), tau = 5 (its defaults).
// R = r I, diagonal S0, full Q. The time is per step ("s_per_step"); the flops counted are
// those of the square-root step, with k = min(m, n) (a multiply-add counts 2):
//   prediction  A Lf 2n^3, QR of the 2n x n array (4 - 2/3) n^3, P = L L' 2n^3;
//   update      Rc L 2k n^2, QR of the (k + n) square array (4/3) (k + n)^3, Lf Lf' 2n^3.
// BM_KalmanBackwardStep: the smoother's backward step (detail/KalmanBackward) over the
// factors of that forward pass, with the matrices of the means (EM's smoother) or with the
// gains J_t (HEM's reduced caches); time per step.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <vector>

#include "dytex/Dytex.h"
#include "dytex/detail/KalmanBackward.h"
#include "dytex/detail/KalmanCore.h"
#include "dytex/detail/RowMajor.h"
#include "peak.h"
#include "threads.h"

namespace {

Dytex covarianceModel(int n, int m) {
    cv::RNG rng(3);
    Dytex dt(DytexOptions(n, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                          DytexOptions::NONZERO_YMEAN));
    cv::Mat A(n, n, CV_64F), B(n, n, CV_64F);
    rng.fill(A, cv::RNG::NORMAL, 0, 1);
    const cv::Mat w = cv::SVD(A, cv::SVD::NO_UV).w;
    A *= 0.9 / w.at<double>(0);
    A.copyTo(dt.A);
    rng.fill(dt.C, cv::RNG::NORMAL, 0, 1);
    rng.fill(B, cv::RNG::NORMAL, 0, 1);
    dt.Q.mtx = B * B.t() / n + 0.1 * cv::Mat::eye(n, n, CV_64F);
    dt.R.mtx.setTo(0.5);
    rng.fill(dt.S0.mtx, cv::RNG::UNIFORM, 0.2, 1.2);
    return dt;
}

// Flops of one step, as counted in the header.
double stepFlops(int n, int m) {
    const double N = n, k = std::min(m, n);
    return 2 * N * N * N + (4.0 - 2.0 / 3.0) * N * N * N + 2 * N * N * N + 2 * k * N * N +
           (4.0 / 3.0) * (k + N) * (k + N) * (k + N) + 2 * N * N * N;
}

void BM_KalmanCovarianceStep(benchmark::State& state) {
    const bench::OneThread one;
    const int n = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
    const int tau = static_cast<int>(state.range(2));
    const Dytex dt = covarianceModel(n, m);
    dytex_detail::KalmanCore core(dt);
    double sink = 0;
    for (auto _ : state) {
        for (int t = 0; t < tau; t++) {
            core.step(t);
            sink += core.lnDetInnovation();
        }
        benchmark::DoNotOptimize(sink);
    }
    bench::setRateCounters(state, tau * stepFlops(n, m));
    state.counters["s_per_step"] = benchmark::Counter(
        tau, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_KalmanCovarianceStep)
    ->ArgNames({"n", "m", "tau"})
    ->Args({10, 25, 75})   // kestrel
    ->Args({10, 49, 20})   // heron, the scoring cube
    ->Args({2, 25, 5})     // plover
    ->Unit(benchmark::kMicrosecond);

// range(3): 1 with the matrices of the means (EM), 0 with the gains (HEM's caches).
void BM_KalmanBackwardStep(benchmark::State& state) {
    using dytex_detail::RowMatrix;
    const bench::OneThread one;
    const int n = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
    const int tau = static_cast<int>(state.range(2));
    const bool withMeans = state.range(3) == 1;
    const Dytex dt = covarianceModel(n, m);
    dytex_detail::KalmanCore core(dt);
    std::vector<RowMatrix> B(tau), Vs(tau, RowMatrix(n, n)), X(tau, RowMatrix(n, n));
    for (int t = 0; t < tau; t++) {
        core.step(t);
        B[t] = core.filteredFactor();
    }
    Vs[tau - 1] = core.filtered();
    RowMatrix J(n, n);
    const dytex_detail::ConstMatrixMap A = dytex_detail::eigenView(dt.A);
    for (auto _ : state) {
        dytex_detail::KalmanBackward backward(A, core.stateNoiseFactor(), core.observationFactor(), withMeans);
        for (int t = tau - 2; t >= 0; t--) backward.step(B[t], Vs[t + 1], J, Vs[t], X[t + 1], t == 0);
        benchmark::DoNotOptimize(Vs[0].data());
    }
    state.counters["s_per_step"] = benchmark::Counter(
        tau - 1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_KalmanBackwardStep)
    ->ArgNames({"n", "m", "tau", "means"})
    ->Args({10, 25, 75, 1})  // kestrel's EM
    ->Args({10, 25, 20, 0})  // the reduced caches
    ->Args({2, 25, 5, 1})    // plover
    ->Unit(benchmark::kMicrosecond);

}  // namespace
