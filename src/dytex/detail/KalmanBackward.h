#pragma once
// The covariance side of the smoother, one step back at a time: the smoothed covariance,
// the lag-one smoothed covariance, the sensitivity of the smoothed state on the filtered one
// and the Rauch-Tung-Striebel gain. EM's smoother and HEM's reduced-component caches both
// take them from here.
//
// Two filters meet at each step. The forward one gives x_t = x_{t|t} + B u and x_{t+1} =
// A x_{t|t} + A B u + Qh v with (u, v) ~ N(0, I) given y_0 .. y_t (V_t = B B' from the
// forward step, Q = Qh Qh'). The backward one keeps what y_{t+1} .. y_T say about x_{t+1} as
// a whitened pseudo-observation Z x_{t+1} = z + e, e ~ N(0, I) (Z n x n upper triangular,
// rows of zeros where nothing is known). It observes (u, v) through H = [ Z A B, Z Qh ], so
// one whitened update of the joint, the QR of [ H ; I ] = H' [ Rj ; 0 ] (Rj'Rj = I + H'H,
// |Rj^-1| <= 1), gives with P = Rj^-T [ B' ; 0 ], W = Rj^-T [ (A B)' ; Qh' ]
//   Vs_t = P'P,   Cov[x_{t+1}, x_t | all] = W'P,
// products of factors without a difference of large terms, and no recursion that carries
// the rounding of Vs_{t+1} into Vs_t. A lag-one covariance of the size of A B (a tiny A)
// keeps its digits: the parts of P and W that are not of that size multiply parts that
// are. For the means, with G = Rj^-T H',
//   x_{t|T} = x_{t|t} + Ks_t (z_{t+1} - Z A x_{t|t}),   Ks_t = P'G,
// so the smoothed state depends on the filtered one through E_t = I - Ks_t Z A, and on the
// later frames only through z_{t+1}: x_{t|T} = E_t x_{t|t} + Ks_t z_{t+1}.
//
// The backward filter then steps to x_t: x_{t+1} = A x_t + Qh v makes Z A x_t = z + e'
// with Cov e' = I + Z Qh Qh' Z' = T'T (QR of [ I ; Qh'Z' ]), whitened as T^-T Z A x_t, and
// the frame y_t adds its whitened rows Rc x_t (W C = Qc Rc from KalmanCore); the QR of the
// stacked rows brings them back to n. The same transformation, applied to the right-hand
// sides [ T^-T z_{t+1} ; Qc' W y_t ], gives z_t = Mz_t z_{t+1} + Mu_t Qc' W y_t. Every array
// goes to its QR with its rows in decreasing length. Nothing here inverts A or a covariance.
//
// The gain J_t = V_t A' P_{t+1}^-1, for the callers that still carry the means through it,
// comes from the QR of the array X = [ (A B)' B' ; Qh' 0 ] = H [ R11 R12 ; 0 S ]
// (X'X the joint covariance of (x_{t+1}, x_t) given y_0 .. y_t, P_{t+1} = R11'R11,
// A V_t = R11'R12): it is (R11^-1 R12)' where R11 has no
// diagonal entry at the rounding of its column; otherwise it is the pseudo-inverse form,
// exact on the range of P_{t+1}, from the decomposition of F = [A B, Qh] with its rows scaled
// to unit length, so that only singular values at the rounding of F's entries are dropped.
//
// Without whitened observation rows (an observation variance of 0) the backward filter has
// no information form; the step then takes the Rauch-Tung-Striebel recursion
//   Vs_t = S'S + J_t Vs_{t+1} J_t',   Cov[x_{t+1}, x_t | all] = Vs_{t+1} J_t',
// exact there, and the caller keeps its own sensitivity recursion.
#include <Eigen/SVD>

#include <vector>

#include "dytex/detail/HouseholderRows.h"
#include "dytex/detail/RowMajor.h"

namespace dytex_detail {

// The growth of rounding (1e4 eps, about 2e-12) up to which the smoother keeps the
// two-filter form's means and lag-one covariance W'P without weighing the other forms: the
// models of ordinary signal-to-noise ratios keep the bits they have always had.
constexpr double kModestRounding = 1e4;

class KalmanBackward {
public:
    // The model's A, a factor of its Q, Qh Qh' = Q (n x n; KalmanCore::stateNoiseFactor),
    // and the whitened observation factor Rc (k x n; KalmanCore::observationFactor), empty
    // for the recursion of an observation variance of 0.
    // withMeans: the steps of the two-filter form give the matrices of the means
    // (smoothingGain, infoTransition, infoObservation) in place of the gain J_t, which they
    // leave untouched (smootherGain gives it where it is wanted).
    KalmanBackward(const ConstMatrixRef& A, const ConstMatrixRef& Qh, const ConstMatrixRef& Rc,
                   bool withMeans = false);

    // Whether the two-filter form runs (Rc given).
    bool twoFilter() const { return twoFilter_; }

    // Step back from t+1 to t, the steps in order t = tau-2 .. 0: from B (B B' = V_t) and
    // Vs_{t+1}, the gain J_t, Vs_t and X_{t+1} = Cov[x_{t+1}, x_t | all] (all n x n; the
    // outputs share no storage with the inputs). The last step (t = 0) leaves the backward
    // filter where it is: no step follows that would read it (infoTransition and
    // infoObservation are then not set).
    void step(const ConstMatrixRef& B, const ConstMatrixRef& VsNext, MatrixRef J, MatrixRef Vs,
              MatrixRef X, bool last = false);

