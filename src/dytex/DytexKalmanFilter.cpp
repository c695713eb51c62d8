// Cached Kalman filter of a dynamic texture: log-likelihoods and Mahalanobis sums of lists
// of equally long sequences.
#include "dytex/DytexKalmanFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "dytex/KalmanAlgebra.h"
#include "video/MatVid.h"

namespace {

// The observation-independent part of the filter: predicted and filtered state covariances,
// and per step the gain, the inverse innovation covariance and its log-determinant.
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
        if (dt.dtopt.Ropt != CovMatrix::COV_FULL) {
            const cv::Mat& d = iR_.mtx;
            for (int i = 0; i < d.rows; i++) lnDetIR_ += std::log(d.at<double>(i, 0));
            if (iR_.covopt == CovMatrix::COV_IID) lnDetIR_ *= dt.C.rows;
        }
    }

    // P_{t|t-1} = A P_{t-1|t-1} A' + Q.
    void predict() { kalman::predictCovariance(dt_.A, Vtt_, dt_.Q.mtx, Vt1t_); }

    // The update of one step: icv, Kt, P_{t|t} and, when withDet, the log-determinant term
    // 0.5 ln det(icv) - 0.5 m ln(2 pi).
    void update(bool withDet) {
        const cv::Mat& C = dt_.C;
        const int m = C.rows;
        double lnDetIcv = 0;
        if (dt_.dtopt.Ropt == CovMatrix::COV_FULL) {
            // icv = (C P C' + R)^-1 by LU; ln det(icv) = -ln det(C P C' + R) from the pivots.
            cv::Mat S;
            cv::gemm(C * Vt1t_, C, 1.0, dt_.R.mtx, 1.0, S, cv::GEMM_2_T);
            const double ok = cv::invert(S, icv_, cv::DECOMP_LU);
            if (withDet)
                lnDetIcv = ok != 0 ? -kalman::logDet(S) : -std::numeric_limits<double>::infinity();
        } else if (kalman::isZero(Vt1t_)) {
            // No state uncertainty: the innovation covariance is R itself.
            iRf_.copyTo(icv_);
            lnDetIcv = lnDetIR_;
        } else {
            // Inversion lemma through n x n matrices only:
            // icv = R^-1 - R^-1 C (P^-1 + C'R^-1C)^-1 C' R^-1, and
            // ln det(icv) = ln det(R^-1) - ln det(I + P C'R^-1C).
            cv::Mat tmpS;
            const double lnDetRatio = kalman::posteriorCovariance(Vt1t_, CRC_, tmpS);
            cv::Mat RCS = RC_ * tmpS;
            cv::gemm(RCS, RC_, -1.0, iRf_, 1.0, icv_, cv::GEMM_2_T);
            lnDetIcv = lnDetIR_ - lnDetRatio;
        }
        // K = P C' icv; P_{t|t} = P - K C P.
        cv::gemm(Vt1t_, C, 1.0, cv::noArray(), 0.0, PCt_, cv::GEMM_2_T);
        Kt_ = PCt_ * icv_;
        cv::Mat KC = Kt_ * C;
        cv::gemm(KC, Vt1t_, -1.0, Vt1t_, 1.0, Vtt_);
        detterm_ = withDet ? 0.5 * lnDetIcv + (m * kalman::kLog2Pi) * (-0.5) : 0.0;
    }

    const cv::Mat& Kt() const { return Kt_; }
    const cv::Mat& icv() const { return icv_; }
    double detterm() const { return detterm_; }

private:
    const Dytex& dt_;
    CovMatrix iR_;
    cv::Mat iRf_, RC_, CRC_;
    double lnDetIR_;
    cv::Mat Vt1t_, Vtt_, PCt_, Kt_, icv_;
    double detterm_ = 0;
};

// The sequences of one scoring call, converted as the model's testing routine does and
// packed block by block into a tau x m x cols cube whose frame t holds frame t of the
// block's sequence j in column j. Errors name the scoring routine `func`.
class SequenceBlocks {
public:
    SequenceBlocks(const Dytex& dt, const std::vector<cv::Mat>& videos, int blockSize,
                   const char* func)
        : dt_(dt), videos_(videos), func_(func) {
        if (videos.empty()) fail(cv::Error::StsBackTrace, "no sequences to score");
        convert(0);
        tau_ = Yi_.cols;
        cube_ = MatVid::create(tau_, dt.C.rows, std::min(blockSize, count()), CV_64F);
    }

