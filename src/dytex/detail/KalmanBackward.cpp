#include "dytex/detail/KalmanBackward.h"

#include <cmath>
#include <limits>

#include "dytex/detail/HouseholderRows.h"

namespace dytex_detail {

namespace {

// Singular values below this multiple of the largest count as rounding of zero, for an
// array of `cols` columns.
double roundingTolerance(int cols) {
    return 32.0 * cols * std::numeric_limits<double>::epsilon();
}

}  // namespace

KalmanBackward::KalmanBackward(const ConstMatrixRef& A, const ConstMatrixRef& Qh)
    : n_(static_cast<int>(A.rows())), A_(A), Qh_(Qh),
      array_(2 * n_, 2 * n_), work_(2 * n_), R11inv_(n_, n_),
      gainT_(n_, n_), F_(n_, 2 * n_), svd_(n_, 2 * n_, Eigen::ComputeFullU | Eigen::ComputeFullV),
      BW_(n_, 2 * n_), condFactor_(n_, 2 * n_), Z_(n_, n_), T_(n_, n_) {
    F_.rightCols(n_) = Qh_;
}

bool KalmanBackward::triangularGain(const ConstMatrixRef& B, MatrixRef J) {
    const int n = n_;
    // X = [ (A B)' B' ; Qh' 0 ]; the reflections that make its first n columns triangular
    // leave H' X = [ R11 R12 ; 0 S ] with S'S = R22'R22.
    array_.topLeftCorner(n, n).noalias() = (A_ * B).transpose();
    array_.topRightCorner(n, n) = B.transpose();
    array_.bottomLeftCorner(n, n) = Qh_.transpose();
    array_.bottomRightCorner(n, n).setZero();
    triangularizeColumns(array_, n, work_.data());
    const RowMatrix& R = array_;
    const auto R11 = R.topLeftCorner(n, n).triangularView<Eigen::Upper>();
    // sigma_min(R11) >= 1 / |R11^-1|_F and sigma_max(R11) <= |R11|_F: the decomposition form
    // would keep all n singular values when |R11|_F |R11^-1|_F stays below 1 / tolerance.
    R11inv_.setIdentity();
    R11.solveInPlace(R11inv_);
    double r11Norm2 = 0;
    for (int i = 0; i < n; i++) r11Norm2 += R.row(i).segment(i, n - i).squaredNorm();
    const double bound = std::sqrt(r11Norm2) * R11inv_.norm() * roundingTolerance(2 * n);
    if (!(bound < 1.0)) return false;
    // J_t' = R11^-1 R12.
    gainT_ = R.topRightCorner(n, n);
    R11.solveInPlace(gainT_);
    J = gainT_.transpose();
    // V_t - J_t P_{t+1} J_t' = R22'R22 = S'S.
    condFactor_.leftCols(n) = R.bottomRightCorner(n, n).transpose();
    condCols_ = n;
    return true;
}

void KalmanBackward::pseudoInverseGain(const ConstMatrixRef& B, MatrixRef J) {
    const int n = n_;
    // F = [A B, Qh] = U diag(s) W'.
    F_.leftCols(n).noalias() = A_ * B;
    svd_.compute(F_);
    const Eigen::VectorXd& s = svd_.singularValues();
    const double tol = s(0) * roundingTolerance(2 * n);
    int k = 0;
    while (k < n && s(k) > tol) k++;
    // B W_1 (n x 2n): its first k columns scaled by 1 / s give J with U_k', the others the
    // factor of the conditional covariance.
    BW_.noalias() = B * svd_.matrixV().topRows(n);
    for (int i = 0; i < k; i++) BW_.col(i) /= s(i);
    // J_t = (B W_1k diag(1/s)) U_k'
    J.noalias() = BW_.leftCols(k) * svd_.matrixU().leftCols(k).transpose();
    condCols_ = 2 * n - k;
    condFactor_.leftCols(condCols_) = BW_.rightCols(condCols_);
}

void KalmanBackward::step(const ConstMatrixRef& B, const ConstMatrixRef& VsNext, MatrixRef J,
                          MatrixRef Vs, MatrixRef X) {
    if (n_ == 0) return;
    if (!triangularGain(B, J)) pseudoInverseGain(B, J);
    // Vs_t = (conditional factor)(conditional factor)' + J Vs_{t+1} J'
    T_.noalias() = J * VsNext;
    Z_.noalias() = T_ * J.transpose();
    Z_.noalias() += condFactor_.leftCols(condCols_) * condFactor_.leftCols(condCols_).transpose();
    Vs = 0.5 * (Z_ + Z_.transpose());
    // X_{t+1} = Vs_{t+1} J_t'
    X.noalias() = VsNext * J.transpose();
}

}  // namespace dytex_detail
