#include "dytex/detail/KalmanCore.h"

#include <Eigen/LU>

#include "dytex/detail/EigenDense.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "dytex/Dytex.h"
#include "dytex/detail/HouseholderRows.h"
#include "dytex/detail/SquareRootRules.h"

namespace dytex_detail {

namespace {

// A Cholesky pivot that is below this many roundings (per pixel) of its diagonal entry of the
// innovation covariance holds no digit of it: the matrix counts as singular there.
constexpr double kSingularPivot = 16 * std::numeric_limits<double>::epsilon();

RowMatrix fullMatrix(const CovMatrix& cov) {
    cv::Mat F;
    cov.toFullMatrix(F);
    return eigenView(F);
}

// The variances on the diagonal of cov, without forming the full matrix.
Eigen::VectorXd variances(const CovMatrix& cov) {
    switch (cov.covopt) {
        case CovMatrix::COV_IID: return Eigen::VectorXd::Constant(cov.n, cov.mtx.at<double>(0));
        case CovMatrix::COV_DIAG: return Eigen::Map<const Eigen::VectorXd>(cov.mtx.ptr<double>(), cov.n);
        default: return eigenView(cov.mtx).diagonal();
    }
}

}  // namespace

RowMatrix psdFactor(const RowMatrix& S) {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig{Eigen::MatrixXd(S)};
    const Eigen::VectorXd root = eig.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    return eig.eigenvectors() * root.asDiagonal();
}

namespace {

RowMatrix diagonalFactor(const RowMatrix& S) {
    return RowMatrix(S.diagonal().cwiseMax(0.0).cwiseSqrt().asDiagonal());
}

bool isDiagonal(const RowMatrix& S) {
    for (Eigen::Index i = 0; i < S.rows(); i++)
        for (Eigen::Index j = 0; j < S.cols(); j++)
            if (i != j && S(i, j) != 0.0) return false;
    return true;
}

// A factor Lq of the state noise covariance, Lq Lq' = Q with the rounding below zero
// clipped, from one eigen-decomposition (or the square roots of a diagonal Q); `indefinite`
// tells whether an eigenvalue lies below zero by more than the rounding of Q's entries.
RowMatrix factorStateNoise(const RowMatrix& Q, bool& indefinite) {
    indefinite = false;
    if (Q.size() == 0) return Q;
    const double tolerance = -1e-13 * Q.rows() * Q.cwiseAbs().maxCoeff();
    if (isDiagonal(Q)) {
        indefinite = Q.diagonal().minCoeff() < tolerance;
        return diagonalFactor(Q);
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig{Eigen::MatrixXd(Q)};
    indefinite = eig.eigenvalues().minCoeff() < tolerance;
    return eig.eigenvectors() * eig.eigenvalues().cwiseMax(0.0).cwiseSqrt().asDiagonal();
}

}  // namespace

double choleskyLogDet(const RowMatrix& S) { return choleskyLogDet(Eigen::LLT<Eigen::MatrixXd>{Eigen::MatrixXd(S)}); }

double choleskyLogDet(const Eigen::LLT<Eigen::MatrixXd>& llt) {
    if (llt.info() != Eigen::Success) return std::numeric_limits<double>::infinity();
    double ld = 0;
    for (Eigen::Index i = 0; i < llt.matrixLLT().rows(); i++) ld += std::log(llt.matrixLLT()(i, i));
    return std::isfinite(ld) ? 2.0 * ld : std::numeric_limits<double>::infinity();
}

KalmanCore::KalmanCore(const Dytex& dt)
    : n_(dt.C.cols), m_(dt.C.rows), k_(std::min(dt.C.rows, dt.C.cols)) {
    CV_Assert(dt.A.rows == n_ && dt.A.cols == n_ && dt.Q.mtx.rows == n_ && dt.Q.mtx.cols == n_);
    A_ = eigenView(dt.A);
    C_ = eigenView(dt.C);
    Q_ = eigenView(dt.Q.mtx);
    S0_ = fullMatrix(dt.S0);
    // A Q with an eigenvalue below zero by more than rounding (an invalid model met while EM
    // fails) has no factor: its predictions then add Q itself and factor the sum per step,
    // as the model asks.
    Lq_ = factorStateNoise(Q_, indefiniteQ_);
    // The full m x m R only where it is read: a full R, and the innovation form below.
    if (dt.R.covopt == CovMatrix::COV_FULL) Rfull_ = fullMatrix(dt.R);

    // W = R^-1/2 (diagonal) or L_R^-1 P (full, P the pixels in pixelOrder_), when R is
    // positive definite. WC is W C in the order of W's rows.
    RowMatrix WC;
    if (dt.R.covopt == CovMatrix::COV_FULL) {
        // The Cholesky factor of R with its pixels by increasing whitened length: row i of
        // L_R^-1 P C mixes the rows of pixels o[0 .. i] of C, so that a pixel whose row of C is
        // huge, taken last, stays in its own whitened row instead of swamping every later one.
        const Eigen::VectorXd r = Rfull_.diagonal();
        whitened_ = m_ > 0 && (r.array() > 0).all() && Rfull_.allFinite();
        if (whitened_) {
            Eigen::VectorXd weight(m_);
            for (int p = 0; p < m_; p++)
                weight(p) = scaledLength(C_.data() + static_cast<Eigen::Index>(p) * n_, n_) / std::sqrt(r(p));
            pixelOrder_.resize(m_);
            std::iota(pixelOrder_.begin(), pixelOrder_.end(), 0);
            std::stable_sort(pixelOrder_.begin(), pixelOrder_.end(),
                             [&](int a, int b) { return weight(a) < weight(b); });
            Eigen::MatrixXd Rp(m_, m_);
            RowMatrix Cp(m_, n_);
            for (int i = 0; i < m_; i++) {
                Cp.row(i) = C_.row(pixelOrder_[i]);
                for (int j = 0; j < m_; j++) Rp(i, j) = Rfull_(pixelOrder_[i], pixelOrder_[j]);
            }
            const Eigen::LLT<Eigen::MatrixXd> llt{Rp};
            whitened_ = llt.info() == Eigen::Success && llt.matrixLLT().diagonal().minCoeff() > 0;
            if (whitened_) {
                Lr_ = llt.matrixL();
                WC = Lr_.triangularView<Eigen::Lower>().solve(Cp);
                for (int p = 0; p < m_; p++) lnDetR_ += 2.0 * std::log(Lr_(p, p));
                invVariance_ = Eigen::VectorXd::Ones(m_);
            }
        }
        if (!whitened_) {
            pixelOrder_.clear();
            Lr_.resize(0, 0);
        }
    } else {
        const Eigen::VectorXd r = variances(dt.R);
        whitened_ = m_ > 0 && (r.array() > 0).all() && r.allFinite();
        if (whitened_) {
            WC = r.cwiseSqrt().cwiseInverse().asDiagonal() * C_;
            for (int p = 0; p < m_; p++) lnDetR_ += std::log(r(p));
            invVariance_ = r.cwiseInverse();
        } else {
            Rfull_ = fullMatrix(dt.R);
            if ((r.array() >= 0).all() && r.allFinite())
                for (int p = 0; p < m_; p++) {
                    (r(p) == 0 ? zeroPixels_ : positivePixels_).push_back(p);
                    if (r(p) > 0) {
                        positiveVariance_.conservativeResize(positiveVariance_.size() + 1);
                        positiveVariance_(positiveVariance_.size() - 1) = r(p);
                    }
                }
        }
    }
    if (whitened_) {
        // W C = Qc Rc, so that W C L = Qc (Rc L) and each step's update transforms an array
        // of the small k x n matrix Rc L.
        // The QR runs on the rows of W C in decreasing order of their length: with rows of
        // widely different lengths (R far from a multiple of I, or a huge entry of C) Householder
        // QR keeps each row's relative accuracy only in that order.
        // The order needs to be decreasing only roughly (within a modest factor): rows whose
        // lengths lie in the same band of a factor 4 keep the order of their weights 1 / r_p
        // (their own order under a single variance). HEM's reduced constants take Qc and Rc
        // from here (observationBasis), so that they share the basis of every step's N.
        std::vector<int> order(m_);
        std::iota(order.begin(), order.end(), 0);
        Eigen::VectorXd band(m_);
        for (int p = 0; p < m_; p++)
            band(p) = std::floor(std::log2(scaledLength(WC.data() + static_cast<Eigen::Index>(p) * n_, n_)) / 2);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return band(a) != band(b) ? band(a) > band(b) : invVariance_(a) > invVariance_(b);
        });
        Eigen::MatrixXd sorted(m_, n_);
        for (int i = 0; i < m_; i++) sorted.row(i) = WC.row(order[i]);
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr{sorted};
        const Eigen::MatrixXd sortedQc = qr.householderQ() * Eigen::MatrixXd::Identity(m_, k_);
        // Whitened row i is pixel i's, or pixel o[i]'s under a full R's pixel order: the
        // projection, the reflectors and the row order address pixels.
        const auto pixel = [&](int i) { return pixelOrder_.empty() ? i : pixelOrder_[i]; };
        rowOrder_.resize(m_);
        for (int i = 0; i < m_; i++) rowOrder_[i] = pixel(order[i]);
        Qc_.resize(m_, k_);
        for (int i = 0; i < m_; i++) Qc_.row(rowOrder_[i]) = sortedQc.row(i);
        const RowMatrix& Qc = Qc_;
        Rc_ = qr.matrixQR().topRows(k_).triangularView<Eigen::Upper>();
        if (dt.R.covopt == CovMatrix::COV_FULL) {
            // The mean step whitens the innovations by L_R^-1 itself.
            QcW_ = Qc.transpose();
        } else {
            const Eigen::VectorXd r = variances(dt.R);
            QcW_ = Qc.transpose() * r.cwiseSqrt().cwiseInverse().asDiagonal();
        }
        // H_i = I - beta_i v_i v_i' with v_i = (0 .. 0, 1, the QR's essential part below the
        // diagonal of column i); beta_i is 0 or in [1, 2].
        H_.setZero(m_, k_);
        for (int i = 0; i < k_; i++) {
            const double root = std::sqrt(qr.hCoeffs()(i));
            H_(rowOrder_[i], i) = root;
            for (int r = i + 1; r < m_; r++) H_(rowOrder_[r], i) = root * qr.matrixQR()(r, i);
        }
        // The factors of S0 and Q, once: a diagonal one by its square roots.
        L0_ = dt.S0.covopt == CovMatrix::COV_FULL ? psdFactor(S0_) : diagonalFactor(S0_);
        L_.resize(n_, n_);
        Lf_.resize(n_, n_);
        N_.resize(k_, k_);
        G_.resize(n_, k_);
        predictArray_.resize(2 * n_, n_);
        ALf_.resize(n_, n_);
        RcL_.resize(k_, n_);
        BL_.resize(n_, k_);
        updateArray_.setZero(k_ + n_, k_ + n_);
        triangularization_ = SortedTriangularization(std::max(2 * n_, k_ + n_), k_ + n_);
    }
}

