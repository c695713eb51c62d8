#pragma once
// Small dense pieces shared by the Kalman filters of a dynamic texture: the covariance
// prediction, the posterior state covariance in a form that holds for singular priors, and
// log-determinants taken from LU pivots so that they never overflow.
#include <opencv2/core.hpp>

namespace kalman {

// ln(2 pi)
constexpr double kLog2Pi = 1.8378770664093453;

// The filters advance the state means of this many sequences together, so that one step's
// m x block innovations and their products stay in the core's cache while the products
// are still wide enough for the matrix library (128 measured fastest for m = 49, n = 10).
constexpr int kSequenceBlock = 128;

// True when every element of M is exactly zero.
bool isZero(const cv::Mat& M);

// ln det(M) of a square matrix from the pivots of its LU factorisation with partial
// pivoting: -inf when M is singular, NaN when det(M) < 0. The determinant itself is never
// formed, so the result is finite for any non-singular M of any size.
double logDet(const cv::Mat& M);

// Vpred = A V A' + Q (Q full n x n).
void predictCovariance(const cv::Mat& A, const cv::Mat& V, const cv::Mat& Q, cv::Mat& Vpred);

// Phi = (P^-1 + CRC)^-1, computed as (I + P CRC)^-1 P, which needs no inverse of P and so
// holds for every positive semi-definite P (Phi = 0 for P = 0). Returns ln det(I + P CRC)
// = ln det(I + R^-1 C P C'), the log-determinant ratio of the innovation covariance
// C P C' + R to R.
double posteriorCovariance(const cv::Mat& P, const cv::Mat& CRC, cv::Mat& Phi);

}  // namespace kalman
