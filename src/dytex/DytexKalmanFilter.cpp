// Cached Kalman filter of a dynamic texture: log-likelihoods and Mahalanobis sums of lists
// of equally long sequences.
#include "dytex/DytexKalmanFilter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "dytex/detail/BlockFilterStep.h"
#include "dytex/detail/RowMajor.h"
#include "dytex/detail/SequenceBlock.h"
#include "dytex/detail/KalmanCore.h"
#include "dytex/detail/KalmanMeanStep.h"
#include "dytex/detail/MeanStepShape.h"
#include "dytex/detail/ObservationBlocks.h"
#include "utils/parallelUnits.h"
#include "video/MatVid.h"
#include "video/SequenceBlocks.h"

using namespace dytex_detail;

namespace {

// Per-step caches of the covariance recursion for tau steps: the factors of the mean step,
// and the log-determinant terms (1 x tau).
struct StepCaches {
    MeanStepCaches step;
    cv::Mat detMt;
};

// Whether the scoring of dt keeps the m x m form: R not positive definite.
bool denseForm(const KalmanCore& core) { return !core.whitened(); }

// Step t of core into frame f of the caches; the term -0.5 ln det(C P C' + R) - 0.5 m ln(2 pi)
// when withDet.
void storeStep(const KalmanCore& core, bool withDet, StepCaches& c, int f) {
    c.step.store(core, f);
    const int m = core.pixels();
    c.detMt.at<double>(0, f) = withDet ? logDetTerm(core.lnDetInnovation(), m) : 0.0;
}

// The covariance recursion of dt with the scoring's mean transitions.
KalmanCore scoringCore(const Dytex& dt) {
    KalmanCore core(dt);
    core.carryMeanTransitions();
    return core;
}

void runCovarianceRecursion(const Dytex& dt, int tau, bool withDet, StepCaches& c) {
    KalmanCore core = scoringCore(dt);
    for (int t = 0; t < tau; t++) {
        core.step(t);
        storeStep(core, withDet, c, t);
    }
}

// Caches for tau steps, in the form the mean step reads: the m x m gains and inverses only
// where R is not positive definite.
StepCaches allocateCaches(const Dytex& dt, int tau) {
    StepCaches c;
    c.step = MeanStepCaches::allocate(scoringCore(dt), tau);
    c.detMt.create(1, tau, CV_64F);
    return c;
}

// The buffers of a block's state means and of the mean step that advances them.
struct BlockBuffers {
    using Shape = MeanStepShape;
    explicit BlockBuffers(const Shape& s)
        : step(s.m, s.k, s.maxCols, s.dense, s.n), xp(s.n, s.maxCols), xf(s.n, s.maxCols), q(s.maxCols) {}
    static Shape shapeFor(const Dytex& dt, bool dense, int maxCols) {
        return {dt.C.cols, dt.C.rows, std::min(dt.C.rows, dt.C.cols), maxCols, dense};
    }

    KalmanMeanStep step;
    RowMatrix xp, xf;
    std::vector<double> q;
};

// The constant side of a model's mean step.
struct StepWeights {
    explicit StepWeights(const Dytex& dt) : core(dt), dense(denseForm(core)), whitening(core) {}
    KalmanCore core;
    bool dense;
    WhiteningWeights whitening;
};

// The state means of a block of cols sequences and the mean step that advances them, in
// buffers held by the caller: the filter keeps no state of its own, so that it can be made
// again at every step.
class BlockFilter {
public:
    BlockFilter(const Dytex& dt, const StepWeights& weights, BlockBuffers& buffers, int cols)
        : dt_(dt),
          weights_(weights),
          step_(buffers.step),
          xp_(buffers.xp),
          xf_(buffers.xf),
          q_(buffers.q),
          cols_(cols) {}

    // Step t from the caches (BlockFilterStep): the frame of the block's sequences from obs,
    // the filtered means; q_ receives the squared Mahalanobis lengths.
    template <class Observations>
    void step(const StepCaches& c, int t, const Observations& obs, int j0, bool fetchAhead) {
        scoreMeans(dt_, t, step_, weights_.whitening, c.step, xf_.leftCols(cols_), xp_.leftCols(cols_),
                   xf_.leftCols(cols_), q_.data(), [&](MatrixRef E) { obs.gather(t, j0, E, fetchAhead); });
    }

