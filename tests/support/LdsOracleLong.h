#pragma once
// The dense Gaussian of LdsOracle.h in 80-bit long double, built from the model's double
// entries (converted exactly), for the ratios of signal to observation noise where the
// double oracle itself loses digits: the (m tau) x (m tau) covariance of the frames has a
// condition number near the ratio, and its entries C P C' + R must hold R to full precision
// next to C P C'. Plain loops throughout; meant for small m tau.
#include <opencv2/core.hpp>

#include "support/LdsOracle.h"

namespace dttest {

// ln N(vec(Y); mean, cov) and the Mahalanobis length of the stacked frames of Y (m x tau).
long double logDensityLong(const LdsDense& lds, const cv::Mat& Y);
long double mahalanobisLong(const LdsDense& lds, const cv::Mat& Y);

// Posterior of the stacked states given all frames of Y, rounded to double at the end: mean
// (n tau) x 1 and covariance (n tau) x (n tau), laid out as statePosterior's.
void statePosteriorLong(const LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov);

}  // namespace dttest
