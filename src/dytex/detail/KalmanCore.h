#pragma once
// The observation-independent part of a Kalman filter of a dynamic texture: predicted and
// filtered state covariances, gains and the log-determinants of the innovation covariances,
// step by step. Every filter of the library (cached scoring, dytex_kalman, EM's smoother and
// HEM's reduced filter) takes these quantities from here.
//
// With R positive definite the step works in whitened coordinates, where no term is the
// difference of two large ones however small R is against C P C' (high signal-to-noise
// ratio), and carries a factor of the predicted covariance from step to step (a square-root
// filter): no covariance is factorised and no decomposition other than two small QRs runs
// per step. With W R W' = I (W = R^-1/2 for a diagonal R, L_R^-1 for a full one), the thin
// QR W C = Qc Rc (once per model), P_{t|t-1} = L L' and B = Rc L (k x n), an orthogonal
// transformation of the rows of
//   [ I_k  0  ]          [ N'  G'  ]
//   [ B'   L' ]   gives  [ 0   Lf' ]   (upper triangular),
// so that N N' = I + B B' (eigenvalues at least 1), G N' = L B' and
// Lf Lf' = L L' - G G' = P_{t|t} (the transformation keeps X X' of the array X whose
// transpose is shown). Hence
//   ln det(C P C' + R) = ln det R + 2 sum_k ln |N_kk|,
// and, for an innovation e with w = W e and z = Qc' w,
//   e'(C P C' + R)^-1 e = |w - Qc z|^2 + |N^-1 z|^2,   K e = G N^-1 z,
// sums of non-negative terms. The residual term is taken as |Q2' w|^2, Q2 the complement of Qc
// in the QR's orthogonal factor [Qc Q2], by applying the QR's Householder reflectors to w:
// w - Qc z would be the difference of two nearly equal vectors where a column of W C is
// large (the innovation along it is huge and all but explained), and lose every digit.
// Both triangularisations take the rows of their arrays in decreasing order of length
// (SortedTriangularization), and lengths scaled where their squares would leave the double
// range: the identity block of the update is then last at a high signal-to-noise ratio, and
// keeps its digits against the huge rows of B'.
// P_{t|t} = Lf Lf' is positive semi-definite by construction
// and holds for a singular P. The prediction P_{t+1|t} = A Lf Lf' A' + Lq Lq' (Lq Lq' = Q,
// once per model) takes its factor L from the QR of the stacked [ (A Lf)' ; Lq' ] in the
// same way, so that the sum is never formed and needs no factorisation. A covariance with a
// zero variance (R not positive definite) is handled through the innovation covariance
// itself: its Cholesky factor gives the log-determinant (finite whenever C P C' + R is
// positive definite, judged from the factor's pivots against the rounding of the matrix, not
// from whether the factorisation ran), and the filtered covariance is taken in Joseph form,
// (I - K C) P (I - K C)' + K R K'.
#include <Eigen/Cholesky>
#include <Eigen/QR>
#include <opencv2/core.hpp>

#include <vector>

#include "dytex/detail/HouseholderRows.h"
#include "dytex/detail/RowMajor.h"

class Dytex;

namespace dytex_detail {

class KalmanCore {
public:
    // The model's A, C, Q, S0 (full or diagonal) and R (any kind).
    explicit KalmanCore(const Dytex& dt);

    int states() const { return n_; }
    int pixels() const { return m_; }
    // Columns of the whitened factors: min(m, n).
    int rank() const { return k_; }

    // Whether R is positive definite, so that the mean step uses the whitened factors;
    // otherwise it uses innovationForm.
    bool whitened() const { return whitened_; }
    // For the whitened mean step: the Cholesky factor L_R of a full R, by which the step
    // whitens the innovations first (empty for a diagonal R), and the weights of the squared
    // residuals: 1 / r_p for a diagonal R, ones for a full R (already whitened). L_R factors R
    // with its pixels in whitenerOrder(): L_R L_R' = R(o, o) for o = whitenerOrder(), the
    // pixels by increasing whitened length |C_p| / sqrt(R_pp), so that a pixel with a huge row
    // of C comes last and L_R^-1 keeps it out of every other whitened row. Whitened row i
    // belongs to pixel o[i], and the projection, reflectors and rowOrder below address it there.
    const RowMatrix& whitener() const { return Lr_; }
    const std::vector<int>& whitenerOrder() const { return pixelOrder_; }
    const Eigen::VectorXd& residualWeights() const { return invVariance_; }

