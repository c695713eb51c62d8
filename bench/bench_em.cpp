// One EM iteration of a mixture of dynamic textures over patch sequences: the E-step (the
// filter-smoother of every component over all sequences, and the posteriors) and the M-step
// (the closed-form update of every component), as runEM does them.
//
// Counters: "FLOPS" and "peak_share" (its share of one core's FMA peak) for the work counted
// below; "s_per_seq_frame_comp", seconds per sequence, frame and component.
//
// Floating-point operations per component, time step and sequence (m pixels, n states; a
// multiply-add counts 2), as the kernels do them:
//   filter:   e = y - C x, z = U'W e (whitened projection, k = n)          2 x 2mn
//             G z, A x                                                     2 x 2n^2
//             e'e/r, weighted z'z, x + G z                                 2m + 3n
//   smoother: J (x_{t+1|T} - x_{t+1|t}) and the sum                        2n^2 + 2n
//   M-step:   Ytilde Z X' (Gamma)                                          2mn
//             X Z [X_{t-1}; X_t]' (H_t, G_t), X z                          4n^2 + 2n
//             Ytilde = Y - ybar, z ||ytilde||^2, X Z                       3m + n
// i.e. 6mn + 10n^2 + 5m + 8n; the posteriors and the n x n closed forms are not counted.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "dytex/DytexMix.h"
#include "dytex/fit/EMBlockPass.h"
#include "peak.h"
#include "threads.h"
#include "workCounts.h"
#include "utils/parallelUnits.h"
#include "video/MatVid.h"

using dytex_detail::EMBlockPass;

namespace {

const int kK = 4, kN = 20000, kTau = 20, kM = 49, kStates = 10;

// A tau x m x N cube of sequences drawn from K random stable systems (sequence i from system
// i mod K), and a mixture learned by least squares from a few sequences of each.
struct EMData {
    cv::Mat Ycube;
    DytexMix mix;

    EMData()
        : mix(DytexOptions(kStates, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                           DytexOptions::NONZERO_YMEAN)) {
        cv::RNG rng(12345);
        Ycube = MatVid::create(kTau, kM, kN, CV_64F);
        const int per = kN / kK;
        for (int j = 0; j < kK; j++) {
            cv::Mat G(kStates, kStates, CV_64F), H(kM, kStates, CV_64F), mean(kM, 1, CV_64F);
            rng.fill(G, cv::RNG::NORMAL, 0, 1);
            rng.fill(H, cv::RNG::NORMAL, 0, 1);
            rng.fill(mean, cv::RNG::UNIFORM, -1, 1);
            cv::SVD sg(G);
            const cv::Mat A = 0.9 * sg.u * sg.vt;
            cv::Mat X(kStates, per, CV_64F), noise(kStates, per, CV_64F), obs(kM, per, CV_64F);
            rng.fill(X, cv::RNG::NORMAL, 0, 1);
            for (int t = 0; t < kTau; t++) {
                if (t > 0) {
                    rng.fill(noise, cv::RNG::NORMAL, 0, 0.3);
                    X = A * X + noise;
                }
                rng.fill(obs, cv::RNG::NORMAL, 0, 0.1);
                obs += H * X + cv::repeat(mean, 1, per);
                obs.copyTo(MatVid::frame(Ycube, t).colRange(j * per, (j + 1) * per));
            }
            std::vector<int> few;
            for (int i = 0; i < 40; i++) few.push_back(j * per + i);
            Dytex d = DytexMix::initcluster_doretto(DytexMix::extractY(Ycube, few), mix.opt);
            d.setRegularizer(DytexRegOptions(CovMatrix::COV_REG_MIN, 1e-3, 1e-3, 1e-3));
            d.regularize(false);
            mix.dt.push_back(d);
            mix.alpha.push_back(1.0 / kK);
        }
    }
};

// One iteration as runEM makes it: the components' covariance recursions in parallel, one
// pass over the blocks of sequences that filters, smooths and sums every component, then the
// closed-form updates.
void BM_EMIteration(benchmark::State& state) {
    const bench::ThreadCount threads(state);
    static EMData data;  // built once: drawing the data is not what is measured
    const DytexRegOptions reg(CovMatrix::COV_REG_MIN, 1e-3, 1e-3, 1e-3);
    cv::Mat LL, Z;
    // runEM keeps its pass, and the buffers of the sums, from one iteration to the next.
    const CubeSequences sequences(data.Ycube);
    EMBlockPass pass(sequences, true);

    for (auto _ : state) {
        std::vector<Dytex> dt = data.mix.dt;  // every iteration starts from the same components
        pass.begin(kK);
        runUnitsInOrder(kK, [&](int j) { pass.prepare(j, dt[j], data.mix.opt); });
        benchmark::DoNotOptimize(pass.run(data.mix.alpha, true, LL, Z));
        cv::Mat Nhat;
        cv::reduce(Z, Nhat, 0, cv::REDUCE_SUM);
        for (int j = 0; j < kK; j++) pass.update(j, dt[j], Nhat.at<double>(0, j), data.mix.opt, reg);
        benchmark::DoNotOptimize(dt[0].C.data);
    }
    const double units = static_cast<double>(kN) * kTau * kK;
    bench::setRateCounters(state, bench::emIterationFlops(kN, kTau, kK, kM, kStates));
    state.counters["s_per_seq_frame_comp"] = benchmark::Counter(
        units, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

// The CPU column is the time of all threads.
BENCHMARK(BM_EMIteration)
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench::threadCounts)
    ->MeasureProcessCPUTime();