void KalmanCore::carryMeanTransitions() {
    if (!whitened_ || carryTransitions_) return;
    carryTransitions_ = true;
    // The update array carries n more columns, the identity on the rows of [ B' L' ], which
    // the triangularisation turns into D (see meanStep).
    updateArray_.setZero(k_ + n_, k_ + 2 * n_);
    triangularization_ = SortedTriangularization(std::max(2 * n_, k_ + n_), k_ + 2 * n_);
}

void KalmanCore::step(int t) {
    if (whitened_) {
        if (t == 0)
            L_ = L0_;
        else
            predictFactor();
        if (t == 0) P_ = S0_;
        updateCovarianceFactor();
        if (carryTransitions_) meanStep(t);
        return;
    }
    if (t == 0) {
        P_ = S0_;
        Pmag_ = S0_.cwiseAbs();
    } else {
        const RowMatrix AV = A_ * V_;
        P_ = Q_;
        P_.noalias() += AV * A_.transpose();
        P_ = 0.5 * (P_ + P_.transpose()).eval();
        // V_{t-1} carries the rounding of P_{t-1}'s magnitudes, which A carries on.
        const RowMatrix absA = A_.cwiseAbs();
        const RowMatrix AM = absA * Pmag_;
        Pmag_ = Q_.cwiseAbs();
        Pmag_.noalias() += AM * absA.transpose();
    }
    updateInnovation();
}

