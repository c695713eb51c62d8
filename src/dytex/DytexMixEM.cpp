#include "dytex/DytexMix.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include "dytex/fit/BlankRefill.h"
#include "dytex/fit/EMBlockPass.h"
#include "dytex/fit/IterationLog.h"
#include "dytex/fit/MixtureSnapshot.h"
#include "dytex/detail/Posteriors.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"

using dytex_detail::EMBlockPass;
using dytex_detail::IterationLog;
using dytex_detail::labelsFromPosteriors;
using dytex_detail::MixtureSnapshot;
using dytex_detail::refillBlankComponents;

namespace {

// Writes video i (frames x rows x columns, CV_64F) into slot i of the tau x m x N cube: element
// (t, p, i) is pixel p of frame t, pixels of a frame taken column by column. Consecutive
// videos fill neighbouring slots, so the few cache lines of each cube row being written stay
// in cache from one video to the next.
void putVideo(const cv::Mat& vid, int i, cv::Mat& cube) {
    const int tau = vid.size[0], H = vid.size[1], W = vid.size[2];
    for (int t = 0; t < tau; t++)
        for (int y = 0; y < H; y++) {
            const double* row = vid.ptr<double>(t, y);
            for (int x = 0; x < W; x++) cube.ptr<double>(t, x * H + y)[i] = row[x];
        }
}

// The sum of each column of Z (N x K): the rows added in order from the first, as
// cv::reduce adds them, so the sums have its bits; a row at a time, so that the K chains of
// additions advance together rather than one after the other.
std::vector<double> columnSums(const cv::Mat& Z) {
    const double* first = Z.ptr<double>(0);
    std::vector<double> sums(first, first + Z.cols);
    for (int i = 1; i < Z.rows; i++) {
        const double* z = Z.ptr<double>(i);
        for (int j = 0; j < Z.cols; j++) sums[j] += z[j];
    }
    return sums;
}

}  // namespace

cv::Mat DytexMix::packVideos(const std::vector<cv::Mat>& Yin) {
    // The videos are checked as runEM converts them: the errors are runEM's.
    const auto fail = [](const std::string& message) { DT_RAISE_FOR("runEM", message); };
    if (Yin.empty()) fail("runEM: no videos");
    const int N = static_cast<int>(Yin.size());
    int tau = 0, m = 0;
    for (int i = 0; i < N; i++) {
        const cv::Mat& vid = Yin[i];
        if (vid.dims != 3 || vid.type() != CV_64F)
            fail("runEM: video " + std::to_string(i) + " is not a three-dimensional CV_64F volume");
        if (i == 0) {
            tau = vid.size[0];
            m = vid.size[1] * vid.size[2];
            // The transition update divides by tau - 1.
            if (tau < 2) fail("runEM: videos need at least 2 frames, got " + std::to_string(tau));
        } else if (vid.size[0] != tau) {
            fail("Y has videos with different lengths!");
        }
        if (vid.size[1] * vid.size[2] != m)
            fail("runEM: video " + std::to_string(i) + " has a different frame size than video 0");
    }
    cv::Mat Ycube = MatVid::create(tau, m, N, CV_64F);
    for (int i = 0; i < N; i++) putVideo(Yin[i], i, Ycube);
    return Ycube;
}

void DytexMix::startEM(const EMOptions& emopt) {
    classes.clear();
    if (emopt.verbose != EMOptions::QUITE) progress() << "Converting images..." << std::endl;
}

void DytexMix::runEM(const std::vector<cv::Mat>& Yin, const EMOptions& emopt,
                     dytex_detail::IterationTrace* trace) {
    startEM(emopt);
    const cv::Mat Ycube = packVideos(Yin);
    runEM(CubeSequences(Ycube), emopt, trace, nullptr);
}

void DytexMix::runEM(const cv::Mat& Ycube, const EMOptions& emopt,
                     dytex_detail::IterationTrace* trace) {
    startEM(emopt);
    if (Ycube.dims != 3 || Ycube.type() != CV_64F || !Ycube.isContinuous() || Ycube.size[2] < 1)
        DT_RAISE("runEM: the training sequences are not a continuous tau x m x N CV_64F cube");
    runEM(CubeSequences(Ycube), emopt, trace, nullptr);
}

void DytexMix::runEM(const SequenceBlocks& Y, const EMOptions& emopt, dytex_detail::IterationTrace* trace) {
    startEM(emopt);
    runEM(Y, emopt, trace, nullptr);
}

