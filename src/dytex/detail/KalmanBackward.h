#pragma once
// The covariance side of the Rauch-Tung-Striebel smoother, one step back at a time: the
// smoother gain, the smoothed covariance and the lag-one smoothed covariance. EM's smoother
// and HEM's reduced-component caches both take them from here, so that both condition on a
// singular predicted covariance by the same rule.
//
// With V_t the filtered and P_{t+1} = A V_t A' + Q the predicted covariance:
//   J_t = V_t A' P_{t+1}^+,
// the pseudo-inverse being exact on the range of P_{t+1}, which holds the columns of A V_t
// and every innovation x_{t+1} - x_{t+1|t}: the Gaussian conditioning of x_t on x_{t+1}
// also for a rank-deficient Q or S0 (an unchecked LU of a singular P_{t+1} is not);
//   Vs_t = (I - J_t A) V_t (I - J_t A)' + J_t (Q + Vs_{t+1}) J_t',
// which equals V_t + J_t (Vs_{t+1} - P_{t+1}) J_t' but is a sum of positive semi-definite
// terms, symmetrised;
//   X_{t+1} = Cov[x_{t+1}, x_t | all] = Vs_{t+1} J_t'.
// Nothing here inverts A.
#include <opencv2/core.hpp>

#include "dytex/detail/KalmanAlgebra.h"

namespace dytex_detail {

class KalmanBackward {
public:
    // The model's A and Q (n x n), copied.
    KalmanBackward(const ConstMatrixRef& A, const ConstMatrixRef& Q);

    // Step back from t+1 to t: from V_t, P_{t+1} and Vs_{t+1}, the gain J_t, Vs_t and
    // X_{t+1} (all n x n; the outputs share no storage with the inputs).
    void step(const ConstMatrixRef& V, const ConstMatrixRef& Pnext, const ConstMatrixRef& VsNext,
              MatrixRef J, MatrixRef Vs, MatrixRef X);

private:
    RowMatrix A_, Q_;
    cv::Mat P_, pinvP_;  // P_{t+1} and its pseudo-inverse
    RowMatrix VA_, IJA_, T1_, Vs_;
};

}  // namespace dytex_detail