void KalmanCore::predictFactor() {
    // P_{t|t-1} = A Lf Lf' A' + Q itself for the callers that take the covariance (the
    // smoothers' recursions hold with the model's Q exactly), a sum of a positive
    // semi-definite term and Q.
    ALf_.noalias() = A_ * Lf_;
    P_ = Q_;
    P_.noalias() += ALf_ * ALf_.transpose();
    if (indefiniteQ_) {
        L_ = psdFactor(P_);
        return;
    }
    // A Lf Lf' A' + Lq Lq' = X' X for X = [ (A Lf)' ; Lq' ] (2n x n); with X = Q R, L = R'.
    predictArray_.topRows(n_) = ALf_.transpose();
    predictArray_.bottomRows(n_) = Lq_.transpose();
    triangularization_.run(predictArray_, n_, 0, n_);
    L_ = predictArray_.topRows(n_).transpose();
}

void KalmanCore::updateCovarianceFactor() {
    // The array [ I 0 ; B' L' ] with B = Rc L; its QR's triangular factor holds N', G' and
    // Lf' (see the header).
    // The rows of [ B' L' ] by decreasing length, before the identity block where they are
    // longer than its rows (a signal-to-noise ratio above 1), else after it; the identity
    // block keeps its order and its zeros either way.
    const Eigen::Index k = k_, n = n_;
    RcL_.noalias() = Rc_ * L_;
    BL_ = RcL_.transpose();
    const RowMatrix& BL = BL_;
    double longest = 0;
    for (Eigen::Index i = 0; i < n; i++)
        longest = std::max(longest, std::hypot(scaledLength(BL.data() + i * BL.outerStride(), k),
                                               scaledLength(L_.data() + i, n, L_.outerStride())));
    const Eigen::Index identityRow = beforeIdentity(longest) ? n : 0, firstRow = beforeIdentity(longest) ? 0 : k;
    updateArray_.setZero();
    updateArray_.block(identityRow, 0, k, k).setIdentity();
    updateArray_.block(firstRow, 0, n, k) = BL;
    updateArray_.block(firstRow, k, n, n) = L_.transpose();
    if (carryTransitions_) updateArray_.block(firstRow, k + n, n, n).setIdentity();
    triangularization_.run(updateArray_, k + n, firstRow, firstRow + n);
    const RowMatrix& R = updateArray_;
    N_ = R.topLeftCorner(k, k).transpose();
    G_ = R.block(0, k, k, n).transpose();
    Lf_ = R.block(k, k, n, n).transpose();
    if (carryTransitions_) D_ = R.bottomRightCorner(n, n);

    // ln det(C P C' + R) = ln det R + ln det(N N'), each |N_kk| at least 1 in exact
    // arithmetic.
    lnDet_ = lnDetR_;
    for (Eigen::Index i = 0; i < k; i++) lnDet_ += 2.0 * std::log(std::abs(N_(i, i)));

    // P_{t|t} = Lf Lf'.
    V_.noalias() = Lf_ * Lf_.transpose();
}

