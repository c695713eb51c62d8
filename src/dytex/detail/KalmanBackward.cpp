#include "dytex/detail/KalmanBackward.h"

#include <cmath>
#include <limits>

#include "dytex/detail/SquareRootRules.h"
namespace dytex_detail {

namespace {

// The rows of two blocks, each given by its rows' lengths and their decreasing order, in the
// order one stable sort of the two blocks stacked (first over second) gives: put(fromFirst,
// row) for each in turn. A row of the second block goes ahead only of strictly shorter ones.
template <class Put>
void mergeByLength(const double* firstLength, const int* firstOrder, int firstCount,
                   const double* secondLength, const int* secondOrder, int secondCount, Put put) {
    int i = 0, j = 0;
    while (i < firstCount || j < secondCount) {
        if (j < secondCount && (i == firstCount || secondLength[secondOrder[j]] > firstLength[firstOrder[i]]))
            put(false, secondOrder[j++]);
        else
            put(true, firstOrder[i++]);
    }
}

}  // namespace

KalmanBackward::KalmanBackward(const ConstMatrixRef& A, const ConstMatrixRef& Qh,
                               const ConstMatrixRef& Rc, bool withMeans)
    : n_(static_cast<int>(A.rows())), k_(static_cast<int>(Rc.rows())), twoFilter_(Rc.size() > 0),
      withMeans_(withMeans), A_(A), Qh_(Qh),
      triangularization_(3 * n_ + k_, 2 * n_ + k_ + 1), array_(2 * n_, 2 * n_), gainT_(n_, n_),
      rowScale_(n_), F_(n_, 2 * n_), svd_(n_, 2 * n_, Eigen::ComputeFullU | Eigen::ComputeFullV),
      BW_(n_, 2 * n_), length_(n_), order_(n_), unitLength_(2 * n_, 1.0), unitOrder_(2 * n_),
      noiseLength_(n_), noiseOrder_(n_), abT_(n_, n_) {
    // The rows of an identity block are of length 1 and in order; those of Qh' do not change.
    for (int i = 0; i < 2 * n_; i++) unitOrder_[i] = i;
    for (int i = 0; i < n_; i++) noiseLength_[i] = scaledLength(Qh_.data() + i, n_, Qh_.outerStride());
    decreasingOrder(noiseLength_.data(), n_, noiseOrder_.data());
    if (twoFilter_) {
        Rc_ = Rc;
        // What y_T says about x_T: its whitened rows, Rc x_T = Qc' W y_T + e.
        Z_.setZero(n_, n_);
        Z_.topRows(k_) = Rc_;
        AB_.resize(n_, n_);
        H_.resize(n_, 2 * n_);
        joint_.resize(3 * n_, 2 * n_);
        solved_.resize(2 * n_, 3 * n_);
        ZA_.resize(n_, n_);
        Ks_.resize(n_, n_);
        E_.resize(n_, n_);
        noise_.resize(2 * n_, n_);
        noiseRows_.resize(n_, n_);
        top_.resize(n_, withMeans_ ? 2 * n_ : n_);
        stacked_.resize(n_ + k_, withMeans_ ? 2 * n_ + k_ : n_);
        observationLength_.resize(k_);
        observationOrder_.resize(k_);
        for (int i = 0; i < k_; i++) observationLength_[i] = scaledLength(Rc_.row(i).data(), n_);
        decreasingOrder(observationLength_.data(), k_, observationOrder_.data());
    } else {
        condFactor_.resize(n_, 2 * n_);
        P1_.resize(n_, n_);
        P2_.resize(n_, n_);
    }
}

void KalmanBackward::orderRows(const RowMatrix& M, int cols) {
    for (int i = 0; i < n_; i++) length_[i] = scaledLength(M.row(i).data(), cols);
    decreasingOrder(length_.data(), n_, order_.data());
}

void KalmanBackward::gain(const ConstMatrixRef& B, MatrixRef J) {
    const int n = n_;
    const RowMatrix& R = array_;
    // The Householder QR keeps each column of the array to the rounding of its length, the
    // length of column i of R11: a diagonal entry within that rounding may be zero.
    bool singular = false;
    for (int i = 0; i < n && !singular; i++) {
        const double scale = R.col(i).head(i + 1).norm();
        singular = pivotVanishes(std::abs(R(i, i)), scale, 2 * n);
    }
    if (singular) {
        pseudoInverseGain(B, J);
        return;
    }
    // J_t' = R11^-1 R12.
    gainT_ = R.topRightCorner(n, n);
    R.topLeftCorner(n, n).triangularView<Eigen::Upper>().solveInPlace(gainT_);
    J = gainT_.transpose();
    if (!twoFilter_) {
        // V_t - J_t P_{t+1} J_t' = S'S.
        condFactor_.leftCols(n) = R.bottomRightCorner(n, n).transpose();
        condCols_ = n;
    }
}

void KalmanBackward::pseudoInverseGain(const ConstMatrixRef& B, MatrixRef J) {
    const int n = n_;
    // D^+ F = U diag(s) W' with D the rows' lengths (a zero row stays zero). With P = F F',
    // J = B W_1k diag(1 / s) U_k' D^+ satisfies J P = V A' on the kept part, and
    // V - J P J' = (B W_1r)(B W_1r)' with W_1r the remaining columns of W's first n rows.
    F_.leftCols(n).noalias() = A_ * B;
    F_.rightCols(n) = Qh_;
    for (int i = 0; i < n; i++) {
        const double length = F_.row(i).norm();
        rowScale_(i) = length > 0 ? 1.0 / length : 0.0;
        F_.row(i) *= rowScale_(i);
    }
    svd_.compute(F_);
    const Eigen::VectorXd& s = svd_.singularValues();
    const double tol = s(0) * roundingTolerance(2 * n);
    int k = 0;
    while (k < n && s(k) > tol) k++;
    BW_.noalias() = B * svd_.matrixV().topRows(n);
    for (int i = 0; i < k; i++) BW_.col(i) /= s(i);
    // J_t = (B W_1k diag(1/s)) U_k' D^+
    J.noalias() = BW_.leftCols(k) * svd_.matrixU().leftCols(k).transpose();
    J = J * rowScale_.asDiagonal();
    if (!twoFilter_) {
        condCols_ = 2 * n - k;
        condFactor_.leftCols(condCols_) = BW_.rightCols(condCols_);
    }
}

void KalmanBackward::jointUpdate(const ConstMatrixRef& B, MatrixRef Vs, MatrixRef X) {
    const int n = n_;
    // H = [ Z A B, Z Qh ], and the QR of [ H ; I ] gives Rj, Rj'Rj = I + H'H.
    AB_.noalias() = A_ * B;
    H_.leftCols(n).noalias() = Z_ * AB_;
    H_.rightCols(n).noalias() = Z_ * Qh_;
    // Rows in decreasing length: H's rows sorted, the identity's (of length 1) between those
    // at least that long and the shorter ones.
    orderRows(H_, 2 * n);
    int row = 0;
    mergeByLength(length_.data(), order_.data(), n, unitLength_.data(), unitOrder_.data(), 2 * n,
                  [&](bool fromH, int i) {
                      if (fromH) {
                          joint_.row(row++) = H_.row(i);
                      } else {
                          joint_.row(row).setZero();
                          joint_(row++, i) = 1.0;
                      }
                  });
    triangularization_.runInOrder(joint_, 2 * n);
    // Rj' [ P W G ] = [ [B' ; 0], [(A B)' ; Qh'], H' ]; G only for the means.
    solved_.block(n, 0, n, n).setZero();
    solved_.block(0, 0, n, n) = B.transpose();
    solved_.block(0, n, n, n) = AB_.transpose();
    solved_.block(n, n, n, n) = Qh_.transpose();
    if (withMeans_) solved_.rightCols(n) = H_.transpose();
    joint_.topRows(2 * n).triangularView<Eigen::Upper>().transpose().solveInPlace(
        solved_.leftCols(withMeans_ ? 3 * n : 2 * n));
    const auto P = solved_.leftCols(n), W = solved_.middleCols(n, n), G = solved_.rightCols(n);
    // Vs_t = P'P, Cov[x_{t+1}, x_t | all] = W'P.
    Vs.noalias() = P.transpose() * P;
    for (int i = 1; i < n; i++)
        for (int j = 0; j < i; j++) Vs(i, j) = Vs(j, i);
    X.noalias() = W.transpose() * P;
    ZA_.noalias() = Z_ * A_;
    if (!withMeans_) return;
    // Ks = P'G, E = I - Ks Z A.
    Ks_.noalias() = P.transpose() * G;
    E_.noalias() = -Ks_ * ZA_;
    E_.diagonal().array() += 1.0;
}

namespace {

// The largest absolute row sum: how much a product by M can grow the rounding of its other
// factor.
double normInf(const ConstMatrixRef& M) { return M.cwiseAbs().rowwise().sum().maxCoeff(); }

}  // namespace

bool KalmanBackward::lagOneKept(const ConstMatrixRef& X) const {
    return jointLagOneRounding() <= kModestRounding * normInf(X);
}

double KalmanBackward::jointLagOneRounding() const {
    const int n = n_;
    return normInf(solved_.middleCols(n, n).transpose()) * normInf(solved_.leftCols(n));
}

void KalmanBackward::chooseLagOne(const ConstMatrixRef& VsNext, const ConstMatrixRef& J, const ConstMatrixRef& Vs,
                                  MatrixRef X) {
    const int n = n_;
    const auto P = solved_.leftCols(n);
    const double joint = jointLagOneRounding();
    const double gain = normInf(VsNext) * normInf(J.transpose());
    // Through the noise: Rv'Rv = I + Hv'Hv from the QR of [ Hv ; I ], coupling =
    // Rv^-1 Rv^-T Hv'Hu, covU = Cov[u | all] B' = the top rows of Rj^-1 P.
    const auto Hu = H_.leftCols(n), Hv = H_.rightCols(n);
    noiseArray_.resize(2 * n, n);
    noiseArray_.topRows(n) = Hv;
    noiseArray_.bottomRows(n).setIdentity();
    triangularization_.run(noiseArray_, n, 0, n);
    const auto Rv = noiseArray_.topRows(n).triangularView<Eigen::Upper>();
    coupling_.noalias() = Hv.transpose() * Hu;
    Rv.transpose().solveInPlace(coupling_);
    Rv.solveInPlace(coupling_);
    covU_ = P;
    joint_.topRows(2 * n).triangularView<Eigen::Upper>().solveInPlace(covU_);
    const auto covUx = covU_.topRows(n);
    const double noise = normInf(A_) * normInf(Vs) + normInf(Qh_) * normInf(coupling_) * normInf(covUx);
    if (joint <= gain && joint <= noise) return;
    if (gain <= noise) {
        X.noalias() = VsNext * J.transpose();
        return;
    }
    // Cov[x_{t+1}, x_t] = A Vs_t + Qh Cov[v, x_t], Cov[v, x_t] = -coupling Cov[u | all] B'.
    lagOne_.noalias() = coupling_ * covUx;
    X.noalias() = A_ * Vs;
    X.noalias() -= Qh_ * lagOne_;
}

void KalmanBackward::absorbFrame() {
    const int n = n_, k = k_;
    // Through the transition: Z A x_t = z + e', Cov e' = I + (Z Qh)(Z Qh)' = T'T, the rows
    // of (Z Qh)' longer than 1 before the identity's, the others after.
    noiseRows_.noalias() = (Z_ * Qh_).transpose();
    orderRows(noiseRows_, n);
    int row = 0;
    mergeByLength(unitLength_.data(), unitOrder_.data(), n, length_.data(), order_.data(), n,
                  [&](bool fromIdentity, int i) {
                      if (fromIdentity) {
                          noise_.row(row).setZero();
                          noise_(row++, i) = 1.0;
                      } else {
                          noise_.row(row++) = noiseRows_.row(i);
                      }
                  });
    triangularization_.runInOrder(noise_, n);
    // Whitened: T^-T Z A, stacked on the frame's rows Rc and brought back to n rows; with the
    // means followed by T^-T and the frame's identity.
    top_.leftCols(n) = ZA_;
    if (withMeans_) top_.rightCols(n).setIdentity();
    noise_.topRows(n).triangularView<Eigen::Upper>().transpose().solveInPlace(top_);
    orderRows(top_, n);
    row = 0;
    mergeByLength(length_.data(), order_.data(), n, observationLength_.data(), observationOrder_.data(), k,
                  [&](bool fromTop, int i) {
                      auto out = stacked_.row(row++);
                      if (fromTop) {
                          out.head(top_.cols()) = top_.row(i);
                          if (withMeans_) out.tail(k).setZero();
                      } else {
                          out.head(n) = Rc_.row(i);
                          if (withMeans_) {
                              out.tail(n + k).setZero();
                              out(2 * n + i) = 1.0;
                          }
                      }
                  });
    triangularization_.runInOrder(stacked_, n);
    Z_ = stacked_.topLeftCorner(n, n).triangularView<Eigen::Upper>();
}

void KalmanBackward::step(const ConstMatrixRef& B, const ConstMatrixRef& VsNext, MatrixRef J,
                          MatrixRef Vs, MatrixRef X, bool last) {
    const int n = n_;
    if (n == 0) return;
    if (twoFilter_) {
        jointUpdate(B, Vs, X);
        if (!last) absorbFrame();
        if (withMeans_) return;
    }
    smootherGain(B, J);
    if (twoFilter_) return;
    // Vs_t = (conditional factor)(conditional factor)' + J Vs_{t+1} J'
    P1_.noalias() = J * VsNext;
    P2_.noalias() = P1_ * J.transpose();
    P2_.noalias() += condFactor_.leftCols(condCols_) * condFactor_.leftCols(condCols_).transpose();
    Vs = 0.5 * (P2_ + P2_.transpose());
    // X_{t+1} = Vs_{t+1} J_t'
    X.noalias() = VsNext * J.transpose();
}

void KalmanBackward::smootherGain(const ConstMatrixRef& B, MatrixRef J) {
    const int n = n_;
    // X = [ (A B)' B' ; Qh' 0 ] -> [ R11 R12 ; 0 S ], its rows in decreasing length of their
    // first n entries.
    abT_.noalias() = (A_ * B).transpose();
    orderRows(abT_, n);
    int row = 0;
    mergeByLength(length_.data(), order_.data(), n, noiseLength_.data(), noiseOrder_.data(), n,
                  [&](bool fromAB, int i) {
                      auto out = array_.row(row++);
                      if (fromAB) {
                          out.head(n) = abT_.row(i);
                          out.tail(n) = B.col(i).transpose();
                      } else {
                          out.head(n) = Qh_.col(i).transpose();
                          out.tail(n).setZero();
                      }
                  });
    triangularization_.runInOrder(array_, n);
    gain(B, J);
}

}  // namespace dytex_detail