    // lik += q (mahal) or lik += -0.5 q + detterm.
    void accumulate(double* lik, bool mahal, double detterm) const {
        addStepTerm(lik, q_.data(), cols_, mahal, detterm);
    }

private:
    const Dytex& dt_;
    const StepWeights& weights_;
    KalmanMeanStep& step_;
    RowMatrix &xp_, &xf_;
    std::vector<double>& q_;
    const int cols_;
};

// One model to score the sequences under: its per-step caches, and the sequences as it reads
// them (with its own mean removed).
template <class Observations>
struct ScoringJob {
    const Dytex* dt;
    const Observations* obs;
    StepCaches caches;
};

// The buffers of one block under each of several models.
struct ModelBuffers {
    using Shape = std::vector<BlockBuffers::Shape>;
    explicit ModelBuffers(const Shape& shapes) {
        filters.reserve(shapes.size());
        for (const BlockBuffers::Shape& s : shapes) filters.emplace_back(s);
    }
    std::vector<BlockBuffers> filters;
};

// Scores the same sequences under every model of jobs, model j into row j of lik (models x
// N): the blocks of sequences in parallel, each in its thread's buffers; a block advances
// under every model at each step, so that its frame is read from memory once. lik is written
// only after every sequence was scored.
template <class Observations>
void scoreWithCaches(const std::vector<ScoringJob<Observations>>& jobs, bool mahal,
                     cv::Mat& lik) {
    const int K = static_cast<int>(jobs.size());
    const int N = jobs.empty() ? 0 : jobs[0].obs->count();
    const int tau = jobs.empty() ? 0 : jobs[0].obs->tau();
    cv::Mat result(K, N, CV_64F, cv::Scalar(0));
    std::vector<std::unique_ptr<StepWeights>> weights;
    ModelBuffers::Shape shapes;
    for (const ScoringJob<Observations>& job : jobs) {
        CV_Assert(job.obs->count() == N && job.obs->tau() == tau);
        weights.push_back(std::make_unique<StepWeights>(*job.dt));
        shapes.push_back(
            BlockBuffers::shapeFor(*job.dt, weights.back()->dense, std::min(N, kSequenceBlock)));
    }
    forEachBlock(N, kSequenceBlock, [&](int j0, int j1) {
        ModelBuffers& buffers = threadScratch<ModelBuffers>(shapes);
        for (int t = 0; t < tau; t++) {
            for (int k = 0; k < K; k++) {
                const ScoringJob<Observations>& job = jobs[k];
                const StepCaches& c = job.caches;
                BlockFilter block(*job.dt, *weights[k], buffers.filters[k], j1 - j0);
                block.step(c, t, *job.obs, j0, k == 0);
                block.accumulate(result.ptr<double>(k) + j0, mahal, c.detMt.at<double>(0, t));
            }
        }
    });
    lik.create(K, N, CV_64F);
    result.copyTo(lik);
}

// The same for one model.
template <class Observations>
void scoreWithCaches(const Dytex& dt, const Observations& obs, const StepCaches& c, bool mahal,
                     cv::Mat& lik) {
    scoreWithCaches(std::vector<ScoringJob<Observations>>{{&dt, &obs, c}}, mahal, lik);
}

}  // namespace

namespace {

StepCaches cachesOf(const cv::Mat& Kt, const cv::Mat& invMt, const std::array<cv::Mat, 8>& w,
                    const cv::Mat& detMt) {
    return {{Kt, invMt, w[7], w[0], w[1], w[2], w[3], w[4], w[5], w[6]}, detMt};
}

}  // namespace

DytexKalmanFilter::DytexKalmanFilter(Dytex& dt, int tau) {
    const StepCaches c = allocateCaches(dt, tau);
    cache_Kt = c.step.Kt;
    cache_detMt = c.detMt;
    cache_invMt = c.step.invMt;
    cache_whitened = {c.step.Z, c.step.H, c.step.Gt, c.step.Nt, c.step.Pt, c.step.Tt, c.step.reach, c.step.Ft};
    cache_dt = &dt;
    loglike_internal(dt, nullptr, nullptr, tau, &cache_Kt, &cache_detMt, &cache_invMt,
                     &cache_whitened, false, KF_CACHE);
}

void DytexKalmanFilter::loglike(const std::vector<cv::Mat>& videos, cv::Mat& lik, bool mahal) {
    loglike_internal(*cache_dt, &videos, &lik, 0, &cache_Kt, &cache_detMt, &cache_invMt,
                     &cache_whitened, mahal, KF_COMPUTE_WITH_CACHE);
}

void DytexKalmanFilter::loglikeCube(const cv::Mat& Ycube, cv::Mat& lik, bool mahal) {
    std::vector<DytexKalmanFilter> self(1, *this);
    loglikeCubeAll(self, Ycube, lik, mahal);
}

void DytexKalmanFilter::checkCube(const cv::Mat& Ycube) const {
    checkSequenceCube(Ycube, "loglikeCubeAll");
    CV_Assert(Ycube.size[1] == cache_dt->C.rows);
    CV_Assert(Ycube.size[0] <= cachedLength());
}

void DytexKalmanFilter::loglikeAll(const std::vector<DytexKalmanFilter>& filters,
                                   const std::vector<cv::Mat>& videos, cv::Mat& lik, bool mahal) {
    // Every filter reads the videos with its own model's mean removed; the readers are made,
    // and the videos checked, filter by filter in order, so that the first failing filter
    // raises its error.
    std::vector<std::unique_ptr<VideoObservations>> obs;
    std::vector<ScoringJob<VideoObservations>> jobs;
    for (const DytexKalmanFilter& f : filters) {
        obs.push_back(std::make_unique<VideoObservations>(*f.cache_dt, videos, "loglike_internal"));
        CV_Assert(obs.back()->tau() <= f.cachedLength());
        jobs.push_back({f.cache_dt, obs.back().get(),
                        cachesOf(f.cache_Kt, f.cache_invMt, f.cache_whitened, f.cache_detMt)});
    }
    scoreWithCaches(jobs, mahal, lik);
}

