#pragma once
// One step of the state-mean recursion of a Kalman filter, for a block of sequences that
// advance together (one column each), on buffers allocated once.
//
// With R positive definite the step uses the whitened factors of KalmanCore: for the
// innovation e (whitened first by L_R^-1 when R is full), z = Z e, y = N^-1 z, the residual
// rho = Q2' W e = Q2' W y (the last m - k entries of H_{k-1} .. H_0 W y, from the reflectors H
// of the whitened observation matrix's QR, applied to the observations y) and
//   e'(C P C' + R)^-1 e = |rho|^2 + |y|^2,   x_{t|t} = x_{t|t-1} + G y,
// every term non-negative, so that the quadratic form keeps its accuracy at any
// signal-to-noise ratio. The reflectors give rho without subtracting the nearly equal W e
// and Qc z, and from y, not from e, which carries the rounding of C x: huge where W C has a
// huge column or the predicted state is huge. The residual costs another
// 2 m k per sequence; where the innovation is not mostly explained by the state (|W e|^2
// within a small factor of the form) the equal |W e|^2 - |z|^2 + |y|^2 loses no more than a
// few bits, and the step takes it without forming the residual. Per sequence this costs
// O(mk + n k + k^2) with
// k = min(m, n), instead of the O(m^2) of the m x m quadratic form, which remains for an R
// that is not positive definite (a zero variance) with the step's gain and inverse
// innovation covariance.
#include <opencv2/core.hpp>

#include <vector>

#include "dytex/detail/RowMajor.h"

namespace dytex_detail {

class KalmanCore;

// The constant side of the whitened step: the residual weights w (1 / r_p, or ones for a
// full R whose Cholesky factor Lr whitens the innovations first) and their square roots,
// which whiten the innovations of a diagonal R.
struct WhiteningWeights {
    WhiteningWeights() = default;
    explicit WhiteningWeights(const KalmanCore& core);

    Eigen::VectorXd w, root;
    std::vector<int> order;  // the reflectors' row order (KalmanCore::rowOrder)
    bool single = false;  // every w_p is ws
    double ws = 0;
    RowMatrix Lr;  // full R: L with L L' = R(o, o); empty otherwise
    std::vector<int> pixelOrder;  // full R: o (KalmanCore::whitenerOrder)
};

// The factors of the mean step for tau steps, in cubes allocated once: the whitened factors
// (R positive definite) and, where the step needs them or the caller asks for them, the
// m x m gains Kt (tau x n x m) and inverse innovation covariances invMt (tau x m x m).
struct MeanStepCaches {
    cv::Mat Kt, invMt;
    // R not positive definite: tau x m x m, frame t is KalmanCore::innovationWhitener.
    cv::Mat Ft;
    cv::Mat Z, H;     // the model's k x m projection and m x k reflectors
    cv::Mat Gt, Nt;   // tau x n x k corrections, tau x k x k lower triangular factors
    // The scoring's step (KalmanCore::meanTransition; for a core that carries them): tau x 2k
    // x m, [N^-1 Qc' W ; Qc' W] (Qc' W as in Z), and tau x (k + n) x n, [V ; T].
    cv::Mat Pt, Tt;
    // tau x 4, row t: KalmanCore::meanLoss and gainLoss of step t and the norm |V_{t+1}| of
    // the next step (0 for the last), which bound how far the rounding of x_{t|t} moves the
    // next whitened innovation, and 1 where the step takes T (transitionPreferred), else 0:
    // the step then runs update from the prediction.
    cv::Mat reach;
    bool byTransition(int t) const { return !Tt.empty() && reach.at<double>(t, 3) != 0; }
    // Whether the step runs in the m x m form (no whitened factors).
    bool dense() const { return Z.empty(); }

    static MeanStepCaches allocate(const KalmanCore& core, int tau);
    // Stores step t of core (after core.step(t)) into frame f.
    void store(const KalmanCore& core, int f);
};

class KalmanMeanStep {
public:
    // k: columns of the whitened factors; denseForm: the step runs updateDense, else
    // updateWhitenedMeans; n: the states, for filterWhitened (0: not used).
    KalmanMeanStep(int m, int k, int maxCols, bool denseForm, int n = 0);

    // The m x cols buffer of the innovations: the caller fills it with the observations of
    // the step minus the model's mean, update turns them into the innovations.
    MatrixRef observations(int cols) { return E_.leftCols(cols); }
    // After updateWhitenedMeans: z = Z e of each sequence (k x cols).
    auto projectedInnovations(int cols) const { return U_.leftCols(cols); }

    // Whitened form: e = E - C xp, z = Z e, y = N^-1 z, q_j = |W e|^2 - |z_j|^2 + |y_j|^2
    // and xf = xp + G y, for the cols = xp.cols() sequences. Returns whether some q_j lost
    // too many digits that way: the caller then fills the observations again and calls
    // residualFromObservations.
    bool updateWhitenedMeans(const ConstMatrixRef& C, const WhiteningWeights& weights,
                             const ConstMatrixRef& Z, const ConstMatrixRef& N, const ConstMatrixRef& G,
                             const ConstMatrixRef& xp, MatrixRef xf, double* q);

    // Step t with the factors of c, in the form they hold; the return value as
    // updateWhitenedMeans.
    bool update(const ConstMatrixRef& C, const WhiteningWeights& weights,
                const MeanStepCaches& c, int t, const ConstMatrixRef& xp, MatrixRef xf,
                double* q);

