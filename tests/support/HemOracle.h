#pragma once
// Independent closed forms for the HEM statistics between two dynamic textures.
//
// A tau-frame sequence of a dynamic texture is one Gaussian vector: the states stacked into
// x (n tau) and the frames into y (m tau), with dense means and covariances built from the
// model equations. A second model's smoother is then the linear map
//   xhat = E_j[x | y] = mu_x + Sxy Syy^-1 (y - mu_y),  Vhat = Sxx - Sxy Syy^-1 Sxy',
// and every expectation over sequences of the first model follows in closed form. Nothing
// here runs a Kalman recursion.
#include <opencv2/core.hpp>

#include <string>


#include "dytex/Dytex.h"

namespace dttest {

// The joint Gaussian of the states and frames of a tau-frame sequence. With `withMean`
// false the model's Ymean is left out (taken as zero).
struct SequenceGaussian {
    cv::Mat mx, my;        // (n tau) x 1, (m tau) x 1
    cv::Mat Sxx, Sxy, Syy;  // dense covariances
};
SequenceGaussian sequenceGaussian(const Dytex& dt, int tau, bool withMean);

// Expected statistics, over sequences of base component `b`, of the smoother of reduced
// component `r`, each normalised as the HEM aggregates are (one base component, weight 1).
struct PairStats {
    double ell;  // E_b[ln p_r(y)]
    cv::Mat xij, etaj, Phij, varphij, phij, betaj, Psij, Gammaj, gammaj;
    double Lambdaj;
};
PairStats pairStats(const Dytex& b, const Dytex& r, int tau, bool useYmean);

// PairStats::ell in 80-bit long double: the frames' covariances C Sxx C' + r I are formed in
// long double, where r keeps its digits next to C Sxx C' (with more pixels than states their
// condition number is near the signal-to-noise ratio, and the double ell loses that much).
long double ellLong(const Dytex& b, const Dytex& r, int tau, bool useYmean);

// PairStats with every entry evaluated in 80-bit long double from the models' parameters
// (taken exactly), the frames' covariance factored by Cholesky: an independent reference
// for the aggregates where the double evaluation's own rounding is in the way (nearly
// singular transitions, singular Q or S0, zero observation variances). The reduced
// component's frames must have a positive definite covariance.
struct PairStatsLong {
    long double ell;
    PairStats rounded;  // the same, rounded to double (ell included)
};
PairStatsLong pairStatsLong(const Dytex& b, const Dytex& r, int tau, bool useYmean);
// The same in binary128 (113-bit) arithmetic, rounded to double (ell only to long double):
// at a high signal-to-noise ratio the frames' covariance has a condition number near the
// ratio, and the 80-bit aggregates are off by that times 1e-19 or so (2.5e-9 at r = 1e-10 of
// a unit signal), more than the bounds they would check.
PairStatsLong pairStatsQuad(const Dytex& b, const Dytex& r, int tau, bool useYmean);

// The errors of Estats (one base and one reduced component, weight 1, with the means) against
// pairStatsLong: for Ell and for the worst aggregate (named in `worst`), each relative to the
// largest magnitude of its true value.
struct HemErrors {
    double ell = 0, aggregates = 0;
    std::string worst;
};
HemErrors hemErrors(const Dytex& base, const Dytex& reduced, int tau);

// ln det(C P C' + r I_m), formed densely.
double denseLogdet(const cv::Mat& C, const cv::Mat& P, double r);

}  // namespace dttest
