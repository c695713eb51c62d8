#include "dytex/detail/LdsMaximiser.h"

#include "dytex/detail/RowMajor.h"
#include <Eigen/Cholesky>

#include "utils/utils.h"

namespace dytex_detail {

namespace {

// One factorisation of a symmetric moment matrix M, solved against from the right.
class MomentFactor {
public:
    explicit MomentFactor(const cv::Mat& M) : M_(M), llt_(Eigen::MatrixXd(eigenView(M))) {
        CV_Assert(M.rows == M.cols && M.type() == CV_64F);
    }

    bool positiveDefinite() const { return llt_.info() == Eigen::Success; }

    // X M = B, i.e. M X' = B' for the symmetric M: by the Cholesky factor when M is positive
    // definite, else by LU. A singular M leaves X unset.
    MomentSolve solveRight(const cv::Mat& B, cv::Mat& X) const {
        CV_Assert(B.cols == M_.rows && B.type() == CV_64F);
        if (positiveDefinite()) {
            X.create(B.rows, B.cols, CV_64F);
            eigenView(X) = llt_.solve(Eigen::MatrixXd(eigenView(B).transpose())).transpose();
            return MomentSolve::Cholesky;
        }
        cv::Mat Xt;
        if (!cv::solve(M_.t(), B.t(), Xt, cv::DECOMP_LU)) return MomentSolve::Singular;
        X = Xt.t();
        return MomentSolve::LU;
    }

    // |L^-1 B'|^2 = tr(B M^-1 B') with M = L L', a sum of squares; positive definite M only.
    double quadraticTrace(const cv::Mat& B) const {
        CV_Assert(positiveDefinite());
        return llt_.matrixL().solve(Eigen::MatrixXd(eigenView(B).transpose())).squaredNorm();
    }

private:
    const cv::Mat& M_;
    const Eigen::LLT<Eigen::MatrixXd> llt_;
};

}  // namespace

LdsMaximiser maximiseLds(const cv::Mat& Gamma, const cv::Mat& Phi, double Lambda,
                         const cv::Mat& Psi, const cv::Mat& phi, const cv::Mat& varphi) {
    LdsMaximiser x;
    const MomentFactor PhiFactor(Phi);
    x.PhiSolve = PhiFactor.solveRight(Gamma, x.C);
    switch (x.PhiSolve) {
        case MomentSolve::Cholesky: x.residual = Lambda - PhiFactor.quadraticTrace(Gamma); break;
        case MomentSolve::LU: x.residual = Lambda - x.C.dot(Gamma); break;
        case MomentSolve::Singular:
            // A zero inverse: nothing of the observations is explained.
            x.C = cv::Mat::zeros(Gamma.rows, Gamma.cols, CV_64F);
            x.residual = Lambda;
            break;
    }
    x.phiSolve = MomentFactor(phi).solveRight(Psi, x.A);
    if (x.phiSolve == MomentSolve::Singular) x.A = cv::Mat::zeros(Psi.rows, Psi.cols, CV_64F);
    // varphi - A Psi' is symmetric only in exact arithmetic; the next E-step takes Q as a
    // covariance.
    x.Q = symmetricPart(varphi - x.A * Psi.t());
    return x;
}

}  // namespace dytex_detail