    // After an update (or filterWhitened) that returned true, with the observations of the
    // step in the buffer again and the filtered means xf it gave: q_j = |rho_j|^2 + |y_j|^2
    // for the sequences that lost digits, rho = Q2' W (y - C xf) from the reflectors H of the
    // whitened observation matrix (the model's m x k reflectors).
    void residualFromObservations(const ConstMatrixRef& C, const ConstMatrixRef& xf, const WhiteningWeights& weights,
                                  const MeanStepCaches& c, double* q);
    void residualFromObservations(const ConstMatrixRef& C, const ConstMatrixRef& xf, const WhiteningWeights& weights,
                                  const ConstMatrixRef& H, double* q);

    // The scoring's whitened form, from the previous filtered means xprev (mu0 at t = 0) and
    // the observations in the buffer, with P = [N^-1 Qc' W ; Qc' W] and [V ; T] of step t
    // (MeanStepCaches::Pt, Tt): u = N^-1 Qc' W y, z = Qc' W y, the whitened innovation
    // w = u - V xprev, xf = T xprev + G u and q_j = |W y_j|^2 - |z_j|^2 + |w_j|^2, or
    // |rho_j|^2 + |w_j|^2 where the difference would lose digits: filterWhitened then returns
    // true, and the caller takes rho from the observations (residualFromObservations) before
    // markLostMeans. xf may be xprev. No prediction A xprev is formed (see
    // KalmanCore::meanTransition).
    bool filterWhitened(const WhiteningWeights& weights, const ConstMatrixRef& P,
                        const ConstMatrixRef& VT, const ConstMatrixRef& G, const ConstMatrixRef& xprev,
                        MatrixRef xf, double* q);
    // After filterWhitened (and residualFromObservations): a sequence whose x_{t|t} (xf) may
    // carry a rounding that moves the next step's w by more than kLostMean (reach: row t of
    // MeanStepCaches::reach), and by more than a few roundings of x_{t|t} itself, gets
    // q_j = NaN: a filter whose factors span more than the double's digits (a huge A of low
    // rank) cannot reach its score, and a score that cannot be computed stops its callers.
    void markLostMeans(const double* reach, const ConstMatrixRef& xf, double* q) {
        markLostMeans(reach, X_.leftCols(xf.cols()), xf, q);
    }

    // m x m form: e = E - C xp, q_j = |F e_j|^2 (F'F the inverse innovation covariance),
    // xf = xp + K e.
    void updateDense(const ConstMatrixRef& C, const ConstMatrixRef& K, const ConstMatrixRef& F,
                     const ConstMatrixRef& xp, MatrixRef xf, double* q);

private:
    RowMatrix E_;  // m x maxCols: observations, then innovations, then [Qc Q2]' W e
    // The whitened form's buffers are padded to whole vectors (paddedWidth): the columns past
    // the block's sequences are computed and never read.
    RowMatrix U_;  // k x maxCols: z (whitened form only)
    RowMatrix Y_;  // k x maxCols: y = N^-1 z (whitened form only)
    RowMatrix W_;  // m x maxCols: F e (m x m form only)
    // 4 x maxCols: |W e|^2, the stable quadratic forms, u_i' W y and the update's quadratic
    // forms (whitened form only)
    RowMatrix S_;
    RowMatrix PY_;  // 2k x maxCols: [u ; z] (filterWhitened)
    RowMatrix TX_;  // (k + n) x maxCols: [V xprev ; T xprev] (filterWhitened)
    RowMatrix X_;   // n x maxCols: xprev (filterWhitened)
    Eigen::Index lastCols_ = 0;  // the sequences of the last whitened update

    // q_j = stable_j + |rho_j|^2 for the sequences whose q_j lost digits, with W y in the
    // buffer (whitened already for a full R, unscaled for a diagonal one).
    void reflectedResidual(const WhiteningWeights& weights, const ConstMatrixRef& H, double* q);
    // Whether q = s - |z|^2 + |w|^2 lost digits to cancellation for any sequence (s, the
    // squared whitened innovations, in S_'s row 0; w in Y_); if so, S_'s row 1 gets |w|^2,
    // the first term of the stable sum that reflectedResidual completes.
    bool cancels(Eigen::Index cols, const Eigen::Ref<const Eigen::RowVectorXd>& q);

    // From z (U_) and s = |W e|^2 (S_'s row 0, to be multiplied by *ws where ws is not null),
    // over the first width columns (whole vectors): y = N^-1 z into Y_ and
    // q = s - |z|^2 + |y|^2 into S_'s row 3.
    void substitute(const ConstMatrixRef& N, const double* ws, Eigen::Index width);

    // E <- L^-1 E with the rows of E in the pixel order of a full R's factor.
    static void whiten(const WhiteningWeights& weights, Eigen::Ref<RowMatrix, 0, Eigen::OuterStride<>> E);

    // Where |W e|^2 exceeds the quadratic form by more than this factor, the difference
    // s - |z|^2 + |y|^2 would lose more than 10 of its 53 bits (a relative error
    // above about 2e-13), and the step takes the sum of non-negative terms instead.
    static constexpr double kCancellationRatio = 1024.0;
    static constexpr double kLostMean = 1e-6;
    // Roundings of x_{t|t}'s own size (per state) that a step's rounding may reach without
    // counting as lost.
    static constexpr double kMeanRoundings = 16.0;
    void markLostMeans(const double* reach, const ConstMatrixRef& xprev, const ConstMatrixRef& xf, double* q);
};

}  // namespace dytex_detail
