// Cached Kalman filter of a dynamic texture: log-likelihoods and Mahalanobis sums of lists
// of equally long sequences.
#include "dytex/DytexKalmanFilter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "dytex/detail/KalmanAlgebra.h"
#include "dytex/detail/KalmanMeanStep.h"
#include "dytex/detail/ObservationBlocks.h"
#include "utils/parallelUnits.h"
#include "video/MatVid.h"

using namespace dytex_detail;

namespace {

// Whether the scoring of dt keeps the m x m form (full R) rather than the information form.
bool denseForm(const Dytex& dt) { return dt.dtopt.Ropt == CovMatrix::COV_FULL; }

// Per-step caches of the covariance recursion for tau steps: the filtered covariances
// (information form) or the gains and inverse innovation covariances (m x m form), and the
// log-determinant terms.
struct StepCaches {
    cv::Mat Kt, invMt, St, detMt;
};

// The observation-independent part of the filter: predicted and filtered state covariances,
// and per step the log-determinant term with either the filtered covariance S = P_{t|t}
// (information form) or the gain and inverse innovation covariance (m x m form).
class CovarianceRecursion {
public:
    explicit CovarianceRecursion(const Dytex& dt) : dt_(dt) {
        const cv::Mat& C = dt.C;
        iR_ = dt.R.inv();
        iR_.toFullMatrix(iRf_);
        iR_.postmultiply(C, RC_);  // R^-1 C
        CRC_ = C.t() * RC_;        // C' R^-1 C
        dt.S0.toFullMatrix(Vt1t_);
        // ln det(R^-1) from the stored inverse (0 for a zero variance, giving -inf).
        lnDetIR_ = 0;
        if (!denseForm(dt)) {
            const cv::Mat& d = iR_.mtx;
            for (int i = 0; i < d.rows; i++) lnDetIR_ += std::log(d.at<double>(i, 0));
            if (iR_.covopt == CovMatrix::COV_IID) lnDetIR_ *= dt.C.rows;
        }
    }

    // P_{t|t-1} = A P_{t-1|t-1} A' + Q.
    void predict() { predictCovariance(dt_.A, Vtt_, dt_.Q.mtx, Vt1t_); }

    // The update of one step: P_{t|t}, and when withDet the log-determinant term
    // 0.5 ln det(icv) - 0.5 m ln(2 pi). With a full R, or when withDense, also icv and K.
    void update(bool withDet, bool withDense) {
        const cv::Mat& C = dt_.C;
        const int m = C.rows;
        double lnDetIcv = 0;
        if (denseForm(dt_)) {
            // icv = (C P C' + R)^-1 by LU; ln det(icv) = -ln det(C P C' + R) from the pivots.
            cv::Mat S;
            cv::gemm(C * Vt1t_, C, 1.0, dt_.R.mtx, 1.0, S, cv::GEMM_2_T);
            const double ok = cv::invert(S, icv_, cv::DECOMP_LU);
            if (withDet) lnDetIcv = ok != 0 ? -logDet(S) : -std::numeric_limits<double>::infinity();
            gain();
            // P_{t|t} = P - K C P.
            cv::Mat KC = Kt_ * C;
            cv::gemm(KC, Vt1t_, -1.0, Vt1t_, 1.0, Vtt_);
        } else {
            // P_{t|t} = (P^-1 + C'R^-1C)^-1 through n x n matrices only, zero for a zero
            // prior; ln det(icv) = ln det(R^-1) - ln det(I + P C'R^-1C).
            const bool zeroPrior = isZero(Vt1t_);
            if (zeroPrior) {
                Vtt_ = cv::Mat::zeros(Vt1t_.size(), CV_64F);
                lnDetIcv = lnDetIR_;
            } else {
                lnDetIcv = lnDetIR_ - posteriorCovariance(Vt1t_, CRC_, Vtt_);
            }
            if (withDense) {
                // The m x m caches of the filter object: icv = R^-1 - R^-1 C S C' R^-1 (R^-1
                // itself for a zero prior) and K = P C' icv.
                if (zeroPrior) {
                    iRf_.copyTo(icv_);
                } else {
                    cv::Mat RCS = RC_ * Vtt_;
                    cv::gemm(RCS, RC_, -1.0, iRf_, 1.0, icv_, cv::GEMM_2_T);
                }
                gain();
            }
        }
        detterm_ = withDet ? 0.5 * lnDetIcv + (m * kLog2Pi) * (-0.5) : 0.0;
    }

    // Copies the step's results into frame t of the caches that c holds.
    void store(StepCaches& c, int t) const {
        if (!c.Kt.empty()) {
            cv::Mat Kt = MatVid::frame(c.Kt, t), icv = MatVid::frame(c.invMt, t);
            Kt_.copyTo(Kt);
            icv_.copyTo(icv);
        }
        if (!c.St.empty()) {
            cv::Mat St = MatVid::frame(c.St, t);
            Vtt_.copyTo(St);
        }
        c.detMt.at<double>(0, t) = detterm_;
    }

private:
    // K = P C' icv.
    void gain() {
        cv::gemm(Vt1t_, dt_.C, 1.0, cv::noArray(), 0.0, PCt_, cv::GEMM_2_T);
        Kt_ = PCt_ * icv_;
    }

