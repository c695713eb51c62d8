#include "dytex/fit/EMFitter.h"

#include <ctime>
#include <sstream>
#include <string>

#include "dytex/DytexMix.h"
#include "dytex/detail/Posteriors.h"
#include "dytex/fit/BlankRefill.h"
#include "dytex/fit/EMBlockPass.h"
#include "dytex/fit/IterationLog.h"
#include "dytex/fit/MixtureSnapshot.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace dytex_detail {

namespace {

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

EMFitter::EMFitter(DytexMix& mix, int components) : mix_(mix) { memory_.components = components; }

void EMFitter::begin(DytexMix& mix, const EMOptions& emopt) {
    mix.classes.clear();
    if (emopt.verbose != EMOptions::QUITE) progress() << "Converting images..." << std::endl;
}

void EMFitter::prepare(const SequenceBlocks& Y) {
    if (Y.count() < 1) DT_RAISE_FOR("runEM", "runEM: no training sequences");
    // The transition update divides by tau - 1.
    if (Y.tau() < 2) DT_RAISE_FOR("runEM", "runEM: videos need at least 2 frames, got " + std::to_string(Y.tau()));

    if (mix_.dt.empty()) {
        if (!quiet_) progress() << "Initializing First DT with Sub-optimal: " << std::endl;
        mix_.dt.push_back(DytexMix::initcluster_doretto(Y, mix_.opt));
        mix_.alpha.assign(1, 1.0);
    }
    const int K = static_cast<int>(mix_.dt.size());
    CV_Assert(static_cast<int>(mix_.alpha.size()) == K);
    // A blank component is skipped: it may be a placeholder that holds no model at all.
    blank_.assign(K, 0);
    for (int j = 0; j < K; j++) {
        Dytex& d = mix_.dt[j];
        blank_[j] = d.isempty ? 1 : 0;
        if (d.isempty) continue;
        d.setRegularizer(emopt_->regopt);
        d.regularize(false);
    }
}

void EMFitter::run(const SequenceBlocks& Y, const EMOptions& emopt, FitTrace* trace) {
    emopt_ = &emopt;
    quiet_ = emopt.verbose == EMOptions::QUITE;
    verbose_ = emopt.verbose == EMOptions::VERBOSE;
    prepare(Y);
    const int N = Y.count(), K = static_cast<int>(mix_.dt.size());

    const IterationLog::Level level = quiet_                                  ? IterationLog::Level::QUIET
                                      : emopt.verbose == EMOptions::COMPACT ? IterationLog::Level::COMPACT
                                                                              : IterationLog::Level::VERBOSE;
    IterationLog log(
        level, N, emopt.maxiter, emopt.termvalue,
        [](double L, int iter) {
            std::ostringstream msg;
            msg << "runEM: the data log-likelihood is not finite (" << L << ") at iteration " << iter;
            return msg.str();
        },
        &memory_.labelings);
    const std::clock_t start = std::clock();

    // The sums then include every sequence's temporal mean frame.
    EMBlockPass pass(Y, mix_.opt.Yopt == DytexOptions::NONZERO_YMEAN, &memory_);
    memory_.shapeFor(N, K);
    // The mixture of the last iteration whose log-likelihood was finite goes back in place
    // when an iteration raises.
    MixtureSnapshot kept(mix_);
    for (int k = 0;; k++) {
        // Progress and the stopping rule; the stop comes before the M-step.
        if (log.record(eStep(pass, k, K), mix_.classes)) break;
        kept.take();
        mStep(pass, N);
        if (verbose_)
            progress() << "Elapsed Time: " << static_cast<long long>(std::clock() - start) << std::endl;
    }
    kept.release();
    if (trace) *trace = log.trace();

    if (!quiet_) {
        progress() << "alpha= ";
        for (double a : mix_.alpha) progress() << a << "  ";
        progress() << std::endl;
    }
}

double EMFitter::eStep(EMBlockPass& pass, int k, int K) {
    if (verbose_) {
        progress() << "***** iter " << k << " *****" << std::endl;
        progress() << "E-Step: Running Kalman filter: ";
    }
    // The covariance recursions of the components in parallel, then one pass over the blocks
    // of videos that filters and smooths every component, gives the posteriors and sums what
    // the M-step needs. The sums are left out when the run is bound to stop after this E-step.
    pass.begin(K);
    runUnitsInOrder(K, [&](int j) {
        if (verbose_) progress() << j << " ";
        // Components without a learned model (blank on entry, or a failed refill) are
        // never filtered; their posterior is zero either way.
        if (blank_[j] || mix_.dt[j].isempty) return;
        pass.prepare(j, mix_.dt[j], mix_.opt);
    });
    const double L = pass.run(mix_.alpha, k < emopt_->maxiter, memory_.LL, memory_.Z);
    if (verbose_) progress() << std::endl;
    labelsFromPosteriors(memory_.Z, mix_.classes);
    return L;
}

void EMFitter::mStep(EMBlockPass& pass, int N) {
    const int K = static_cast<int>(mix_.dt.size());
    const double MINPROB = 1.0 / (2.0 * N);
    const std::vector<double> Nhat = columnSums(memory_.Z);
    for (int j = 0; j < K; j++) mix_.alpha[j] = Nhat[j] / N;
    for (int j = 0; j < K; j++) {
        // A component that was not filtered has no statistics to be re-estimated from.
        if (mix_.alpha[j] <= MINPROB || !pass.prepared(j)) {
            blank_[j] = 1;
            mix_.dt[j].isempty = true;
            if (!quiet_) progress() << "blank";
        } else {
            pass.update(j, mix_.dt[j], Nhat[j], mix_.opt, emopt_->regopt);
        }
    }
    if (verbose_) progress() << std::endl;

    // Refill every collapsed component by splitting another one into its slot.
    refillBlankComponents(mix_, blank_, emopt_->emptySplitOpt, quiet_);
}

}  // namespace dytex_detail
