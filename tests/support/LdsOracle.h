#pragma once
// Dense-Gaussian oracle for linear dynamical systems, independent of the library's filters.
//
// A sequence of tau frames y_0 .. y_{tau-1} (each m x 1) of the model
//   x_0 ~ N(mu0, S0),  x_{t+1} = A x_t + v_t (v_t ~ N(0, Q)),  y_t = C x_t + ybar + w_t (w_t ~ N(0, R))
// is one Gaussian vector of dimension m tau. Stacking frames (frame t in rows t m .. t m + m-1)
// gives its mean and (m tau) x (m tau) covariance in closed form; the states stack the same
// way into an (n tau)-vector. Everything here is built densely from those blocks:
//   - the prior of the stacked states: E[x_t] = A^t mu0, Cov[x_s, x_t] = A^(s-t) Var[x_t] (s >= t);
//   - the observations: mean (I (x) C) E[x] + ybar, covariance (I (x) C) Cov[x] (I (x) C)' + I (x) R;
//   - the log-density of a sequence, its Mahalanobis length, and the posterior of the states
//     given all frames (mean and covariance of the joint-Gaussian conditional).
// Linear solves use a plain Cholesky factorisation written here, not the library's inverses;
// plain loops throughout. Meant for small m tau (tests): the cost is cubic in m tau.
//
// One implementation serves two arithmetics, from the model's double entries (converted
// exactly): double, and the 80-bit long double for the ratios of signal to observation noise
// where double itself loses digits (the frames' covariance has a condition number near the
// ratio, and its entries C P C' + R must hold R to full precision next to C P C').
#include <opencv2/core.hpp>

class Dytex;

namespace dttest {

// The model with every covariance as a full matrix (CV_64F).
struct LdsDense {
    cv::Mat A;      // n x n
    cv::Mat C;      // m x n
    cv::Mat Q;      // n x n
    cv::Mat R;      // m x m
    cv::Mat mu0;    // n x 1
    cv::Mat S0;     // n x n
    cv::Mat Ymean;  // m x 1; zeros when the model has no mean
};

// Expands a Dytex's covariances from their stored entries (full, diagonal or one variance).
// The mean is the model's Ymean for NONZERO_YMEAN and zero otherwise.
LdsDense denseModel(const Dytex& dt);

// Y is m x tau, one frame per column (the frames as observed, mean included), in the
// arithmetic of Real (double or long double).
// ln N(vec(Y); mean, cov) and (y - mean)' cov^-1 (y - mean) of the stacked frames.
template <typename Real>
Real logDensityIn(const LdsDense& lds, const cv::Mat& Y);
template <typename Real>
Real mahalanobisIn(const LdsDense& lds, const cv::Mat& Y);
// The Mahalanobis length in binary128 (113-bit) arithmetic, rounded to long double: the
// frames' covariance of a model whose R has a condition number of 1e12 at a scale of 1e-6 is
// itself so badly conditioned that long double keeps only a few of the digits double can
// give there.
long double mahalanobisQuad(const LdsDense& lds, const cv::Mat& Y);
// Posterior of the stacked states given all frames of Y, rounded to double at the end: mean
// (n tau) x 1 and covariance (n tau) x (n tau). Block t of the mean is E[x_t | Y]; block (s, t)
// of the covariance is Cov[x_s, x_t | Y].
template <typename Real>
void statePosteriorIn(const LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov);

extern template double logDensityIn<double>(const LdsDense&, const cv::Mat&);
extern template long double logDensityIn<long double>(const LdsDense&, const cv::Mat&);
extern template double mahalanobisIn<double>(const LdsDense&, const cv::Mat&);
extern template long double mahalanobisIn<long double>(const LdsDense&, const cv::Mat&);
extern template void statePosteriorIn<double>(const LdsDense&, const cv::Mat&, cv::Mat&, cv::Mat&);
extern template void statePosteriorIn<long double>(const LdsDense&, const cv::Mat&, cv::Mat&, cv::Mat&);

// The posterior in binary128 (113-bit) arithmetic, rounded to double: the covariance is the
// difference Sxx - Sxy Syy^-1 Syx, which keeps the digits of a small posterior covariance
// (a nearly noiseless or nearly deterministic model) only with that many bits to spare.
void statePosteriorQuad(const LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov);

// ln N(vec(Y); mean, cov) by a covariance-form Kalman filter in binary128 (113-bit)
// arithmetic: each step's innovation covariance C P C' + R is factored on its own, so that
// the cost is linear in the number of frames and long sequences can be checked. -inf where an
// innovation covariance has a pivot at or below zero (only meaningful where the exact one is
// singular by construction: the caller knows that from the model).
long double logDensityFilterQuad(const LdsDense& lds, const cv::Mat& Y);
// The same by the dense Gaussian of the stacked frames in binary128.
long double logDensityQuad(const LdsDense& lds, const cv::Mat& Y);
// The same posterior from the stacked states' whitened least-squares rows, triangularised in
// binary128 with the rows sorted by length: it keeps its digits under observation rows of
// any scale (a row of C times 1e17), where the dense form's frame covariance cannot. Needs
// Q, S0 and R positive definite.
void statePosteriorRowsQuad(const LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov);

inline double logDensity(const LdsDense& lds, const cv::Mat& Y) { return logDensityIn<double>(lds, Y); }
inline double mahalanobis(const LdsDense& lds, const cv::Mat& Y) { return mahalanobisIn<double>(lds, Y); }
inline void statePosterior(const LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov) {
    statePosteriorIn<double>(lds, Y, mean, cov);
}
inline long double logDensityLong(const LdsDense& lds, const cv::Mat& Y) { return logDensityIn<long double>(lds, Y); }
inline long double mahalanobisLong(const LdsDense& lds, const cv::Mat& Y) {
    return mahalanobisIn<long double>(lds, Y);
}
inline void statePosteriorLong(const LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov) {
    statePosteriorIn<long double>(lds, Y, mean, cov);
}

// The n x n block (s, t) of a stacked-state covariance, and the n x 1 block t of a mean.
cv::Mat block(const cv::Mat& stacked, int n, int s, int t);
cv::Mat block(const cv::Mat& stackedMean, int n, int t);

}  // namespace dttest