    const Dytex& dt_;
    CovMatrix iR_;
    cv::Mat iRf_, RC_, CRC_;
    double lnDetIR_;
    cv::Mat Vt1t_, Vtt_, PCt_, Kt_, icv_;
    double detterm_ = 0;
};

void runCovarianceRecursion(const Dytex& dt, int tau, bool withDet, bool withDense,
                            StepCaches& c) {
    CovarianceRecursion cov(dt);
    for (int t = 0; t < tau; t++) {
        if (t > 0) cov.predict();
        cov.update(withDet, withDense);
        cov.store(c, t);
    }
}

// The buffers of a block's state means and of the mean step that advances them.
struct BlockBuffers {
    // {n, m, maxCols, dense}
    using Shape = std::array<int, 4>;
    explicit BlockBuffers(const Shape& s)
        : step(s[0], s[1], s[2], s[3] != 0), xp(s[0], s[2]), xf(s[0], s[2]), q(s[2]) {}
    static Shape shapeFor(const Dytex& dt, int maxCols) {
        return {dt.C.cols, dt.C.rows, maxCols, denseForm(dt) ? 1 : 0};
    }

    KalmanMeanStep step;
    RowMatrix xp, xf;
    std::vector<double> q;
};

// R^-1 in the information form's weights (unused in the m x m form).
InformationWeights weightsFor(const Dytex& dt) {
    return denseForm(dt) ? InformationWeights() : InformationWeights(dt.C, dt.R.inv());
}

// The state means of a block of cols sequences and the mean step that advances them, in
// buffers held by the caller: the filter keeps no state of its own, so that it can be made
// again at every step.
class BlockFilter {
public:
    BlockFilter(const Dytex& dt, const InformationWeights& weights, BlockBuffers& buffers,
                int cols)
        : dt_(dt),
          dense_(denseForm(dt)),
          weights_(weights),
          step_(buffers.step),
          xp_(buffers.xp),
          xf_(buffers.xf),
          q_(buffers.q),
          cols_(cols) {}

    // x_{0|-1} = mu0.
    void start() { xp_.leftCols(cols_) = eigenView(dt_.mu0).col(0).replicate(1, cols_); }

    // x_{t|t-1} = A x_{t-1|t-1}.
    void predict() { xp_.leftCols(cols_).noalias() = eigenView(dt_.A) * xf_.leftCols(cols_); }

    MatrixRef observations() { return step_.observations(cols_); }

    // The update of step t from the caches; q_ receives the quadratic forms e' icv e.
    void update(const StepCaches& c, int t) {
        auto xp = xp_.leftCols(cols_);
        auto xf = xf_.leftCols(cols_);
        if (dense_)
            step_.updateDense(eigenView(dt_.C), eigenView(MatVid::frame(c.Kt, t)),
                              eigenView(MatVid::frame(c.invMt, t)), xp, xf, q_.data());
        else
            step_.updateInformation(eigenView(dt_.C), weights_, eigenView(MatVid::frame(c.St, t)),
                                    xp, xf, q_.data());
    }