void DytexMix::runEM(const SequenceBlocks& Y, const EMOptions& emopt, dytex_detail::IterationTrace* trace,
                     dytex_detail::EMRunMemory* memory) {
    const bool quiet = emopt.verbose == EMOptions::QUITE;
    const bool compact = emopt.verbose == EMOptions::COMPACT;
    const bool verbose = emopt.verbose == EMOptions::VERBOSE;

    // --- preparation (after startEM) ---
    if (Y.count() < 1) DT_RAISE("runEM: no training sequences");
    const int tau = Y.tau(), N = Y.count();
    // The transition update divides by tau - 1.
    if (tau < 2) DT_RAISE("runEM: videos need at least 2 frames, got " + std::to_string(tau));
    const double MINPROB = 1.0 / (2.0 * N);
    // The sums then include every sequence's temporal mean frame.
    const bool withMean = opt.Yopt == DytexOptions::NONZERO_YMEAN;

    if (dt.empty()) {
        if (!quiet) progress() << "Initializing First DT with Sub-optimal: " << std::endl;
        dt.push_back(initcluster_doretto(Y, opt));
        alpha.assign(1, 1.0);
    }

    const int K = static_cast<int>(dt.size());
    CV_Assert(static_cast<int>(alpha.size()) == K);
    // A blank component is skipped: it may be a placeholder that holds no model at all.
    for (int j = 0; j < K; j++) {
        if (dt[j].isempty) continue;
        dt[j].setRegularizer(emopt.regopt);
        dt[j].regularize(false);
    }

    std::vector<char> blank(K, 0);
    for (int j = 0; j < K; j++) blank[j] = dt[j].isempty ? 1 : 0;
    const IterationLog::Level level = quiet     ? IterationLog::Level::QUIET
                                      : compact ? IterationLog::Level::COMPACT
                                                : IterationLog::Level::VERBOSE;
    dytex_detail::EMRunMemory ownMemory;
    dytex_detail::EMRunMemory& mem = memory != nullptr ? *memory : ownMemory;
    IterationLog log(
        level, N, emopt.maxiter, emopt.termvalue,
        [](double L, int iter) {
            std::ostringstream msg;
            msg << "runEM: the data log-likelihood is not finite (" << L << ") at iteration " << iter;
            return msg.str();
        },
        &mem.labelings);
    const std::clock_t start = std::clock();

    EMBlockPass pass(Y, withMean, &mem);
    mem.shapeFor(N, K);
    cv::Mat& LL = mem.LL;
    cv::Mat& Z = mem.Z;
    // The mixture of the last iteration whose log-likelihood was finite goes back in place
    // when an iteration raises.
    MixtureSnapshot kept(*this);

    for (int k = 0;; k++) {
        if (verbose) {
            progress() << "***** iter " << k << " *****" << std::endl;
            progress() << "E-Step: Running Kalman filter: ";
        }

        // --- E-step: the covariance recursions of the components in parallel, then one pass
        // over the blocks of videos that filters and smooths every component, gives the
        // posteriors and sums what the M-step needs. The sums are left out when the run is
        // bound to stop after this E-step. ---
        pass.begin(K);
        runUnitsInOrder(K, [&](int j) {
            if (verbose) progress() << j << " ";
            // Components without a learned model (blank on entry, or a failed refill) are
            // never filtered; their posterior is zero either way.
            if (blank[j] || dt[j].isempty) return;
            pass.prepare(j, dt[j], opt);
        });
        const double Lk = pass.run(alpha, k < emopt.maxiter, LL, Z);
        if (verbose) progress() << std::endl;
        labelsFromPosteriors(Z, classes);
        // Progress and the stopping rule; the stop comes before the M-step.
        if (log.record(Lk, classes)) break;
        kept.take();

        // --- M-step ---
        const std::vector<double> Nhat = columnSums(Z);
        for (int j = 0; j < K; j++) alpha[j] = Nhat[j] / N;
        for (int j = 0; j < K; j++) {
            // A component that was not filtered has no statistics to be re-estimated from.
            if (alpha[j] <= MINPROB || !pass.prepared(j)) {
                blank[j] = 1;
                dt[j].isempty = true;
                if (!quiet) progress() << "blank";
            } else {
                pass.update(j, dt[j], Nhat[j], opt, emopt.regopt);
            }
        }
        if (verbose) progress() << std::endl;

        // Refill every collapsed component by splitting another one into its slot.
        refillBlankComponents(*this, blank, emopt.emptySplitOpt, quiet);

        if (verbose)
            progress() << "Elapsed Time: " << static_cast<long long>(std::clock() - start)
                      << std::endl;
    }
    kept.release();
    if (trace) *trace = log.trace();

    if (!quiet) {
        progress() << "alpha= ";
        for (double a : alpha) progress() << a << "  ";
        progress() << std::endl;
    }
}