void KalmanCore::meanStep(int t) {
    // x_{t|t} = x_p + G N^-1 Qc' W (y - C x_p) with x_p = A_t x_{t-1|t-1}, and
    // W C = Qc Rc, is T x_{t-1|t-1} + G N^-1 Qc' W y with T = (I - K C) A_t, K C = G N^-1 Rc;
    // the whitened innovation N^-1 Qc' W (y - C x_p) is N^-1 Qc' W y - V x_{t-1|t-1} with
    // V = N^-1 Rc A_t.
    const Eigen::Index n = n_;
    const RowMatrix At = t == 0 ? RowMatrix(RowMatrix::Identity(n, n)) : A_;
    const RowMatrix RcA = Rc_ * At;
    reach_ = N_.triangularView<Eigen::Lower>().solve(RcA);
    // T = A_t - G V subtracts two terms of the size of A_t, and keeps T only to the rounding
    // of A_t: where the update shrinks a large prediction (a huge A, or observations far more
    // precise than the prediction), T is far smaller than A_t and loses its digits. The
    // update's transformation also gives (I - K C) L = Lf D (D a block of an orthogonal
    // matrix), hence T = Lf D L^-1 A_t, a product of factors, wherever L is regular. Each
    // form is taken where its error bound is the smaller: |A_t| + |G| |V| for the
    // difference, |Lf| |L^-1| |L| |L^-1 A_t| (the solve's) for the product. A singular L
    // (Q = 0 with a singular prior) leaves only the difference.
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu{Eigen::MatrixXd(L_)};
    const Eigen::MatrixXd Linv = lu.inverse();
    const Eigen::MatrixXd X = lu.solve(Eigen::MatrixXd(At));
    const double productBound =
        Lf_.stableNorm() * Linv.stableNorm() * L_.stableNorm() * X.stableNorm();
    const double differenceBound = At.stableNorm() + G_.stableNorm() * reach_.stableNorm();
    const bool product = Linv.allFinite() && X.allFinite() && productBound < differenceBound;
    if (product) {
        transition_.noalias() = Lf_ * (D_ * X);
    } else {
        transition_ = At;
        transition_.noalias() -= G_ * reach_;
    }
    // The rounding of T (its bound), of T x and of G u, a few roundings each per entry.
    const double u = std::numeric_limits<double>::epsilon();
    const double transitionBound = (product ? productBound : differenceBound) + transition_.stableNorm();
    meanLoss_ = (n + 2) * u * transitionBound;
    gainLoss_ = (k_ + 2) * u * G_.stableNorm();
    transitionPreferred_ = transitionBound < At.stableNorm();
}