    int count() const { return static_cast<int>(videos_.size()); }
    int tau() const { return tau_; }

    // Converts and packs sequences j0 .. j0 + cols - 1.
    void load(int j0, int cols) {
        const int m = dt_.C.rows, width = cube_.size[2];
        for (int j = 0; j < cols; j++) {
            convert(j0 + j);
            if (Yi_.cols != tau_) fail(cv::Error::StsAssert, "tau == Y[i].cols");
            for (int r = 0; r < m; r++) {
                const double* src = Yi_.ptr<double>(r);
                double* dst = cube_.ptr<double>(0, r) + j;
                for (int t = 0; t < tau_; t++) dst[static_cast<size_t>(t) * m * width] = src[t];
            }
        }
        cols_ = cols;
    }

    // m x cols observations of frame t of the loaded block.
    cv::Mat frame(int t) const { return MatVid::frame(cube_, t).colRange(0, cols_); }

private:
    // The testing routine refuses frames whose pixel count differs from the model's.
    void convert(int i) { dt_.processVideoTesting(videos_[i], Yi_); }
    void fail(int code, const cv::String& message) const {
        cv::error(code, message, func_, __FILE__, __LINE__);
    }

    const Dytex& dt_;
    const std::vector<cv::Mat>& videos_;
    const char* func_;
    cv::Mat Yi_, cube_;
    int tau_ = 0, cols_ = 0;
};

// A tau x m x N cube of raw observations, read block by block with the model's mean removed
// (NONZERO_YMEAN), as SequenceBlocks serves converted sequences.
class CubeBlocks {
public:
    CubeBlocks(const Dytex& dt, const cv::Mat& cube, int blockSize)
        : cube_(cube) {
        // The mean modes as the testing conversion of a video reads them.
        if (dt.dtopt.Yopt == DytexOptions::NONZERO_YMEAN)
            ymean_ = dt.Ymean;
        else if (dt.dtopt.Yopt != DytexOptions::ZERO_YMEAN)
            CV_Error(cv::Error::StsBackTrace, "bad Yopt");
        block_.create(dt.C.rows, std::min(blockSize, count()), CV_64F);
    }

    int count() const { return cube_.size[2]; }
    int tau() const { return cube_.size[0]; }
    void load(int j0, int cols) {
        j0_ = j0;
        cols_ = cols;
    }

    cv::Mat frame(int t) {
        cv::Mat Yt = block_.colRange(0, cols_);
        MatVid::frame(cube_, t).colRange(j0_, j0_ + cols_).copyTo(Yt);
        if (!ymean_.empty()) {
            for (int r = 0; r < Yt.rows; r++) {
                double* y = Yt.ptr<double>(r);
                const double mr = ymean_.at<double>(r, 0);
                for (int j = 0; j < cols_; j++) y[j] -= mr;
            }
        }
        return Yt;
    }

private:
    const cv::Mat& cube_;
    cv::Mat ymean_, block_;
    int j0_ = 0, cols_ = 0;
};

// The state-mean part of the filter for a block of sequences (columns of the packed cube):
// innovations, filtered means and the innovations' quadratic forms, all sequences at once.
class MeanRecursion {
public:
    MeanRecursion(const Dytex& dt, int maxCols)
        : dt_(dt),
          X_(dt.C.cols, maxCols, CV_64F),
          xtt_(dt.C.cols, maxCols, CV_64F),
          E_(dt.C.rows, maxCols, CV_64F),
          W_(dt.C.rows, maxCols, CV_64F),
          term2_(1, maxCols, CV_64F) {}

    // x_{0|-1} = mu0 for the first `cols` columns.
    void start(int cols) {
        cols_ = cols;
        for (int j = 0; j < cols; j++) dt_.mu0.copyTo(X_.col(j));
    }

