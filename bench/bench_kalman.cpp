// Kalman filters on the workload of patch scoring: N = 10,000 sequences of tau = 20 frames of
// m = 49 pixels (7 x 7 patches) under a model with n = 10 states and R = r I.
//
// Each benchmark reports the time per sequence-frame ("s_per_seq_frame"), its flop rate
// ("FLOPS") and that rate's share of one core's FMA peak ("peak_share"), counting the
// per-sequence work of the mean recursion as the whitened form does it (a multiply-add
// counts 2; e the innovation, z = U'W e its whitened projection, G the correction; k = n):
//   cached scoring:  e = y - C x 2mn, z 2mn, G z 2n^2, prediction A x 2n^2,
//                    e'R^-1 e 2m, the weighted z'z 2n, filtered mean x + G z n;
//   dytex_kalman:    the same, and the smoothed mean J (x_{t|T} - x_{t|t-1}) 2n^2 + 2n.
// Removing the mean (m per frame) and the covariance recursion, shared by all sequences,
// are not counted. The list benchmark reads every sequence from its own 3-D volume; the
// cube benchmark reads one tau x m x N cube.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "dytex/DytexMix.h"
#include "peak.h"
#include "threads.h"
#include "video/MatVid.h"

namespace {

const int kN = 10000, kTau = 20, kRows = 7, kCols = 7, kM = kRows * kCols, kStates = 10;

Dytex benchModel() {
    cv::RNG rng(1);
    Dytex dt(DytexOptions(kStates, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                          DytexOptions::NONZERO_YMEAN));
    cv::Mat A(kStates, kStates, CV_64F), B(kStates, kStates, CV_64F);
    rng.fill(A, cv::RNG::NORMAL, 0, 1);
    cv::Mat w = cv::SVD(A, cv::SVD::NO_UV).w;
    A *= 0.9 / w.at<double>(0);
    A.copyTo(dt.A);
    rng.fill(dt.C, cv::RNG::NORMAL, 0, 1);
    rng.fill(dt.mu0, cv::RNG::NORMAL, 0, 1);
    rng.fill(dt.Ymean, cv::RNG::NORMAL, 0, 1);
    rng.fill(B, cv::RNG::NORMAL, 0, 1);
    dt.Q.mtx = B * B.t() / kStates + 0.1 * cv::Mat::eye(kStates, kStates, CV_64F);
    dt.R.mtx.setTo(0.5);
    rng.fill(dt.S0.mtx, cv::RNG::UNIFORM, 0.2, 1.2);
    dt.vrows = kRows;
    dt.vcols = kCols;
    return dt;
}

// The sequences as 3-D patch volumes and as one tau x m x N cube.
struct Workload {
    Dytex dt = benchModel();
    std::vector<cv::Mat> patches;
    cv::Mat cube;
    Workload() {
        cv::RNG rng(2);
        cube = MatVid::create(kTau, kM, kN, CV_64F);
        rng.fill(cube, cv::RNG::NORMAL, 0, 1);
        for (int i = 0; i < kN; i++) {
            cv::Mat Y(kM, kTau, CV_64F);
            for (int t = 0; t < kTau; t++)
                for (int r = 0; r < kM; r++) Y.at<double>(r, t) = cube.at<double>(t, r, i);
            patches.push_back(MatVid::unvectorize(Y, kRows, kCols));
        }
    }
};

Workload& workload() {
    static Workload w;
    return w;
}

// Flops of one sequence-frame, as counted in the header.
double scoringFlops() {
    const double m = kM, n = kStates;
    return 4 * m * n + 4 * n * n + 2 * m + 3 * n;
}
double smoothingFlops() {
    const double n = kStates;
    return scoringFlops() + 2 * n * n + 2 * n;
}

void setCounters(benchmark::State& state, double flopsPerSeqFrame) {
    const double seqFrames = static_cast<double>(kN) * kTau;
    bench::setRateCounters(state, seqFrames * flopsPerSeqFrame);
    state.counters["s_per_seq_frame"] = benchmark::Counter(
        seqFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Cached scoring of the workload, read from the list of patch volumes or from the cube.
void BM_KalmanCachedScoring(benchmark::State& state, bool fromCube) {
    const bench::OneThread one;
    Workload& w = workload();
    DytexKalmanFilter kf(w.dt, kTau);
    cv::Mat lik;
    for (auto _ : state) {
        if (fromCube)
            kf.loglikeCube(w.cube, lik, false);
        else
            kf.loglike(w.patches, lik, false);
        benchmark::DoNotOptimize(lik.data);
    }
    setCounters(state, scoringFlops());
}
BENCHMARK_CAPTURE(BM_KalmanCachedScoring, list, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KalmanCachedScoring, cube, true)->Unit(benchmark::kMillisecond);

void BM_DytexKalman(benchmark::State& state) {
    const bench::OneThread one;
    Workload& w = workload();
    std::vector<cv::Mat> xt;
    cv::Mat Vt, Vt1, L;
    for (auto _ : state) {
        DytexKalmanFilter::dytex_kalman(w.cube, w.dt, "y", xt, Vt, Vt1, L);
        benchmark::DoNotOptimize(L.data);
    }
    setCounters(state, smoothingFlops());
}
BENCHMARK(BM_DytexKalman)->Unit(benchmark::kMillisecond);

// Scoring of the workload's cube by a mixture of four components (copies of the workload's
// texture), as a segmentation labels one window: the blocks of sequences in parallel, each
// under every component in turn.
void BM_MixtureScoring(benchmark::State& state) {
    const bench::ThreadCount threads(state);
    Workload& w = workload();
    const int K = 4;
    DytexMix mix(w.dt.dtopt);
    for (int j = 0; j < K; j++) {
        mix.dt.push_back(w.dt);
        mix.alpha.push_back(1.0 / K);
    }
    mix.setupKFB(kTau);
    cv::Mat LL;
    for (auto _ : state) {
        mix.getClasses(w.cube, LL);
        benchmark::DoNotOptimize(LL.data);
    }
    setCounters(state, K * scoringFlops());
}
// The CPU column is the time of all threads.
BENCHMARK(BM_MixtureScoring)
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench::threadCounts)
    ->MeasureProcessCPUTime();

}  // namespace