void KalmanCore::updateInnovation() {
    // S = C P C' + R; its Cholesky factor gives ln det S, and where S is not positive
    // definite the density is not finite (lnDet = +inf).
    const RowMatrix CP = C_ * P_;
    RowMatrix S = Rfull_;
    S.noalias() += CP * C_.transpose();
    const Eigen::LLT<Eigen::MatrixXd> llt{Eigen::MatrixXd(S)};
    // S is singular in exact arithmetic where C P C' is (a zero variance with fewer states than
    // pixels, or a singular P), yet its rounding can still let the Cholesky factorisation
    // pass. Pivot p of the factor, L_pp^2, is S_pp less what the earlier pivots explain; where
    // it is below the rounding of S_pp, it holds no digit of S and S counts as singular. That
    // rounding is relative to the magnitudes that S_pp sums, (|C| Pmag |C|')_pp + |R_pp|, with
    // Pmag those of the recursion that formed P, not to S_pp itself: with a zero variance the
    // exact observations leave P far smaller than the terms its rounding came from.
    const double tolerance = kSingularPivot * (m_ + n_);
    const RowMatrix absC = C_.cwiseAbs();
    const Eigen::VectorXd magnitude =
        (absC * Pmag_).cwiseProduct(absC).rowwise().sum() + Rfull_.diagonal().cwiseAbs();
    if (updateZeroVariances(magnitude, tolerance)) return;
    bool pd = llt.info() == Eigen::Success;
    for (int p = 0; p < m_ && pd; p++) {
        const double pivot = llt.matrixLLT()(p, p);
        pd = pivot > 0 && pivot * pivot > tolerance * magnitude(p);
    }
    lnDet_ = pd ? choleskyLogDet(llt) : std::numeric_limits<double>::infinity();
    if (pd) {
        icv_ = llt.solve(Eigen::MatrixXd::Identity(m_, m_));
        // S^-1 = L^-T L^-1.
        F_ = llt.matrixL().solve(Eigen::MatrixXd::Identity(m_, m_));
    } else {
        // The threshold before the decomposition: its Z factor is built for the rank the
        // decomposition finds, and a rank judged afterwards by another threshold would read
        // coefficients that were never computed.
        // Its pivots are judged, as the Cholesky pivots above, against the magnitudes S was
        // summed from: the decomposition's threshold is relative to its largest pivot (the
        // longest column of S), which is itself rounding where S all but cancelled.
        Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(m_, m_);
        const double longest = S.colwise().norm().maxCoeff();
        cod.setThreshold(longest > 0 ? tolerance * std::max(1.0, magnitude.maxCoeff() / longest) : tolerance);
        cod.compute(S);
        icv_ = cod.pseudoInverse();
        F_ = psdFactor(icv_).transpose();
    }
    K_.noalias() = CP.transpose() * icv_;
    // Joseph form: (I - K C) P (I - K C)' + K R K'.
    RowMatrix IKC = -K_ * C_;
    IKC.diagonal().array() += 1.0;
    const RowMatrix IKCP = IKC * P_;
    const RowMatrix KR = K_ * Rfull_;
    V_.noalias() = IKCP * IKC.transpose();
    V_.noalias() += KR * K_.transpose();
    V_ = 0.5 * (V_ + V_.transpose()).eval();
    // V carries the rounding of the magnitudes P was summed from, not of V itself: where the
    // observations determine a direction of the state (a zero variance), V is zero along it in
    // exact arithmetic and comes out as that rounding, which later steps would take for a
    // variance (and a gain or a smoothed covariance would amplify). Eigenvalues within it are
    // zero.
    const double floor = tolerance * Pmag_.diagonal().maxCoeff();
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig{Eigen::MatrixXd(V_)};
    Eigen::VectorXd lambda = eig.eigenvalues();
    const bool rounded = (lambda.array() != 0.0 && lambda.array().abs() <= floor).any();
    lambda = (lambda.array() > floor).select(lambda, 0.0);
    Lf_ = eig.eigenvectors() * lambda.cwiseSqrt().asDiagonal();
    if (rounded) V_.noalias() = Lf_ * Lf_.transpose();
}

