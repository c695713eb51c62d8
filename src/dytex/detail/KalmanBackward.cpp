#include "dytex/detail/KalmanBackward.h"

#include <limits>

#include "dytex/detail/KalmanCore.h"

namespace dytex_detail {

KalmanBackward::KalmanBackward(const ConstMatrixRef& A, const ConstMatrixRef& Q)
    : n_(static_cast<int>(A.rows())), A_(A), F_(n_, 2 * n_),
      svd_(n_, 2 * n_, Eigen::ComputeFullU | Eigen::ComputeFullV), BW_(n_, 2 * n_),
      Z_(n_, n_), T_(n_, n_) {
    F_.rightCols(n_) = psdFactor(RowMatrix(Q));
}

void KalmanBackward::step(const ConstMatrixRef& B, const ConstMatrixRef& VsNext, MatrixRef J,
                          MatrixRef Vs, MatrixRef X) {
    const int n = n_;
    // F = [A B, Qh] = U diag(s) W'.
    F_.leftCols(n).noalias() = A_ * B;
    svd_.compute(F_);
    const Eigen::VectorXd& s = svd_.singularValues();
    // Singular values at the rounding of the largest (of F's size) count as zero.
    const double tol = (s.size() ? s(0) : 0.0) * 32.0 * (2 * n) * std::numeric_limits<double>::epsilon();
    int k = 0;
    while (k < n && s(k) > tol) k++;
    // B W_1 (n x 2n): its first k columns scaled by 1 / s give J with U_k', the others the
    // factor of the conditional covariance.
    BW_.noalias() = B * svd_.matrixV().topRows(n);
    for (int i = 0; i < k; i++) BW_.col(i) /= s(i);
    // J_t = (B W_1k diag(1/s)) U_k'
    J.noalias() = BW_.leftCols(k) * svd_.matrixU().leftCols(k).transpose();
    // Vs_t = (B W_1r)(B W_1r)' + J Vs_{t+1} J'
    T_.noalias() = J * VsNext;
    Z_.noalias() = T_ * J.transpose();
    Z_.noalias() += BW_.rightCols(2 * n - k) * BW_.rightCols(2 * n - k).transpose();
    Vs = 0.5 * (Z_ + Z_.transpose());
    // X_{t+1} = Vs_{t+1} J_t'
    X.noalias() = VsNext * J.transpose();
}

}  // namespace dytex_detail
