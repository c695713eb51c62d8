#include "dytex/detail/KalmanCore.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dytex/Dytex.h"

namespace dytex_detail {

namespace {

RowMatrix fullMatrix(const CovMatrix& cov) {
    cv::Mat F;
    cov.toFullMatrix(F);
    return eigenView(F);
}

}  // namespace

RowMatrix psdFactor(const RowMatrix& S) {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig{Eigen::MatrixXd(S)};
    const Eigen::VectorXd root = eig.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    return eig.eigenvectors() * root.asDiagonal();
}

double choleskyLogDet(const RowMatrix& S) {
    const Eigen::LLT<Eigen::MatrixXd> llt{Eigen::MatrixXd(S)};
    if (llt.info() != Eigen::Success) return std::numeric_limits<double>::infinity();
    double ld = 0;
    for (Eigen::Index i = 0; i < S.rows(); i++) ld += std::log(llt.matrixLLT()(i, i));
    return std::isfinite(ld) ? 2.0 * ld : std::numeric_limits<double>::infinity();
}

KalmanCore::KalmanCore(const Dytex& dt)
    : n_(dt.C.cols), m_(dt.C.rows), k_(std::min(dt.C.rows, dt.C.cols)) {
    CV_Assert(dt.A.rows == n_ && dt.A.cols == n_ && dt.Q.mtx.rows == n_ && dt.Q.mtx.cols == n_);
    A_ = eigenView(dt.A);
    C_ = eigenView(dt.C);
    Q_ = eigenView(dt.Q.mtx);
    S0_ = fullMatrix(dt.S0);
    Rfull_ = fullMatrix(dt.R);

    // W = R^-1/2 (diagonal) or L_R^-1 (full), when R is positive definite.
    RowMatrix WC;
    if (dt.R.covopt == CovMatrix::COV_FULL) {
        const Eigen::LLT<Eigen::MatrixXd> llt{Eigen::MatrixXd(Rfull_)};
        whitened_ = llt.info() == Eigen::Success && m_ > 0 &&
                    llt.matrixLLT().diagonal().minCoeff() > 0;
        if (whitened_) {
            Lr_ = llt.matrixL();
            WC = Lr_.triangularView<Eigen::Lower>().solve(C_);
            for (int p = 0; p < m_; p++) lnDetR_ += 2.0 * std::log(Lr_(p, p));
            invVariance_ = Eigen::VectorXd::Ones(m_);
        }
    } else {
        const Eigen::VectorXd r = Rfull_.diagonal();
        whitened_ = m_ > 0 && (r.array() > 0).all() && r.allFinite();
        if (whitened_) {
            WC = r.cwiseSqrt().cwiseInverse().asDiagonal() * C_;
            for (int p = 0; p < m_; p++) lnDetR_ += std::log(r(p));
            invVariance_ = r.cwiseInverse();
        }
    }
    if (whitened_) {
        // W C = Qc Rc, so that W C L = Qc (Rc L) and the singular value decomposition of each
        // step is that of the small k x n matrix Rc L.
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr{Eigen::MatrixXd(WC)};
        const Eigen::MatrixXd Qc = qr.householderQ() * Eigen::MatrixXd::Identity(m_, k_);
        Rc_ = qr.matrixQR().topRows(k_).triangularView<Eigen::Upper>();
        if (dt.R.covopt == CovMatrix::COV_FULL) {
            // The mean step whitens the innovations by L_R^-1 itself.
            QcW_ = Qc.transpose();
            WiQc_ = Qc;
        } else {
            const Eigen::VectorXd r = Rfull_.diagonal();
            QcW_ = Qc.transpose() * r.cwiseSqrt().cwiseInverse().asDiagonal();
            WiQc_ = r.cwiseSqrt().asDiagonal() * Qc;
        }
    }
}

void KalmanCore::step(int t) {
    if (t == 0) {
        P_ = S0_;
    } else if (whitened_) {
        // A P_{t-1|t-1} A' + Q with P_{t-1|t-1} = B B': symmetric and positive semi-definite.
        const RowMatrix AB = A_ * B_;
        P_ = Q_;
        P_.noalias() += AB * AB.transpose();
    } else {
        const RowMatrix AV = A_ * V_;
        P_ = Q_;
        P_.noalias() += AV * A_.transpose();
        P_ = 0.5 * (P_ + P_.transpose()).eval();
    }
    if (whitened_)
        updateWhitened();
    else
        updateInnovation();
}

void KalmanCore::updateWhitened() {
    // P = L L' and W C L = Qc (Rc L) = (Qc Us) diag(s) V'.
    const RowMatrix L = psdFactor(P_);
    const Eigen::MatrixXd RcL = Rc_ * L;
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(RcL, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::VectorXd s = Eigen::VectorXd::Zero(n_);
    s.head(k_) = svd.singularValues();
    const Eigen::VectorXd s2 = s.cwiseAbs2();

    // ln det(C P C' + R) = ln det R + sum_k ln(1 + s_k^2).
    lnDet_ = lnDetR_;
    for (int i = 0; i < k_; i++) lnDet_ += std::log1p(s2(i));

    // P_{t|t} = B B', B = L V diag(1 / sqrt(1 + s^2)).
    const RowMatrix LV = L * svd.matrixV();
    B_ = LV * (1.0 + s2.array()).rsqrt().matrix().asDiagonal();
    V_.noalias() = B_ * B_.transpose();

    // The mean step's factors.
    const Eigen::MatrixXd Us = svd.matrixU().leftCols(k_);
    d_ = (1.0 + s2.head(k_).array()).inverse().matrix();
    G_ = LV.leftCols(k_) * (s.head(k_).array() * d_.array()).matrix().asDiagonal();
    Z_.noalias() = Us.transpose() * QcW_;
    Ub_.noalias() = WiQc_ * Us;
}

void KalmanCore::updateInnovation() {
    // S = C P C' + R; its Cholesky factor gives ln det S, and where S is not positive
    // definite the density is not finite (lnDet = +inf).
    const RowMatrix CP = C_ * P_;
    RowMatrix S = Rfull_;
    S.noalias() += CP * C_.transpose();
    const Eigen::LLT<Eigen::MatrixXd> llt{Eigen::MatrixXd(S)};
    const bool pd = llt.info() == Eigen::Success && llt.matrixLLT().diagonal().minCoeff() > 0;
    lnDet_ = pd ? choleskyLogDet(S) : std::numeric_limits<double>::infinity();
    icv_ = pd ? RowMatrix(llt.solve(Eigen::MatrixXd::Identity(m_, m_)))
              : RowMatrix(S.completeOrthogonalDecomposition().pseudoInverse());
    K_.noalias() = CP.transpose() * icv_;
    // Joseph form: (I - K C) P (I - K C)' + K R K'.
    RowMatrix IKC = -K_ * C_;
    IKC.diagonal().array() += 1.0;
    const RowMatrix IKCP = IKC * P_;
    const RowMatrix KR = K_ * Rfull_;
    V_.noalias() = IKCP * IKC.transpose();
    V_.noalias() += KR * K_.transpose();
    V_ = 0.5 * (V_ + V_.transpose()).eval();
    B_ = psdFactor(V_);
}

void KalmanCore::innovationForm(MatrixRef K, MatrixRef icv) const {
    if (!whitened_) {
        K = K_;
        icv = icv_;
        return;
    }
    // From the whitened factors, with Zw = U' W: K = G Zw and
    // (C P C' + R)^-1 = W'W - Zw' diag(s^2 / (1 + s^2)) Zw.
    RowMatrix Zw = Z_;
    if (Lr_.size() > 0)
        Zw = Lr_.transpose().triangularView<Eigen::Upper>().solve(Z_.transpose()).transpose();
    K.noalias() = G_ * Zw;
    const Eigen::VectorXd keep = (1.0 - d_.array()).matrix();
    if (Lr_.size() > 0) {
        icv = Eigen::MatrixXd(Rfull_).llt().solve(Eigen::MatrixXd::Identity(m_, m_));
    } else {
        icv.setZero();
        icv.diagonal() = invVariance_;
    }
    icv.noalias() -= Zw.transpose() * keep.asDiagonal() * Zw;
}

}  // namespace dytex_detail