bool KalmanCore::updateZeroVariances(const Eigen::VectorXd& magnitude, double tolerance) {
    const int z = static_cast<int>(zeroPixels_.size()), mp = static_cast<int>(positivePixels_.size()), n = n_;
    if (z == 0 || z > n) return false;
    // P = L L'. The zero-variance pixels observe B x with B = C_Z L (z x n) exactly; with the
    // QR B' = [Q1 Q2] [Rb ; 0], C_Z P C_Z' = Rb' Rb, their gain is K_Z = L Q1 Rb'^-1 and the
    // covariance they leave is L Q2 (L Q2)': a product of factors, no difference.
    const RowMatrix L = psdFactor(P_);
    Eigen::MatrixXd Bt(n, z);
    for (int i = 0; i < z; i++) Bt.col(i) = (C_.row(zeroPixels_[i]) * L).transpose();
    const Eigen::HouseholderQR<Eigen::MatrixXd> qrB{Bt};
    const Eigen::MatrixXd Rb = qrB.matrixQR().topRows(z).triangularView<Eigen::Upper>();
    // Rb_ii^2 is the Cholesky pivot of pixel Z_i in C_Z P C_Z': judged as updateInnovation
    // judges the pivots of S.
    for (int i = 0; i < z; i++)
        if (!(Rb(i, i) * Rb(i, i) > tolerance * magnitude(zeroPixels_[i]))) return false;
    const Eigen::MatrixXd Qb = qrB.householderQ();
    const Eigen::MatrixXd LQ1 = L * Qb.leftCols(z), L1 = L * Qb.rightCols(n - z);
    const Eigen::MatrixXd KZ = Rb.triangularView<Eigen::Upper>().solve(LQ1.transpose()).transpose();
    // The positive pixels, whitened (W = diag(r)^-1/2), against P1 = L1 L1': with
    // B+ = W C+ L1, the triangularisation of [ I B+ ; 0 L1 ] gives [ N 0 ; G Lf ] with
    // N N' = I + B+ B+', G N' = L1 B+' and Lf Lf' = P1 - G G', the filtered covariance.
    const Eigen::VectorXd w = positiveVariance_.cwiseSqrt().cwiseInverse();
    Eigen::MatrixXd Cp(mp, n);
    for (int i = 0; i < mp; i++) Cp.row(i) = C_.row(positivePixels_[i]);
    const Eigen::MatrixXd WCp = w.asDiagonal() * Cp;
    Eigen::MatrixXd Xt = Eigen::MatrixXd::Zero(mp + n - z, mp + n);
    Xt.topLeftCorner(mp, mp).setIdentity();
    Xt.block(mp, 0, n - z, mp) = (WCp * L1).transpose();
    Xt.block(mp, mp, n - z, n) = L1.transpose();
    const Eigen::HouseholderQR<Eigen::MatrixXd> qrX{Xt};
    const Eigen::MatrixXd Rx = qrX.matrixQR().triangularView<Eigen::Upper>();
    const Eigen::MatrixXd N = Rx.topLeftCorner(mp, mp).transpose();
    const Eigen::MatrixXd G = Rx.block(0, mp, mp, n).transpose();
    // ln det S = ln det(C_Z P C_Z') + ln det(C+ P1 C+' + R+).
    lnDet_ = 0;
    for (int i = 0; i < z; i++) lnDet_ += 2.0 * std::log(std::abs(Rb(i, i)));
    for (int i = 0; i < mp; i++) lnDet_ += std::log(positiveVariance_(i)) + 2.0 * std::log(std::abs(N(i, i)));
    // The mean step's m x m form: x += K_Z e_Z + Kp (e+ - C+ K_Z e_Z) with Kp = G N^-1 W, and
    // e' S^-1 e = |F e|^2 for F = [ Rb'^-1 0 ; -N^-1 W C+ K_Z  N^-1 W ] (rows Z, then +).
    const Eigen::MatrixXd NW = N.triangularView<Eigen::Lower>().solve(Eigen::MatrixXd(w.asDiagonal()));
    const Eigen::MatrixXd Kp = G * NW;
    const Eigen::MatrixXd CpKZ = Cp * KZ;
    Eigen::MatrixXd F = Eigen::MatrixXd::Zero(m_, m_);
    const Eigen::MatrixXd RbInvT = Rb.transpose().triangularView<Eigen::Lower>().solve(Eigen::MatrixXd::Identity(z, z));
    const Eigen::MatrixXd NWCK = -NW * CpKZ;
    K_.setZero(n, m_);
    const Eigen::MatrixXd KZrest = KZ - Kp * CpKZ;
    for (int i = 0; i < z; i++) {
        K_.col(zeroPixels_[i]) = KZrest.col(i);
        for (int j = 0; j < z; j++) F(j, zeroPixels_[i]) = RbInvT(j, i);
        for (int j = 0; j < mp; j++) F(z + j, zeroPixels_[i]) = NWCK(j, i);
    }
    for (int i = 0; i < mp; i++) {
        K_.col(positivePixels_[i]) = Kp.col(i);
        for (int j = 0; j < mp; j++) F(z + j, positivePixels_[i]) = NW(j, i);
    }
    icv_.noalias() = F.transpose() * F;
    F_ = F;
    Lf_.setZero(n, n);
    Lf_.leftCols(n - z) = Rx.block(mp, mp, n - z, n).transpose();
    V_.noalias() = Lf_ * Lf_.transpose();
    return true;
}

