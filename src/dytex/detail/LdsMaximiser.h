#pragma once
// The closed-form maximisers of the expected complete-data log-likelihood of a dynamic
// texture, shared by EM's M-step (sums over training sequences) and HEM's (aggregates over
// base components). From the second moments Phi (states), phi (states 1..tau-1, as
// predictors), varphi (states 2..tau, as predicted), Psi (lag one), Gamma (observations
// with states) and Lambda (squared observations):
//   C = Gamma Phi^-1,  A = Psi phi^-1,  Q = varphi - A Psi',
//   residual = Lambda - tr(Gamma Phi^-1 Gamma'),
// each by a solve with the Cholesky factor of the symmetric moment matrix instead of its
// inverse, and the trace as the sum of squares |L^-1 Gamma'|^2 (Phi = L L').
#include <opencv2/core.hpp>

namespace dytex_detail {

struct LdsMaximiser {
    cv::Mat C, A, Q;   // Q symmetric
    double residual;   // Lambda - tr(Gamma Phi^-1 Gamma')
};

LdsMaximiser maximiseLds(const cv::Mat& Gamma, const cv::Mat& Phi, double Lambda,
                         const cv::Mat& Psi, const cv::Mat& phi, const cv::Mat& varphi);

// B M^-1 for a symmetric M: by its Cholesky factor when M is positive definite, else by LU;
// zeros when M is singular (as the inverse by LU gives them).
cv::Mat solveRight(const cv::Mat& B, const cv::Mat& M);

}  // namespace dytex_detail
