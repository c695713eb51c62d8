#include "dytex/detail/KalmanMeanStep.h"

#include "stats/CovMatrix.h"

namespace dytex_detail {

InformationWeights::InformationWeights(const cv::Mat& C, const CovMatrix& iRcov) {
    const int m = C.rows;
    CV_Assert(iRcov.covopt == CovMatrix::COV_IID || iRcov.covopt == CovMatrix::COV_DIAG);
    single = iRcov.covopt == CovMatrix::COV_IID;
    iR.resize(m);
    for (int p = 0; p < m; p++) iR(p) = iRcov.mtx.at<double>(single ? 0 : p, 0);
    ir = single ? iR(0) : 0.0;
    RCt = eigenView(C).transpose() * iR.asDiagonal();
}

KalmanMeanStep::KalmanMeanStep(int n, int m, int maxCols, bool denseForm)
    : E_(m, maxCols), U_(denseForm ? 0 : n, maxCols), W_(denseForm ? m : n, maxCols) {}

void KalmanMeanStep::updateInformation(const ConstMatrixRef& C, const InformationWeights& weights,
                                       const ConstMatrixRef& S, const ConstMatrixRef& xp,
                                       MatrixRef xf, double* q) {
    const Eigen::Index cols = xp.cols();
    auto E = E_.leftCols(cols);
    auto U = U_.leftCols(cols);
    auto W = W_.leftCols(cols);
    Eigen::Map<Eigen::RowVectorXd> qv(q, cols);
    E.noalias() -= C * xp;
    U.noalias() = weights.RCt * E;
    W.noalias() = S * U;
    // e'R^-1 e, row by row so that the sums run along the vectors (the columns); a single
    // variance multiplies the plain sum of squares once.
    qv.setZero();
    if (weights.single) {
        for (Eigen::Index r = 0; r < E.rows(); r++) qv += E.row(r).cwiseAbs2();
        qv *= weights.ir;
    } else {
        for (Eigen::Index r = 0; r < E.rows(); r++) qv += weights.iR(r) * E.row(r).cwiseAbs2();
    }
    for (Eigen::Index k = 0; k < U.rows(); k++) qv -= U.row(k).cwiseProduct(W.row(k));
    xf = xp + W;
}

void KalmanMeanStep::updateDense(const ConstMatrixRef& C, const ConstMatrixRef& K,
                                 const ConstMatrixRef& icv, const ConstMatrixRef& xp, MatrixRef xf,
                                 double* q) {
    const Eigen::Index cols = xp.cols();
    const Eigen::Index m = E_.rows();
    CV_DbgAssert(W_.rows() == m);
    auto E = E_.leftCols(cols);
    auto W = W_.leftCols(cols);
    Eigen::Map<Eigen::RowVectorXd> qv(q, cols);
    E.noalias() -= C * xp;
    W.noalias() = icv * E;
    qv.setZero();
    for (Eigen::Index r = 0; r < m; r++) qv += E.row(r).cwiseProduct(W.row(r));
    xf = xp;
    xf.noalias() += K * E;
}

}  // namespace dytex_detail