void KalmanCore::innovationForm(MatrixRef K, MatrixRef icv) const {
    if (!whitened_) {
        K = K_;
        icv = icv_;
        return;
    }
    // From the whitened factors, with Zw = Qc' W and Y = N^-1 Zw: K = G Y and
    // (C P C' + R)^-1 = W' (I - Qc Qc') W + Y' Y.
    RowMatrix Zw = QcW_;
    if (Lr_.size() > 0) {
        // Qc' W = Qc' L_R^-1 P: the columns of Qc' in whitened order, then back to pixels.
        RowMatrix Qp(k_, m_);
        for (int i = 0; i < m_; i++) Qp.col(i) = QcW_.col(pixelOrder_[i]);
        const RowMatrix Zp = Lr_.transpose().triangularView<Eigen::Upper>().solve(Qp.transpose()).transpose();
        for (int i = 0; i < m_; i++) Zw.col(pixelOrder_[i]) = Zp.col(i);
    }
    const RowMatrix Y = N_.triangularView<Eigen::Lower>().solve(Zw);
    K.noalias() = G_ * Y;
    if (Lr_.size() > 0) {
        icv = Eigen::MatrixXd(Rfull_).llt().solve(Eigen::MatrixXd::Identity(m_, m_));
    } else {
        icv.setZero();
        icv.diagonal() = invVariance_;
    }
    icv.noalias() -= Zw.transpose() * Zw;
    icv.noalias() += Y.transpose() * Y;
}

}  // namespace dytex_detail