    // One step for the observations Yt (m x cols): e = y - C x_{t|t-1},
    // x_{t|t} = x_{t|t-1} + K e, and term2_j = e_j' icv e_j.
    void update(const cv::Mat& Yt, const cv::Mat& Kt, const cv::Mat& icv) {
        cv::Mat X = X_.colRange(0, cols_), xtt = xtt_.colRange(0, cols_);
        cv::Mat E = E_.colRange(0, cols_), W = W_.colRange(0, cols_);
        cv::gemm(dt_.C, X, -1.0, Yt, 1.0, E);
        cv::gemm(Kt, E, 1.0, X, 1.0, xtt);
        cv::gemm(icv, E, 1.0, cv::noArray(), 0.0, W);
        double* q = term2_.ptr<double>(0);
        std::fill(q, q + cols_, 0.0);
        for (int r = 0; r < E.rows; r++) {
            const double* e = E.ptr<double>(r);
            const double* w = W.ptr<double>(r);
            for (int j = 0; j < cols_; j++) q[j] += e[j] * w[j];
        }
    }

    // x_{t+1|t} = A x_{t|t}.
    void predict() {
        cv::Mat X = X_.colRange(0, cols_);
        cv::gemm(dt_.A, xtt_.colRange(0, cols_), 1.0, cv::noArray(), 0.0, X);
    }

    // lik += term2 (mahal) or lik += -0.5 term2 + detterm.
    void accumulate(double* lik, bool mahal, double detterm) const {
        const double* q = term2_.ptr<double>(0);
        if (mahal) {
            for (int j = 0; j < cols_; j++) lik[j] += q[j];
        } else {
            for (int j = 0; j < cols_; j++) lik[j] += -0.5 * q[j] + detterm;
        }
    }

private:
    const Dytex& dt_;
    cv::Mat X_, xtt_, E_, W_, term2_;
    int cols_ = 0;
};

// Scores the sequences with per-step gains, inverse innovation covariances and
// log-determinant terms taken from the caches, block by block. lik is written only after
// every sequence was scored.
template <class Blocks>
void scoreWithCaches(const Dytex& dt, Blocks& seqs, const cv::Mat& cacheKt,
                     const cv::Mat& cacheDet, const cv::Mat& cacheInv, bool mahal, cv::Mat& lik) {
    const int tau = seqs.tau();
    const int N = seqs.count();
    cv::Mat result(1, N, CV_64F, cv::Scalar(0));
    MeanRecursion means(dt, std::min(N, kalman::kSequenceBlock));
    for (int j0 = 0; j0 < N; j0 += kalman::kSequenceBlock) {
        const int cols = std::min(kalman::kSequenceBlock, N - j0);
        seqs.load(j0, cols);
        means.start(cols);
        for (int t = 0; t < tau; t++) {
            if (t > 0) means.predict();
            means.update(seqs.frame(t), MatVid::frame(cacheKt, t), MatVid::frame(cacheInv, t));
            means.accumulate(result.ptr<double>(0) + j0, mahal, cacheDet.at<double>(0, t));
        }
    }
    lik.create(1, N, CV_64F);
    result.copyTo(lik);
}

}  // namespace

DytexKalmanFilter::DytexKalmanFilter(Dytex& dt, int tau) {
    const int n = dt.C.cols, m = dt.C.rows;
    cache_Kt = MatVid::create(tau, n, m, CV_64F);
    cache_detMt.create(1, tau, CV_64F);
    cache_invMt = MatVid::create(tau, m, m, CV_64F);
    cache_dt = &dt;
    loglike_internal(dt, nullptr, nullptr, tau, &cache_Kt, &cache_detMt, &cache_invMt, false,
                     KF_CACHE);
}

void DytexKalmanFilter::loglike(const std::vector<cv::Mat>& videos, cv::Mat& lik, bool mahal) {
    loglike_internal(*cache_dt, &videos, &lik, 0, &cache_Kt, &cache_detMt, &cache_invMt, mahal,
                     KF_COMPUTE_WITH_CACHE);
}

