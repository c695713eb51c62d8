#pragma once
// The covariance side of the Rauch-Tung-Striebel smoother, one step back at a time: the
// smoother gain, the smoothed covariance and the lag-one smoothed covariance. EM's smoother
// and HEM's reduced-component caches both take them from here, so that both condition on a
// singular or nearly singular predicted covariance by the same rule.
//
// With V_t = B B' the filtered covariance (B from the forward step) and Q = Qh Qh', the
// predicted covariance is P_{t+1} = F F' with F = [A B, Qh] (n x 2n), whose singular value
// decomposition F = U diag(s) W' (W 2n x 2n orthogonal, W_1 its first n rows) gives
//   J_t = V_t A' P_{t+1}^+ = B W_1k diag(1 / s_k) U_k',
// over the k singular values above rounding: the gain conditions x_t on x_{t+1} exactly on
// the range of P_{t+1} (which holds every innovation x_{t+1} - x_{t+1|t}), also for a
// rank-deficient Q or S0, and a variance e of P_{t+1} enters as s = sqrt(e), not formed
// next to the large ones (an LU of the formed P_{t+1} was wrong where it is singular, a
// pseudo-inverse of it 5e-9 off at e = 1e-12). Then
//   V_t - J_t P_{t+1} J_t' = (B W_1r)(B W_1r)',  W_1r the remaining columns of W_1,
// the covariance of x_t given x_{t+1}, and
//   Vs_t = (B W_1r)(B W_1r)' + J_t Vs_{t+1} J_t',  X_{t+1} = Cov[x_{t+1}, x_t | all] = Vs_{t+1} J_t',
// sums of positive semi-definite terms, Vs_t symmetrised. Nothing here inverts A.
#include <Eigen/SVD>

#include "dytex/detail/KalmanAlgebra.h"

namespace dytex_detail {

class KalmanBackward {
public:
    // The model's A and Q (n x n).
    KalmanBackward(const ConstMatrixRef& A, const ConstMatrixRef& Q);

    // Step back from t+1 to t: from B (B B' = V_t) and Vs_{t+1}, the gain J_t, Vs_t and
    // X_{t+1} (all n x n; the outputs share no storage with the inputs).
    void step(const ConstMatrixRef& B, const ConstMatrixRef& VsNext, MatrixRef J, MatrixRef Vs,
              MatrixRef X);

private:
    int n_;
    RowMatrix A_;
    Eigen::MatrixXd F_;  // [A B, Qh]
    Eigen::JacobiSVD<Eigen::MatrixXd> svd_;
    RowMatrix BW_, Z_, T_;
};

}  // namespace dytex_detail