    // Step t: P_{0|-1} = S0 at t = 0, else P_{t|t-1} = A P_{t-1|t-1} A' + Q; then the update.
    void step(int t);

    const RowMatrix& predicted() const { return P_; }  // P_{t|t-1}
    const RowMatrix& filtered() const { return V_; }   // P_{t|t}
    // A factor Lf of the filtered covariance, Lf Lf' = P_{t|t} (n x n): the whitened step's
    // own, else one from the eigenvalues of P_{t|t}. The smoother's gain is exact from it
    // where P_{t+1|t}, formed, has lost its small eigenvalues' digits.
    const RowMatrix& filteredFactor() const { return Lf_; }
    // The size of the terms P_{t|t-1} was summed from (the trace of |A|^t |S0| |A'|^t +
    // sum |A|^k |Q| |A'|^k where R is not positive definite, else of the factored
    // P_{t|t-1} itself, a sum of positive semi-definite terms): the step's covariances are
    // known to a few roundings of it, however small they come out.
    double predictedMagnitude() const { return whitened_ ? P_.trace() : Pmag_.trace(); }
    // ln det(C P_{t|t-1} C' + R); +inf when that matrix is not positive definite.
    double lnDetInnovation() const { return lnDet_; }
    // The model's factor of Q, Lq Lq' = Q (rounding below zero clipped), for the smoother.
    const RowMatrix& stateNoiseFactor() const { return Lq_; }
    // The factor L0 of the prior covariance, L0 L0' = S0 (whitened() only), and whether Q has
    // an eigenvalue below zero beyond rounding (then the predictions factor P per step).
    const RowMatrix& priorFactor() const { return L0_; }
    bool indefiniteStateNoise() const { return indefiniteQ_; }
    // ln det R (whitened() only).
    double lnDetObservation() const { return lnDetR_; }
    // The whitened observation factor Rc of W C = Qc Rc (k x n; whitened() only, else
    // empty), for the smoother's backward information filter.
    const RowMatrix& observationFactor() const { return Rc_; }
    // Its orthonormal Qc (m x k, rows by pixel; whitened() only, else empty).
    const RowMatrix& observationBasis() const { return Qc_; }

    // The whitened factors (whitened() only). With a full R the innovations are whitened
    // beforehand and W is left out of the projection. The first two are the model's own, the
    // other two the step's.
    const RowMatrix& projection() const { return QcW_; }   // k x m: Qc' W
    // m x k: column i is u_i = sqrt(beta_i) v_i of the QR's reflector H_i = I - beta_i v_i v_i'
    // = I - u_i u_i', so that H_{k-1} .. H_0 w = [Qc Q2]' w with the rows of that vector in
    // rowOrder: the QR runs on the rows of W C in that order (decreasing length), and u_i is
    // zero in rows rowOrder[0 .. i-1]; the residual rows are rowOrder[k .. m-1].
    const RowMatrix& reflectors() const { return H_; }
    const std::vector<int>& rowOrder() const { return rowOrder_; }
    const RowMatrix& innovationFactor() const { return N_; }  // k x k lower: N N' = I + B B'
    const RowMatrix& correction() const { return G_; }     // n x k: K e = G N^-1 Qc' W e
    // The filtered mean as a function of the previous one, x_{t|t} = T x_{t-1|t-1} + K y_t,
    // and the whitened innovation y = N^-1 Qc' W y_t - V x_{t-1|t-1}, with A_t = A (t > 0) or
    // I (t = 0, where x_{-1|-1} stands for mu0): T = (I - K C) A_t (n x n) and
    // V = N^-1 Rc A_t (k x n), whitened() only. The mean step then forms no prediction
    // A_t x, whose size a huge A makes far larger than the filtered mean it would be cancelled
    // down to.
    // Only after carryMeanTransitions() (before step 0): the filters that carry their means
    // otherwise need neither.
    const RowMatrix& meanTransition() const { return transition_; }
    const RowMatrix& innovationReach() const { return reach_; }
    void carryMeanTransitions();
    bool carriesMeanTransitions() const { return carryTransitions_; }
    // Bounds on the rounding of x_{t|t} = T x_{t-1|t-1} + G u (u = N^-1 Qc' W y_t): at most
    // meanLoss() |x_{t-1|t-1}| + gainLoss() |u| (2-norms), T's own error included.
    double meanLoss() const { return meanLoss_; }
    double gainLoss() const { return gainLoss_; }
    // Whether T's form is the more accurate one for this step: its bound on the rounding per
    // |x_{t-1|t-1}| is below that of the prediction A_t x_{t-1|t-1} that the other form
    // cancels (|A_t|), so that only steps that shrink a large prediction take it.
    bool transitionPreferred() const { return transitionPreferred_; }

