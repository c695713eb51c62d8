#include "dytex/detail/KalmanBackward.h"

namespace dytex_detail {

KalmanBackward::KalmanBackward(const ConstMatrixRef& A, const ConstMatrixRef& Q)
    : A_(A), Q_(Q), P_(static_cast<int>(A.rows()), static_cast<int>(A.rows()), CV_64F),
      VA_(A.rows(), A.rows()), IJA_(A.rows(), A.rows()), T1_(A.rows(), A.rows()),
      Vs_(A.rows(), A.rows()) {}

void KalmanBackward::step(const ConstMatrixRef& V, const ConstMatrixRef& Pnext,
                          const ConstMatrixRef& VsNext, MatrixRef J, MatrixRef Vs, MatrixRef X) {
    // J_t = V_t A' P_{t+1}^+ (singular value decomposition; singular values below the
    // rounding of the largest count as zero).
    eigenView(P_) = Pnext;
    cv::invert(P_, pinvP_, cv::DECOMP_SVD);
    VA_.noalias() = V * A_.transpose();
    J.noalias() = VA_ * eigenView(static_cast<const cv::Mat&>(pinvP_));
    // Vs_t = (I - J A) V (I - J A)' + J (Q + Vs_{t+1}) J'
    IJA_.noalias() = -J * A_;
    IJA_.diagonal().array() += 1.0;
    T1_.noalias() = IJA_ * V;
    Vs_.noalias() = T1_ * IJA_.transpose();
    T1_.noalias() = J * (Q_ + VsNext);
    Vs_.noalias() += T1_ * J.transpose();
    Vs = 0.5 * (Vs_ + Vs_.transpose());
    // X_{t+1} = Vs_{t+1} J_t'
    X.noalias() = VsNext * J.transpose();
}

}  // namespace dytex_detail