void DytexKalmanFilter::loglikeCubeAll(const std::vector<DytexKalmanFilter>& filters,
                                       const cv::Mat& Ycube, cv::Mat& lik, bool mahal) {
    std::vector<std::unique_ptr<CubeObservations>> obs;
    std::vector<ScoringJob<CubeObservations>> jobs;
    for (const DytexKalmanFilter& f : filters) {
        f.checkCube(Ycube);
        obs.push_back(std::make_unique<CubeObservations>(Ycube, removedMean(*f.cache_dt)));
        jobs.push_back({f.cache_dt, obs.back().get(),
                        cachesOf(f.cache_Kt, f.cache_invMt, f.cache_whitened, f.cache_detMt)});
    }
    scoreWithCaches(jobs, mahal, lik);
}

double DytexKalmanFilter::loglike(const cv::Mat& video, bool mahal) {
    std::vector<cv::Mat> videos(1, video);
    cv::Mat lik(1, 1, CV_64F);
    loglike(videos, lik, mahal);
    return lik.at<double>(0, 0);
}

void DytexKalmanFilter::loglike(const Dytex& dt, const std::vector<cv::Mat>& videos, cv::Mat& lik,
                                bool mahal) {
    loglike_internal(dt, &videos, &lik, 0, nullptr, nullptr, nullptr, nullptr, mahal,
                     KF_COMPUTE_WITHOUT_CACHE);
}

double DytexKalmanFilter::loglike(const Dytex& dt, const cv::Mat& video, bool mahal) {
    std::vector<cv::Mat> videos(1, video);
    cv::Mat lik(1, 1, CV_64F);
    loglike(dt, videos, lik, mahal);
    return lik.at<double>(0, 0);
}

void DytexKalmanFilter::loglike_internal(const Dytex& dt, const std::vector<cv::Mat>* videos,
                                         cv::Mat* lik, int cache_tau, cv::Mat* cache_Kt,
                                         cv::Mat* cache_detMt, cv::Mat* cache_invMt,
                                         std::array<cv::Mat, 8>* cache_whitened, bool mahal,
                                         kf_mode kfmode) {
    if (kfmode == KF_CACHE) {
        StepCaches c = cachesOf(*cache_Kt, *cache_invMt, *cache_whitened, *cache_detMt);
        runCovarianceRecursion(dt, cache_tau, true, c);
        return;
    }
    const VideoObservations obs(dt, *videos, "loglike_internal");
    const int tau = obs.tau();
    if (kfmode == KF_COMPUTE_WITH_CACHE) {
        CV_Assert(tau <= (*cache_detMt).cols);
        scoreWithCaches(dt, obs, cachesOf(*cache_Kt, *cache_invMt, *cache_whitened, *cache_detMt),
                        mahal, *lik);
        return;
    }
    // Without a filter object the recursion writes caches of its own call, so that the
    // scoring is the cached one; the m x m matrices are formed only where R is not positive
    // definite.
    StepCaches own = allocateCaches(dt, tau);
    runCovarianceRecursion(dt, tau, !mahal, own);
    scoreWithCaches(dt, obs, own, mahal, *lik);
}

void DytexKalmanFilter::loglike_old(const Dytex& dt, const std::vector<cv::Mat>& videos,
                                    cv::Mat& lik, bool mahal) {
    // The covariance step interleaved with the mean step over all sequences. The sequences
    // still advance block by block as in the cached scoring, so that both give the same
    // numbers.
    const VideoObservations obs(dt, videos, "loglike_old");
    const int tau = obs.tau();
    const int N = obs.count();
    const int blocks = (N + kSequenceBlock - 1) / kSequenceBlock;
    cv::Mat result(1, N, CV_64F, cv::Scalar(0));
    KalmanCore cov = scoringCore(dt);
    StepCaches step = allocateCaches(dt, tau);
    const StepWeights weights(dt);
    std::vector<BlockBuffers> buffers;
    std::vector<BlockFilter> means;
    buffers.reserve(blocks);
    means.reserve(blocks);
    for (int b = 0; b < blocks; b++) {
        buffers.emplace_back(BlockBuffers::shapeFor(dt, weights.dense, std::min(N, kSequenceBlock)));
        means.emplace_back(dt, weights, buffers[b], std::min(kSequenceBlock, N - b * kSequenceBlock));
    }
    for (int t = 0; t < tau; t++) {
        cov.step(t);
        storeStep(cov, !mahal, step, t);
        for (int b = 0; b < blocks; b++) {
            const int j0 = b * kSequenceBlock;
            means[b].step(step, t, obs, j0, true);
            means[b].accumulate(result.ptr<double>(0) + j0, mahal, step.detMt.at<double>(0, t));
        }
    }
    lik.create(1, N, CV_64F);
    result.copyTo(lik);
}
