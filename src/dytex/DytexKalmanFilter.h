#pragma once
// Kalman filter of one dynamic texture for sequences of up to a fixed length.
//
// The covariance recursion of the filter does not depend on the observations, so it runs
// once, in the constructor (detail/KalmanCore): every step's gain K_t, inverse innovation
// covariance icv_t and log-determinant term are cached, with the whitened factors that the
// scoring uses, and scoring only advances the state means (blocks of sequences together, one
// column each). The scores keep their accuracy however small R is against C P C', and a
// zero variance gives the finite density wherever C P C' + R is positive definite. Copies
// share the caches and the model.
//
// The filter refers to its model without owning it: the model must outlive the filter and
// all its copies, and must not change while they are used.
#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

#include "dytex/Dytex.h"

class DytexKalmanFilter {
public:
    // The m x m form, kept only where the scoring reads it (R not positive definite; empty
    // otherwise, where the whitened factors below score instead):
    cv::Mat cache_Kt;     // tau x n x m: frame t is the gain K_t
    cv::Mat cache_invMt;  // tau x m x m: frame t is icv_t = (C P_{t|t-1} C' + R)^-1
    cv::Mat cache_detMt;  // 1 x tau: 0.5 ln det(icv_t) - 0.5 m ln(2 pi)
    Dytex* cache_dt;      // the model the caches describe; not owned

    // Runs the covariance recursion of dt for tau steps and caches it.
    DytexKalmanFilter(Dytex& dt, int tau);
    // The cached length tau: the longest sequences the filter scores.
    int cachedLength() const { return cache_detMt.cols; }

    // Per-sequence log-likelihoods (1 x N in lik), or with mahal the sums over time of the
    // squared Mahalanobis lengths of the innovations. Sequences are 3-D videos or 2-D m x tau
    // matrices, all of the same length, at most the cached length.
    void loglike(const std::vector<cv::Mat>& videos, cv::Mat& lik, bool mahal);
    double loglike(const cv::Mat& video, bool mahal);
    // The same for a contiguous tau' x m x N cube of raw observations (frame t, pixel p,
    // sequence i; the pixels of a frame column by column), tau' at most the cached length.
    // The model's Ymean is removed here, as the testing conversion of a video does.
    void loglikeCube(const cv::Mat& Ycube, cv::Mat& lik, bool mahal);

    // The same sequences under several filters at once: row j of lik (filters x N) is what
    // filters[j].loglike (loglikeCube for a cube) gives. Each block of sequences is scored by
    // every filter in turn while its frames are in the core's cache.
    static void loglikeAll(const std::vector<DytexKalmanFilter>& filters,
                           const std::vector<cv::Mat>& videos, cv::Mat& lik, bool mahal);
    static void loglikeCubeAll(const std::vector<DytexKalmanFilter>& filters,
                               const cv::Mat& Ycube, cv::Mat& lik, bool mahal);

    // The same without a filter object: the covariance recursion runs during the call.
    static void loglike(const Dytex& dt, const std::vector<cv::Mat>& videos, cv::Mat& lik,
                        bool mahal);
    static double loglike(const Dytex& dt, const cv::Mat& video, bool mahal);
    // The uncached scoring with the covariance step interleaved with the mean step: another
    // order of the same operations, with the same results, against which the tests hold
    // loglike.
    static void loglike_old(const Dytex& dt, const std::vector<cv::Mat>& videos, cv::Mat& lik,
                            bool mahal);

    // Kalman filter and Rauch-Tung-Striebel smoother of all N sequences of the tau x m x N
    // cube Y2 under dt (R must be COV_IID). With "y" in opt, Ymean is removed first.
    // Outputs: xt, N matrices n x tau of smoothed means; Vt, tau x n x n smoothed covariances;
    // Vt1, (tau-1) x n x n lag-one covariances Cov[x_t, x_{t-1}] (frame t-1; empty for tau = 1); L, 1 x N
    // log-likelihoods. The covariances are common to all sequences.
    static void dytex_kalman(cv::Mat Y2, Dytex dt, std::string opt, std::vector<cv::Mat>& xt,
                             cv::Mat& Vt, cv::Mat& Vt1, cv::Mat& L);

private:
    // The whitened factors of the mean step (R positive definite; empty otherwise): the k x m
    // projection and m x k reflectors, tau x n x k corrections, tau x k x k triangular
    // factors, and the scoring step's tau x 2k x m projections and tau x (k + n) x n
    // transitions of the previous filtered means, with the tau x 3 bounds of their rounding;
    // and where R is not positive definite, the tau x m x m factors of icv_t (F'F = icv_t).
    std::array<cv::Mat, 8> cache_whitened;

    // Refuses a cube that is not a contiguous tau' x m x N CV_64F cube for this filter.
    void checkCube(const cv::Mat& Ycube) const;

    enum kf_mode { KF_CACHE = 0, KF_COMPUTE_WITH_CACHE = 1, KF_COMPUTE_WITHOUT_CACHE = 2 };

    static void loglike_internal(const Dytex& dt, const std::vector<cv::Mat>* videos, cv::Mat* lik,
                                 int cache_tau, cv::Mat* cache_Kt, cv::Mat* cache_detMt,
                                 cv::Mat* cache_invMt, std::array<cv::Mat, 8>* cache_whitened,
                                 bool mahal, kf_mode kfmode);
};