    // lik += q (mahal) or lik += -0.5 q + detterm.
    void accumulate(double* lik, bool mahal, double detterm) const {
        if (mahal) {
            for (int j = 0; j < cols_; j++) lik[j] += q_[j];
        } else {
            for (int j = 0; j < cols_; j++) lik[j] += -0.5 * q_[j] + detterm;
        }
    }

private:
    const Dytex& dt_;
    const bool dense_;
    const InformationWeights& weights_;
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
    std::vector<InformationWeights> weights;
    ModelBuffers::Shape shapes;
    for (const ScoringJob<Observations>& job : jobs) {
        CV_Assert(job.obs->count() == N && job.obs->tau() == tau);
        weights.push_back(weightsFor(*job.dt));
        shapes.push_back(BlockBuffers::shapeFor(*job.dt, std::min(N, kSequenceBlock)));
    }
    forEachBlock(N, kSequenceBlock, [&](int j0, int j1) {
        ModelBuffers& buffers = threadScratch<ModelBuffers>(shapes);
        for (int t = 0; t < tau; t++) {
            for (int k = 0; k < K; k++) {
                const ScoringJob<Observations>& job = jobs[k];
                const StepCaches& c = job.caches;
                BlockFilter block(*job.dt, weights[k], buffers.filters[k], j1 - j0);
                if (t == 0)
                    block.start();
                else
                    block.predict();
                job.obs->gather(t, j0, block.observations(), k == 0);
                block.update(c, t);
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

StepCaches allocateCaches(const Dytex& dt, int tau, bool withDense) {
    const int n = dt.C.cols, m = dt.C.rows;
    StepCaches c;
    if (denseForm(dt) || withDense) {
        c.Kt = MatVid::create(tau, n, m, CV_64F);
        c.invMt = MatVid::create(tau, m, m, CV_64F);
    }
    if (!denseForm(dt)) c.St = MatVid::create(tau, n, n, CV_64F);
    c.detMt.create(1, tau, CV_64F);
    return c;
}

}  // namespace

DytexKalmanFilter::DytexKalmanFilter(Dytex& dt, int tau) {
    const int n = dt.C.cols, m = dt.C.rows;
    cache_Kt = MatVid::create(tau, n, m, CV_64F);
    cache_detMt.create(1, tau, CV_64F);
    cache_invMt = MatVid::create(tau, m, m, CV_64F);
    cache_St = MatVid::create(tau, n, n, CV_64F);
    cache_dt = &dt;
    loglike_internal(dt, nullptr, nullptr, tau, &cache_Kt, &cache_detMt, &cache_invMt, &cache_St,
                     false, KF_CACHE);
}

void DytexKalmanFilter::loglike(const std::vector<cv::Mat>& videos, cv::Mat& lik, bool mahal) {
    loglike_internal(*cache_dt, &videos, &lik, 0, &cache_Kt, &cache_detMt, &cache_invMt,
                     &cache_St, mahal, KF_COMPUTE_WITH_CACHE);
}

void DytexKalmanFilter::loglikeCube(const cv::Mat& Ycube, cv::Mat& lik, bool mahal) {
    std::vector<DytexKalmanFilter> self(1, *this);
    loglikeCubeAll(self, Ycube, lik, mahal);
}

void DytexKalmanFilter::checkCube(const cv::Mat& Ycube) const {
    CV_Assert(Ycube.dims == 3 && Ycube.type() == CV_64F && Ycube.isContinuous());
    CV_Assert(Ycube.size[1] == cache_dt->C.rows);
    CV_Assert(Ycube.size[0] <= cache_Kt.size[0]);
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
        CV_Assert(obs.back()->tau() <= f.cache_Kt.size[0]);
        jobs.push_back({f.cache_dt, obs.back().get(),
                        {f.cache_Kt, f.cache_invMt, f.cache_St, f.cache_detMt}});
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
                        {f.cache_Kt, f.cache_invMt, f.cache_St, f.cache_detMt}});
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
                                         cv::Mat* cache_St, bool mahal, kf_mode kfmode) {
    if (kfmode == KF_CACHE) {
        // The filter object keeps the m x m gain and inverse caches for every kind of R.
        StepCaches c{*cache_Kt, *cache_invMt, *cache_St, *cache_detMt};
        runCovarianceRecursion(dt, cache_tau, true, true, c);
        return;
    }
    const VideoObservations obs(dt, *videos, "loglike_internal");
    const int tau = obs.tau();
    if (kfmode == KF_COMPUTE_WITH_CACHE) {
        CV_Assert(tau <= (*cache_Kt).size[0]);
        scoreWithCaches(dt, obs, {*cache_Kt, *cache_invMt, *cache_St, *cache_detMt}, mahal, *lik);
        return;
    }
    // Without a filter object the recursion writes caches of its own call, so that the
    // scoring is the cached one; the m x m matrices are formed for a full R only.
    StepCaches own = allocateCaches(dt, tau, false);
    runCovarianceRecursion(dt, tau, !mahal, false, own);
    scoreWithCaches(dt, obs, own, mahal, *lik);
}

void DytexKalmanFilter::loglike_old(const Dytex& dt, const std::vector<cv::Mat>& videos,
                                    cv::Mat& lik, bool mahal) {
    // The covariance step interleaved with the mean step over all sequences, the prediction
    // for the next step made at the end of each step. The sequences still advance block by
    // block as in the cached scoring, so that both give the same numbers.
    const VideoObservations obs(dt, videos, "loglike_old");
    const int tau = obs.tau();
    const int N = obs.count();
    const int blocks = (N + kSequenceBlock - 1) / kSequenceBlock;
    cv::Mat result(1, N, CV_64F, cv::Scalar(0));
    CovarianceRecursion cov(dt);
    StepCaches step = allocateCaches(dt, 1, false);
    const InformationWeights weights = weightsFor(dt);
    std::vector<BlockBuffers> buffers;
    std::vector<BlockFilter> means;
    buffers.reserve(blocks);
    means.reserve(blocks);
    for (int b = 0; b < blocks; b++) {
        buffers.emplace_back(BlockBuffers::shapeFor(dt, std::min(N, kSequenceBlock)));
        means.emplace_back(dt, weights, buffers[b], std::min(kSequenceBlock, N - b * kSequenceBlock));
        means[b].start();
    }
    for (int t = 0; t < tau; t++) {
        cov.update(!mahal, false);
        cov.store(step, 0);
        for (int b = 0; b < blocks; b++) {
            const int j0 = b * kSequenceBlock;
            obs.gather(t, j0, means[b].observations());
            means[b].update(step, 0);
            means[b].accumulate(result.ptr<double>(0) + j0, mahal, step.detMt.at<double>(0, 0));
            if (t + 1 < tau) means[b].predict();
        }
        if (t + 1 < tau) cov.predict();
    }
    lik.create(1, N, CV_64F);
    result.copyTo(lik);
}
