#pragma once
// One step of the state-mean recursion of a Kalman filter, for a block of sequences that
// advance together (one column each), on buffers allocated once.
//
// With a diagonal (or single-variance) R the step works in the n x n information form: with
// S = (P^-1 + C'R^-1 C)^-1, the filtered covariance P_{t|t}, the matrix inversion lemma gives
//   icv = (C P C' + R)^-1 = R^-1 - R^-1 C S C' R^-1,   K = P C' icv = S C' R^-1,
// so that for the innovation e and u = C' R^-1 e
//   e' icv e = e' R^-1 e - u' S u,   x_{t|t} = x_{t|t-1} + S u.
// Per sequence this costs O(mn + n^2) instead of the O(m^2) of the m x m quadratic form.
// A full R keeps the m x m form with the cached gain and inverse innovation covariance.
#include <opencv2/core.hpp>

#include "dytex/detail/KalmanAlgebra.h"

class CovMatrix;

namespace dytex_detail {

// The observation side of the information form for a diagonal or single-variance R.
struct InformationWeights {
    InformationWeights() = default;
    // C (m x n) and the inverse of R as CovMatrix::inv returns it (COV_IID or COV_DIAG).
    InformationWeights(const cv::Mat& C, const CovMatrix& iR);

    RowMatrix RCt;        // n x m: C' R^-1
    Eigen::VectorXd iR;   // m: the diagonal of R^-1
    bool single = false;  // R = r I: every element of iR is ir
    double ir = 0;
};

class KalmanMeanStep {
public:
    // denseForm: the step runs updateDense (full R), else updateInformation.
    KalmanMeanStep(int n, int m, int maxCols, bool denseForm);

    // The m x cols buffer of the innovations: the caller fills it with the observations of
    // the step minus the model's mean, update turns them into the innovations.
    MatrixRef observations(int cols) { return E_.leftCols(cols); }

    // Information form: e = E - C xp, u = C'R^-1 e, w = S u, q_j = e_j'R^-1 e_j - u_j'w_j
    // and xf = xp + w, for the cols = xp.cols() sequences.
    void updateInformation(const ConstMatrixRef& C, const InformationWeights& weights,
                           const ConstMatrixRef& S, const ConstMatrixRef& xp, MatrixRef xf,
                           double* q);

    // m x m form: e = E - C xp, q_j = e_j' icv e_j, xf = xp + K e.
    void updateDense(const ConstMatrixRef& C, const ConstMatrixRef& K, const ConstMatrixRef& icv,
                     const ConstMatrixRef& xp, MatrixRef xf, double* q);

private:
    RowMatrix E_;  // m x maxCols: observations, then innovations
    RowMatrix U_;  // n x maxCols: C'R^-1 e (information form only)
    RowMatrix W_;  // n x maxCols: S u (information form), or m x maxCols: icv e
};

}  // namespace dytex_detail
