#include "dytex/detail/LdsMaximiser.h"

#include "dytex/detail/KalmanAlgebra.h"
#include <Eigen/Cholesky>

#include "utils/utils.h"

namespace dytex_detail {

cv::Mat solveRight(const cv::Mat& B, const cv::Mat& M) {
    CV_Assert(M.rows == M.cols && B.cols == M.rows && B.type() == CV_64F && M.type() == CV_64F);
    cv::Mat X(B.rows, B.cols, CV_64F);
    // X M = B, i.e. M X' = B' for the symmetric M.
    const Eigen::LLT<Eigen::MatrixXd> llt{Eigen::MatrixXd(eigenView(M))};
    if (llt.info() == Eigen::Success) {
        eigenView(X) = llt.solve(Eigen::MatrixXd(eigenView(B).transpose())).transpose();
        return X;
    }
    cv::Mat Xt;
    if (!cv::solve(M.t(), B.t(), Xt, cv::DECOMP_LU)) return cv::Mat::zeros(B.rows, B.cols, CV_64F);
    return Xt.t();
}

LdsMaximiser maximiseLds(const cv::Mat& Gamma, const cv::Mat& Phi, double Lambda,
                         const cv::Mat& Psi, const cv::Mat& phi, const cv::Mat& varphi) {
    LdsMaximiser x;
    x.C = solveRight(Gamma, Phi);
    // tr(Gamma Phi^-1 Gamma') = |L^-1 Gamma'|^2 with Phi = L L', a sum of squares.
    const Eigen::LLT<Eigen::MatrixXd> llt{Eigen::MatrixXd(eigenView(Phi))};
    double explained;
    if (llt.info() == Eigen::Success) {
        const Eigen::MatrixXd W =
            llt.matrixL().solve(Eigen::MatrixXd(eigenView(Gamma).transpose()));
        explained = W.squaredNorm();
    } else {
        explained = x.C.dot(Gamma);
    }
    x.residual = Lambda - explained;
    x.A = solveRight(Psi, phi);
    // varphi - A Psi' is symmetric only in exact arithmetic; the next E-step takes Q as a
    // covariance.
    x.Q = symmetricPart(varphi - x.A * Psi.t());
    return x;
}

}  // namespace dytex_detail
