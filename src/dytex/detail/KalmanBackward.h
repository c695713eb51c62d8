#pragma once
// The covariance side of the Rauch-Tung-Striebel smoother, one step back at a time: the
// smoother gain, the smoothed covariance and the lag-one smoothed covariance. EM's smoother
// and HEM's reduced-component caches both take them from here, so that both condition on a
// singular or nearly singular predicted covariance by the same rule.
//
// With V_t = B B' the filtered covariance (B from the forward step) and Q = Qh Qh', the joint
// covariance of (x_{t+1}, x_t) given the observations up to t is X'X for the array
//   X = [ (A B)'  B' ]
//       [  Qh'    0  ]   (2n x 2n),
// and its QR, X = H [ R11 R12 ; 0 R22 ], gives P_{t+1} = R11'R11, A V_t = R11'R12 and
// V_t = R12'R12 + R22'R22. Hence, where R11 is invertible,
//   J_t = V_t A' P_{t+1}^-1 = (R11^-1 R12)',   V_t - J_t P_{t+1} J_t' = R22'R22,
// one triangular solve and a factor of the covariance of x_t given x_{t+1}, formed from the
// array without any difference of large terms. Then
//   Vs_t = R22'R22 + J_t Vs_{t+1} J_t',  X_{t+1} = Cov[x_{t+1}, x_t | all] = Vs_{t+1} J_t',
// sums of positive semi-definite terms, Vs_t symmetrised. Nothing here inverts A.
//
// Where P_{t+1} is singular to rounding (a rank-deficient Q or S0), the gain is
// J_t = V_t A' P_{t+1}^+, exact on the range of P_{t+1} (which holds every innovation
// x_{t+1} - x_{t+1|t}): from the singular value decomposition F = [A B, Qh] = U diag(s) W'
// (W_1 the first n rows of W), J_t = B W_1k diag(1 / s_k) U_k' over the k singular values
// above rounding, and V_t - J_t P_{t+1} J_t' = (B W_1r)(B W_1r)' with W_1r the remaining
// columns of W_1. A variance e of P_{t+1} enters both forms as sqrt(e), never formed next to
// the large ones. The triangular form runs whenever a bound on R11's smallest singular value
// proves that the decomposition would keep every one, so both give the same gain.
#include <Eigen/SVD>

#include "dytex/detail/KalmanAlgebra.h"

namespace dytex_detail {

class KalmanBackward {
public:
    // The model's A and a factor of its Q, Qh Qh' = Q (n x n; KalmanCore::stateNoiseFactor).
    KalmanBackward(const ConstMatrixRef& A, const ConstMatrixRef& Qh);

    // Step back from t+1 to t: from B (B B' = V_t) and Vs_{t+1}, the gain J_t, Vs_t and
    // X_{t+1} (all n x n; the outputs share no storage with the inputs).
    void step(const ConstMatrixRef& B, const ConstMatrixRef& VsNext, MatrixRef J, MatrixRef Vs,
              MatrixRef X);

private:
    // The triangular form; false (nothing written) where R11 may be singular to rounding.
    bool triangularGain(const ConstMatrixRef& B, MatrixRef J);
    // The decomposition form, for any P_{t+1}.
    void pseudoInverseGain(const ConstMatrixRef& B, MatrixRef J);

    int n_;
    RowMatrix A_, Qh_;
    // Triangular form: the array X (brought to [ R11 R12 ; 0 S ], S'S = R22'R22), the
    // triangularisation's work row, R11^-1 (for the bound) and J'.
    RowMatrix array_;
    Eigen::VectorXd work_;
    Eigen::MatrixXd R11inv_, gainT_;
    // Decomposition form: F = [A B, Qh] and its decomposition.
    Eigen::MatrixXd F_;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd_;
    RowMatrix BW_;
    // The factor of the conditional covariance (n columns or up to 2n), and products.
    RowMatrix condFactor_, Z_, T_;
    int condCols_ = 0;
};

}  // namespace dytex_detail