void DytexKalmanFilter::loglikeCube(const cv::Mat& Ycube, cv::Mat& lik, bool mahal) {
    CV_Assert(Ycube.dims == 3 && Ycube.type() == CV_64F && Ycube.isContinuous());
    CV_Assert(Ycube.size[1] == cache_dt->C.rows);
    CV_Assert(Ycube.size[0] <= cache_Kt.size[0]);
    CubeBlocks blocks(*cache_dt, Ycube, kalman::kSequenceBlock);
    scoreWithCaches(*cache_dt, blocks, cache_Kt, cache_detMt, cache_invMt, mahal, lik);
}

double DytexKalmanFilter::loglike(const cv::Mat& video, bool mahal) {
    std::vector<cv::Mat> videos(1, video);
    cv::Mat lik(1, 1, CV_64F);
    loglike(videos, lik, mahal);
    return lik.at<double>(0, 0);
}

void DytexKalmanFilter::loglike(const Dytex& dt, const std::vector<cv::Mat>& videos, cv::Mat& lik,
                                bool mahal) {
    loglike_internal(dt, &videos, &lik, 0, nullptr, nullptr, nullptr, mahal,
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
                                         cv::Mat* cache_detMt, cv::Mat* cache_invMt, bool mahal,
                                         kf_mode kfmode) {
    std::unique_ptr<SequenceBlocks> seqs;
    int tau = cache_tau;
    if (kfmode != KF_CACHE) {
        seqs.reset(new SequenceBlocks(dt, *videos, kalman::kSequenceBlock, "loglike_internal"));
        tau = seqs->tau();
    }
    if (kfmode == KF_COMPUTE_WITH_CACHE) {
        CV_Assert(tau <= (*cache_Kt).size[0]);
        scoreWithCaches(dt, *seqs, *cache_Kt, *cache_detMt, *cache_invMt, mahal, *lik);
        return;
    }

    // KF_CACHE writes the covariance recursion into the object's caches; the uncached
    // scoring writes it into caches of its own call and then scores as the cached mode does,
    // so both give the same numbers.
    cv::Mat ownKt, ownDet, ownInv;
    if (kfmode == KF_COMPUTE_WITHOUT_CACHE) {
        const int n = dt.C.cols, m = dt.C.rows;
        ownKt = MatVid::create(tau, n, m, CV_64F);
        ownDet.create(1, tau, CV_64F);
        ownInv = MatVid::create(tau, m, m, CV_64F);
        cache_Kt = &ownKt;
        cache_detMt = &ownDet;
        cache_invMt = &ownInv;
    }
    const bool withDet = kfmode == KF_CACHE || !mahal;
    CovarianceRecursion cov(dt);
    for (int t = 0; t < tau; t++) {
        if (t > 0) cov.predict();
        cov.update(withDet);
        cv::Mat Kt = MatVid::frame(*cache_Kt, t), icv = MatVid::frame(*cache_invMt, t);
        cov.Kt().copyTo(Kt);
        cov.icv().copyTo(icv);
        cache_detMt->at<double>(0, t) = cov.detterm();
    }
    if (kfmode == KF_COMPUTE_WITHOUT_CACHE)
        scoreWithCaches(dt, *seqs, *cache_Kt, *cache_detMt, *cache_invMt, mahal, *lik);
}

void DytexKalmanFilter::loglike_old(const Dytex& dt, const std::vector<cv::Mat>& videos,
                                    cv::Mat& lik, bool mahal) {
    // All sequences in one block, the covariance step interleaved with the mean step and the
    // prediction for the next step made at the end of each step.
    SequenceBlocks seqs(dt, videos, static_cast<int>(videos.size()), "loglike_old");
    const int tau = seqs.tau();
    const int N = seqs.count();
    seqs.load(0, N);
    cv::Mat result(1, N, CV_64F, cv::Scalar(0));
    CovarianceRecursion cov(dt);
    MeanRecursion means(dt, N);
    means.start(N);
    for (int t = 0; t < tau; t++) {
        cov.update(!mahal);
        means.update(seqs.frame(t), cov.Kt(), cov.icv());
        means.accumulate(result.ptr<double>(0), mahal, cov.detterm());
        if (t + 1 < tau) {
            cov.predict();
            means.predict();
        }
    }
    lik.create(1, N, CV_64F);
    result.copyTo(lik);
}