    // The gain J_t of the step from B (the step's own in every form but the two-filter form
    // with the means).
    void smootherGain(const ConstMatrixRef& B, MatrixRef J);

    // After a step of the two-filter form: whether its X = W'P loses at most kModestRounding
    // roundings of X, and so stays.
    bool lagOneKept(const ConstMatrixRef& X) const;
    // After a step of the two-filter form (X = W'P from it, Vs = Vs_t, VsNext = Vs_{t+1}, J =
    // J_t): X replaced by the form of Cov[x_{t+1}, x_t | all] whose rounding is the smallest
    // of three, each a sum of products without differences of large terms where it is
    // chosen:
    //   W'P                         rounding |W| |P|: a nearly singular J_t, a huge prior;
    //   Vs_{t+1} J_t'               |Vs_{t+1}| |J_t|: frames that pin the states down, where
    //                               W'P is far smaller than |W| |P|;
    //   A Vs_t + Qh Cov[v, x_t]     |A| |Vs_t| + |Qh| |Cov[v, x_t]|: a tiny A, where both of
    //                               the others are of the size of the noise, not of A.
    // The last takes Cov[v, x_t | all] = -(I + Hv'Hv)^-1 Hv'Hu Cov[u | all] B' (H = [ Hu Hv ]),
    // v given u observed through Hv alone, so that a small Hu = Z A B keeps its digits.
    void chooseLagOne(const ConstMatrixRef& VsNext, const ConstMatrixRef& J, const ConstMatrixRef& Vs, MatrixRef X);

    // After a step of the two-filter form with the means: E_t = d x_{t|T} / d x_{t|t} with
    // the frames fixed (n x n).
    const RowMatrix& filteredSensitivity() const { return E_; }
    // With the means: Ks_t (n x n), and Mz_t (n x n) and Mu_t (n x k) of z_t = Mz_t z_{t+1} +
    // Mu_t Qc' W y_t (z_{tau-1} = Qc' W y_{tau-1}, padded with zeros to n rows).
    auto smoothingGain() const { return Ks_.leftCols(n_); }
    auto infoTransition() const { return stacked_.block(0, n_, n_, n_); }
    auto infoObservation() const { return stacked_.block(0, 2 * n_, n_, k_); }
    // With the means, after a step: the joint update's solved columns [ P W G ] (2n x 3n) and
    // Z A (Z of x_{t+1}), so that x_{t+1|T} = A x_{t|t} + W'G (z_{t+1} - Z A x_{t|t}).
    const RowMatrix& jointSolution() const { return solved_; }
    const RowMatrix& observedTransition() const { return ZA_; }
    // After a step of the two-filter form: H = [ Z A B, Z Qh ], how the joint update observes
    // (u, v); its size bounds the condition of Rj.
    const RowMatrix& jointObservation() const { return H_; }

private:
    // J_t from the triangular factor in array_ (the pseudo-inverse form where R11 is
    // singular to rounding); in the recursion form also the factor of V_t - J P J'.
    void gain(const ConstMatrixRef& B, MatrixRef J);
    void pseudoInverseGain(const ConstMatrixRef& B, MatrixRef J);
    double jointLagOneRounding() const;  // |W'| |P|
    void jointUpdate(const ConstMatrixRef& B, MatrixRef Vs, MatrixRef X);
    void absorbFrame();
    // length_ and order_ of the n rows of M over their first `cols` entries.
    void orderRows(const RowMatrix& M, int cols);

    int n_, k_;
    bool twoFilter_, withMeans_;
    RowMatrix A_, Qh_, Rc_;
    SortedTriangularization triangularization_;
    // The joint array X (brought to [ R11 R12 ; 0 S ]) and J'.
    RowMatrix array_, gainT_;
    // The backward filter's factor Z, A B, H, the joint array [ H ; I ], the right-hand
    // sides (then [ P W G ]), Z A, Ks and E.
    RowMatrix Z_, AB_, H_, joint_, solved_, ZA_, Ks_, E_;
    // Its step to x_t: the array [ I ; Qh' Z' ] and the stacked rows [ T^-T Z A ; Rc ],
    // with the means followed by the columns [ T^-T 0 ; 0 I ] that become [ Mz Mu ].
    RowMatrix noise_, stacked_;
    // Pseudo-inverse form: F = [A B, Qh] with rows scaled to unit length, its decomposition.
    Eigen::VectorXd rowScale_;
    Eigen::MatrixXd F_;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd_;
    RowMatrix BW_;
    // Recursion form: the factor of V_t - J P J' (n columns or up to 2n), and products.
    RowMatrix condFactor_, P1_, P2_;
    int condCols_ = 0;
    // The arrays' rows go in sorted: lengths and decreasing order of a block's rows, those of
    // an identity block, of Qh' and of Rc (fixed), and the blocks before they are placed:
    // (Z Qh)', [ T^-T Z A  T^-T ] and (A B)'.
    std::vector<double> length_;
    std::vector<int> order_;
    std::vector<double> unitLength_;
    std::vector<int> unitOrder_;
    std::vector<double> noiseLength_, observationLength_;
    std::vector<int> noiseOrder_, observationOrder_;
    RowMatrix noiseRows_, top_, abT_;
    // chooseLagOne: the array [ Hv ; I ], Hv'Hu solved to (I + Hv'Hv)^-1 Hv'Hu, Rj^-1 P.
    RowMatrix noiseArray_, coupling_, covU_, lagOne_;
};

}  // namespace dytex_detail
