#include "dytex/FiniteLikelihood.h"

#include <cmath>

#include "dytex/detail/KalmanCore.h"
#include "video/MatVid.h"

namespace {

// Whether the model of kf gives -inf for sequences of tau frames: some step within them has a
// singular innovation covariance (its log-determinant term is -inf), and the filter's gains and
// inverse innovation covariances of those steps are finite, so that the rest of the score is.
bool zeroDensity(const DytexKalmanFilter& kf, int tau) {
    if (!singularObservationNoise(*kf.cache_dt)) return false;
    bool singular = false;
    for (int t = 0; t < tau; t++) {
        const double detterm = kf.cache_detMt.at<double>(0, t);
        if (std::isnan(detterm) || detterm == HUGE_VAL) return false;
        if (!cv::checkRange(MatVid::frame(kf.cache_Kt, t)) || !cv::checkRange(MatVid::frame(kf.cache_invMt, t)))
            return false;
        singular = singular || detterm == -HUGE_VAL;
    }
    return singular;
}

}  // namespace

bool singularObservationNoise(const Dytex& dt) {
    return !dytex_detail::KalmanCore(dt).whitened() && negativeObservationNoise(dt).empty();
}

std::string negativeObservationNoise(const Dytex& dt) {
    const cv::Mat& R = dt.R.mtx;
    if (R.empty()) return "";
    double lowest = 0, largest = 0;
    cv::minMaxLoc(cv::abs(R), nullptr, &largest);
    if (dt.R.covopt == CovMatrix::COV_FULL) {
        cv::Mat ev;
        cv::eigen(R, ev);
        lowest = ev.at<double>(ev.rows - 1);
    } else {
        cv::minMaxLoc(R, &lowest);
    }
    // A full R's eigenvalues carry the rounding of its entries: below zero by less than that,
    // R is singular, not indefinite.
    const double tolerance = dt.R.covopt == CovMatrix::COV_FULL ? 1e-13 * R.rows * largest : 0.0;
    if (!(lowest < -tolerance)) return "";
    return cv::format("its observation noise covariance R has a negative variance (%g)", lowest);
}

std::string likelihoodFault(const DytexKalmanFilter& kf, const double* lik, int N, int tau) {
    int first = 0;
    while (first < N && std::isfinite(lik[first])) first++;
    if (first == N) return "";
    const bool zero = zeroDensity(kf, tau);
    for (int i = first; i < N; i++) {
        if (std::isfinite(lik[i]) || (zero && lik[i] == -HUGE_VAL)) continue;
        return cv::format("sequence %d of %d scores %g", i + 1, N, lik[i]) + unrepresentedPart(*kf.cache_dt, lik[i]);
    }
    return "";
}

std::string unrepresentedPart(const Dytex& dt, double score) {
    const std::string invalid = negativeObservationNoise(dt);
    if (!invalid.empty()) return "; " + invalid;
    if (!std::isnan(score)) return "";
    for (const cv::Mat* x : {&dt.A, &dt.C, &dt.Q.mtx, &dt.R.mtx, &dt.S0.mtx, &dt.mu0})
        if (!cv::checkRange(*x)) return "";
    return cv::format("; the scale of its transition matrix A (norm %g) cannot be represented: the rounding of "
                      "its predicted state means swamps the scores",
                      cv::norm(dt.A));
}
