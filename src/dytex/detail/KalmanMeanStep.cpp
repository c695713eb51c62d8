#include "dytex/detail/KalmanMeanStep.h"

#include "dytex/detail/KalmanCore.h"
#include "video/MatVid.h"

namespace dytex_detail {

WhiteningWeights::WhiteningWeights(const KalmanCore& core)
    : w(core.residualWeights()), Lr(core.whitener()) {
    single = w.size() > 0 && (w.array() == w(0)).all();
    ws = single ? w(0) : 0.0;
}

MeanStepCaches MeanStepCaches::allocate(const KalmanCore& core, int tau, bool withDense) {
    const int n = core.states(), m = core.pixels(), k = core.rank();
    MeanStepCaches c;
    if (!core.whitened() || withDense) {
        c.Kt = MatVid::create(tau, n, m, CV_64F);
        c.invMt = MatVid::create(tau, m, m, CV_64F);
    }
    if (core.whitened()) {
        c.Zt = MatVid::create(tau, k, m, CV_64F);
        c.Ubt = MatVid::create(tau, m, k, CV_64F);
        c.Gt = MatVid::create(tau, n, k, CV_64F);
        c.Dt.create(tau, k, CV_64F);
    }
    return c;
}

void MeanStepCaches::store(const KalmanCore& core, int f) {
    if (!Zt.empty()) {
        cv::Mat Z = MatVid::frame(Zt, f), Ub = MatVid::frame(Ubt, f);
        cv::Mat G = MatVid::frame(Gt, f), D = Dt.row(f);
        eigenView(Z) = core.projection();
        eigenView(Ub) = core.basis();
        eigenView(G) = core.correction();
        eigenView(D) = core.shrink().transpose();
    }
    if (!Kt.empty()) {
        cv::Mat K = MatVid::frame(Kt, f), icv = MatVid::frame(invMt, f);
        core.innovationForm(eigenView(K), eigenView(icv));
    }
}

void KalmanMeanStep::update(const ConstMatrixRef& C, const WhiteningWeights& weights,
                            const MeanStepCaches& c, int t, const ConstMatrixRef& xp,
                            MatrixRef xf, double* q) {
    if (c.dense())
        updateDense(C, eigenView(MatVid::frame(c.Kt, t)), eigenView(MatVid::frame(c.invMt, t)),
                    xp, xf, q);
    else
        updateWhitened(C, weights, eigenView(MatVid::frame(c.Zt, t)),
                       eigenView(MatVid::frame(c.Ubt, t)), c.Dt.ptr<double>(t),
                       eigenView(MatVid::frame(c.Gt, t)), xp, xf, q);
}

KalmanMeanStep::KalmanMeanStep(int m, int k, int maxCols, bool denseForm)
    : E_(m, maxCols), U_(denseForm ? 0 : k, maxCols), W_(denseForm ? m : 0, maxCols),
      S_(denseForm ? 0 : 2, maxCols) {}

void KalmanMeanStep::updateWhitened(const ConstMatrixRef& C, const WhiteningWeights& weights,
                                    const ConstMatrixRef& Z, const ConstMatrixRef& Ub,
                                    const double* d, const ConstMatrixRef& G,
                                    const ConstMatrixRef& xp, MatrixRef xf, double* q) {
    const Eigen::Index cols = xp.cols();
    auto E = E_.leftCols(cols);
    auto U = U_.leftCols(cols);
    auto s = S_.row(0).head(cols);
    auto stable = S_.row(1).head(cols);
    Eigen::Map<Eigen::RowVectorXd> qv(q, cols);
    E.noalias() -= C * xp;
    if (weights.Lr.size() > 0) weights.Lr.triangularView<Eigen::Lower>().solveInPlace(E);
    U.noalias() = Z * E;
    // s = |W e|^2 and q = s - sum_k (1 - d_k) z_k^2, which equals the sum of the non-negative
    // terms |W e - U z|^2 + sum_k d_k z_k^2. Rows at a time, so that the sums run along the
    // vectors (the columns); equal weights multiply the plain sum of squares once.
    s.setZero();
    if (weights.single) {
        for (Eigen::Index r = 0; r < E.rows(); r++) s += E.row(r).cwiseAbs2();
        s *= weights.ws;
    } else {
        for (Eigen::Index r = 0; r < E.rows(); r++) s += weights.w(r) * E.row(r).cwiseAbs2();
    }
    qv = s;
    for (Eigen::Index k = 0; k < U.rows(); k++) qv -= (1.0 - d[k]) * U.row(k).cwiseAbs2();
    // The difference loses about log2(s / q) bits: a sequence whose innovation the state
    // explains almost wholly (low noise) takes the sum of non-negative terms instead, with
    // the residual e - Ub z formed explicitly. Each sequence's choice depends on its own
    // numbers only.
    bool anyLoss = false;
    for (Eigen::Index j = 0; j < cols; j++) anyLoss = anyLoss || !(s(j) <= kCancellationRatio * qv(j));
    if (anyLoss) {
        E.noalias() -= Ub * U;
        stable.setZero();
        for (Eigen::Index r = 0; r < E.rows(); r++) stable += weights.w(r) * E.row(r).cwiseAbs2();
        for (Eigen::Index k = 0; k < U.rows(); k++) stable += d[k] * U.row(k).cwiseAbs2();
        for (Eigen::Index j = 0; j < cols; j++)
            if (!(s(j) <= kCancellationRatio * qv(j))) qv(j) = stable(j);
    }
    xf = xp;
    xf.noalias() += G * U;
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