    // The gain K = P C'(C P C' + R)^-1 (n x m) and the inverse innovation covariance
    // (C P C' + R)^-1 (m x m) of the step.
    void innovationForm(MatrixRef K, MatrixRef icv) const;
    // R not positive definite: F (m x m) with F'F = (C P C' + R)^-1 (its pseudo-inverse where
    // that matrix is singular), so that the mean step takes e'(C P C' + R)^-1 e as |F e|^2,
    // a sum of squares, instead of a quadratic form whose terms cancel where a variance is
    // far below the others.
    const RowMatrix& innovationWhitener() const { return F_; }

private:
    // The factor L of P_{t|t-1} (whitened form).
    void predictFactor();
    // N, G and Lf from the triangularisation of [ I 0 ; B' L' ] (whitened form).
    void updateCovarianceFactor();
    // The innovation form's K, icv, ln det and P_{t|t} (R not positive definite).
    void updateInnovation();
    // The same, where R is diagonal with zero variances on at most n pixels: those pixels
    // first (an exact observation: the state's factor loses the directions they fix), then
    // the others whitened, so that no m x m innovation covariance is formed and no variance is
    // lost beside the larger terms it would sum with. false, with nothing changed, where the
    // zero-variance pixels' own covariance is singular to rounding: updateInnovation then
    // takes the pseudo-inverse.
    bool updateZeroVariances(const Eigen::VectorXd& magnitude, double tolerance);
    void meanStep(int t);

    int n_, m_, k_;
    RowMatrix A_, C_, Q_, S0_;
    RowMatrix Rfull_;  // R itself: a full R, or the innovation form's (empty otherwise)
    bool whitened_ = false;
    double lnDetR_ = 0;
    RowMatrix Lr_;                 // full R: the Cholesky factor of R(o, o)
    std::vector<int> pixelOrder_;  // full R: o
    Eigen::VectorXd invVariance_;  // residual weights
    // Whitened observation side, constant: W C = Qc Rc (thin QR), Qc' W and the reflectors.
    RowMatrix Rc_, Qc_, QcW_, H_;
    std::vector<int> rowOrder_;
    // Factors of S0 and Q (L0 L0' = S0, Lq Lq' = Q), once per model.
    RowMatrix L0_, Lq_;
    bool indefiniteQ_ = false;
    // The step's results: P_{t|t-1} = L L', P_{t|t} = Lf Lf', and N, G of the update.
    RowMatrix P_, V_, L_, Lf_, N_, G_;
    // The update's D (Lf D = (I - K C) L, a block of its orthogonal transformation) and the
    // mean step's T and V.
    RowMatrix D_, transition_, reach_;
    bool carryTransitions_ = false;
    double meanLoss_ = 0, gainLoss_ = 0;
    bool transitionPreferred_ = false;
    // Zero-variance path: |A|^t |S0| |A'|^t + sum |A|^k |Q| |A'|^k, the magnitudes that the
    // rounding of P_{t|t-1} is relative to (cancellation can make P itself far smaller).
    RowMatrix Pmag_;
    double lnDet_ = 0;
    // The arrays the two triangularisations transform, and their scratch, allocated once:
    // A Lf, Rc L and B' = (Rc L)'.
    RowMatrix predictArray_, updateArray_;
    RowMatrix ALf_, RcL_, BL_;
    SortedTriangularization triangularization_{0, 0};
    // The innovation form of the step (R not positive definite).
    RowMatrix K_, icv_, F_;
    // A diagonal R with zero variances: its zero and positive pixels, and the positive
    // variances (empty otherwise).
    std::vector<int> zeroPixels_, positivePixels_;
    Eigen::VectorXd positiveVariance_;
};

// A factor L with L L' = S of a symmetric positive semi-definite S, singular or not, from its
// eigenvalues (rounding below zero counts as zero).
RowMatrix psdFactor(const RowMatrix& S);

// ln det(S) of a symmetric S from its Cholesky factor: twice the sum of the logs of the
// factor's diagonal, finite for any positive definite S of any size. A matrix that is not
// positive definite gives +inf, so that a density taking -0.5 ln det(S) is -inf there.
double choleskyLogDet(const RowMatrix& S);
// The same from a factorisation already made, so that S is factored once.
double choleskyLogDet(const Eigen::LLT<Eigen::MatrixXd>& llt);

}  // namespace dytex_detail
