#pragma once
// The closed-form maximisers of the expected complete-data log-likelihood of a dynamic
// texture, shared by EM's M-step (sums over training sequences) and HEM's (aggregates over
// base components). From the second moments Phi (states), phi (states 1..tau-1, as
// predictors), varphi (states 2..tau, as predicted), Psi (lag one), Gamma (observations
// with states) and Lambda (squared observations):
//   C = Gamma Phi^-1,  A = Psi phi^-1,  Q = varphi - A Psi',
//   residual = Lambda - tr(Gamma Phi^-1 Gamma'),
// each by a solve with a factor of the symmetric moment matrix instead of its inverse. Phi is
// factored once, for C and for the trace, which is the sum of squares |L^-1 Gamma'|^2
// (Phi = L L').
#include <opencv2/core.hpp>

namespace dytex_detail {

// How the solve against one symmetric moment matrix went.
enum class MomentSolve {
    Cholesky,  // positive definite: by its Cholesky factor
    LU,        // regular but not positive definite: by LU
    Singular,  // no solve: the moment's inverse is taken as zero, as an LU inverse returns it
};

struct LdsMaximiser {
    cv::Mat C, A, Q;   // Q symmetric
    double residual;   // Lambda - tr(Gamma Phi^-1 Gamma')
    MomentSolve PhiSolve, phiSolve;

    // A singular Phi leaves C = 0 and residual = Lambda; a singular phi leaves A = 0 and
    // Q = varphi. The callers decide whether the component goes on with them.
    bool singular() const {
        return PhiSolve == MomentSolve::Singular || phiSolve == MomentSolve::Singular;
    }
};

LdsMaximiser maximiseLds(const cv::Mat& Gamma, const cv::Mat& Phi, double Lambda,
                         const cv::Mat& Psi, const cv::Mat& phi, const cv::Mat& varphi);

}  // namespace dytex_detail
