#include "dytex/detail/KalmanMeanStep.h"

#include <cmath>
#include <limits>

#include "dytex/detail/BlockProduct.h"
#include "dytex/detail/KalmanCore.h"
#include "video/MatVid.h"

namespace dytex_detail {

WhiteningWeights::WhiteningWeights(const KalmanCore& core)
    : w(core.residualWeights()),
      root(w.cwiseSqrt()),
      order(core.rowOrder()),
      Lr(core.whitener()),
      pixelOrder(core.whitenerOrder()) {
    single = w.size() > 0 && (w.array() == w(0)).all();
    ws = single ? w(0) : 0.0;
}

MeanStepCaches MeanStepCaches::allocate(const KalmanCore& core, int tau) {
    const int n = core.states(), m = core.pixels(), k = core.rank();
    MeanStepCaches c;
    // The m x m gains, inverses and whiteners only where R is not positive definite: the
    // whitened step reads none of them.
    if (!core.whitened()) {
        c.Kt = MatVid::create(tau, n, m, CV_64F);
        c.invMt = MatVid::create(tau, m, m, CV_64F);
        c.Ft = MatVid::create(tau, m, m, CV_64F);
    }
    if (core.whitened()) {
        c.Z.create(k, m, CV_64F);
        c.H.create(m, k, CV_64F);
        eigenView(c.Z) = core.projection();
        eigenView(c.H) = core.reflectors();
        c.Gt = MatVid::create(tau, n, k, CV_64F);
        c.Nt = MatVid::create(tau, k, k, CV_64F);
        if (core.carriesMeanTransitions()) {
            c.Pt = MatVid::create(tau, 2 * k, m, CV_64F);
            c.Tt = MatVid::create(tau, k + n, n, CV_64F);
            c.reach = cv::Mat::zeros(tau, 4, CV_64F);
        }
    }
    return c;
}

void MeanStepCaches::store(const KalmanCore& core, int f) {
    if (!Z.empty()) {
        cv::Mat G = MatVid::frame(Gt, f), N = MatVid::frame(Nt, f);
        eigenView(G) = core.correction();
        eigenView(N) = core.innovationFactor();
    }
    if (!Pt.empty()) {
        const int k = core.rank();
        cv::Mat Pf = MatVid::frame(Pt, f), Tf = MatVid::frame(Tt, f);
        MatrixMap P = eigenView(Pf), T = eigenView(Tf);
        P.topRows(k) = core.innovationFactor().triangularView<Eigen::Lower>().solve(core.projection());
        P.bottomRows(k) = core.projection();
        T.topRows(k) = core.innovationReach();
        T.bottomRows(core.states()) = core.meanTransition();
        reach.at<double>(f, 0) = core.meanLoss();
        reach.at<double>(f, 1) = core.gainLoss();
        reach.at<double>(f, 3) = core.transitionPreferred() ? 1.0 : 0.0;
        if (f > 0) reach.at<double>(f - 1, 2) = core.innovationReach().stableNorm();
    }
    if (!Kt.empty()) {
        cv::Mat K = MatVid::frame(Kt, f), icv = MatVid::frame(invMt, f);
        core.innovationForm(eigenView(K), eigenView(icv));
    }
    if (!Ft.empty()) {
        cv::Mat F = MatVid::frame(Ft, f);
        eigenView(F) = core.innovationWhitener();
    }
}

bool KalmanMeanStep::update(const ConstMatrixRef& C, const WhiteningWeights& weights,
                            const MeanStepCaches& c, int t, const ConstMatrixRef& xp,
                            MatrixRef xf, double* q) {
    if (c.dense()) {
        updateDense(C, eigenView(MatVid::frame(c.Kt, t)), eigenView(MatVid::frame(c.Ft, t)), xp, xf, q);
        return false;
    }
    return updateWhitenedMeans(C, weights, eigenView(c.Z), eigenView(MatVid::frame(c.Nt, t)),
                               eigenView(MatVid::frame(c.Gt, t)), xp, xf, q);
}

void KalmanMeanStep::residualFromObservations(const ConstMatrixRef& C, const ConstMatrixRef& xf,
                                              const WhiteningWeights& weights, const MeanStepCaches& c, double* q) {
    residualFromObservations(C, xf, weights, eigenView(c.H), q);
}

KalmanMeanStep::KalmanMeanStep(int m, int k, int maxCols, bool denseForm, int n)
    : E_(RowMatrix::Zero(m, paddedWidth(maxCols))),
      U_(RowMatrix::Zero(denseForm ? 0 : k, paddedWidth(maxCols))),
      Y_(RowMatrix::Zero(denseForm ? 0 : k, paddedWidth(maxCols))),
      W_(denseForm ? m : 0, maxCols),
      S_(RowMatrix::Zero(denseForm ? 0 : 4, paddedWidth(maxCols))),
      PY_(RowMatrix::Zero(denseForm || n == 0 ? 0 : 2 * k, paddedWidth(maxCols))),
      TX_(RowMatrix::Zero(denseForm || n == 0 ? 0 : k + n, paddedWidth(maxCols))),
      X_(RowMatrix::Zero(denseForm || n == 0 ? 0 : n, paddedWidth(maxCols))) {}

bool KalmanMeanStep::filterWhitened(const WhiteningWeights& weights, const ConstMatrixRef& P,
                                    const ConstMatrixRef& VT, const ConstMatrixRef& G, const ConstMatrixRef& xprev,
                                    MatrixRef xf, double* q) {
    const Eigen::Index cols = xprev.cols(), k = Y_.rows();
    lastCols_ = cols;
    auto E = E_.leftCols(cols);
    auto PY = PY_.leftCols(cols);
    auto TX = TX_.leftCols(cols);
    auto w = Y_.leftCols(cols);
    auto s = S_.row(0).head(cols);
    Eigen::Map<Eigen::RowVectorXd> qv(q, cols);
    if (weights.Lr.size() > 0) whiten(weights, E);
    // The products over whole vectors of the padded buffers: the columns past the block's
    // sequences are computed and never read.
    const Eigen::Index width = paddedWidth(cols), n = X_.rows();
    X_.leftCols(cols) = xprev;
    blockProduct(P, E_, PY_, width, false);
    blockProduct(VT, X_, TX_, width, false);
    w = PY.topRows(k) - TX.topRows(k);
    // T xprev + G u, in TX's last n rows.
    blockProduct(G, PY_.topRows(k), TX_.bottomRows(n), width, true);
    xf = TX.bottomRows(n);
    // s = |W y|^2, and q = s - |z|^2 + |w|^2 = |rho|^2 + |w|^2.
    s.setZero();
    if (weights.Lr.size() > 0 || weights.single) {
        for (Eigen::Index r = 0; r < E.rows(); r++) s += E.row(r).cwiseAbs2();
        if (weights.single) s *= weights.ws;
    } else {
        for (Eigen::Index r = 0; r < E.rows(); r++) s += weights.w(r) * E.row(r).cwiseAbs2();
    }
    qv = s;
    for (Eigen::Index r = 0; r < k; r++) qv -= PY.row(k + r).cwiseAbs2() - w.row(r).cwiseAbs2();
    return cancels(cols, qv);
}

void KalmanMeanStep::markLostMeans(const double* reach, const ConstMatrixRef& xprev, const ConstMatrixRef& xf,
                                   double* q) {
    const double meanLoss = reach[0], gainLoss = reach[1], nextReach = reach[2];
    if (nextReach == 0) return;
    const Eigen::Index cols = xprev.cols(), k = Y_.rows(), n = xprev.rows();
    // The squared lengths of xprev's and u's columns, summed row by row along the sequences.
    auto x2 = S_.row(0).head(cols), u2 = S_.row(2).head(cols);
    x2.setZero();
    u2.setZero();
    for (Eigen::Index r = 0; r < n; r++) x2 += xprev.row(r).cwiseAbs2();
    for (Eigen::Index r = 0; r < k; r++) u2 += PY_.row(r).head(cols).cwiseAbs2();
    // A rounding within a few of x_{t|t}'s own is what rounding the inputs moves the exact
    // x_{t|t} by: it moves the next innovation no further than the input floor does, however
    // far the next step reaches (a high signal-to-noise ratio).
    const double ownRounding = kMeanRoundings * (n + 2) * std::numeric_limits<double>::epsilon();
    for (Eigen::Index j = 0; j < cols; j++) {
        const double rounding = meanLoss * std::sqrt(x2(j)) + gainLoss * std::sqrt(u2(j));
        if (!(nextReach * rounding <= kLostMean) && !(rounding <= ownRounding * xf.col(j).norm()))
            q[j] = std::numeric_limits<double>::quiet_NaN();
    }
}

bool KalmanMeanStep::updateWhitenedMeans(const ConstMatrixRef& C, const WhiteningWeights& weights,
                                         const ConstMatrixRef& Z, const ConstMatrixRef& N,
                                         const ConstMatrixRef& G, const ConstMatrixRef& xp, MatrixRef xf,
                                         double* q) {
    const Eigen::Index cols = xp.cols();
    lastCols_ = cols;
    auto E = E_.leftCols(cols);
    auto U = U_.leftCols(cols);
    auto s = S_.row(0).head(cols);
    blockProduct(C, xp, E, cols, ProductInto::subtract);
    if (weights.Lr.size() > 0) whiten(weights, E);
    // z = Z e, and on the same pass over the innovations s = |W e|^2, summed row by row along
    // the sequences; equal weights multiply the plain sum of squares once (below).
    blockProductSquares(Z, E, U, cols, weights.single ? nullptr : weights.w.data(), s.data());
    substitute(N, weights.single ? &weights.ws : nullptr, paddedWidth(cols));
    Eigen::Map<Eigen::RowVectorXd> qv(q, cols);
    qv = S_.row(3).head(cols);
    // The difference loses about log2(s / q) bits: a sequence whose innovation the state
    // explains almost wholly (low noise, or a huge column of W C) takes the sum of
    // non-negative terms instead, |rho|^2 + |y|^2, with the residual rho = Q2' W e from the
    // observations (residualFromObservations). Each sequence's choice depends on its own
    // numbers only.
    const bool anyLoss = cancels(cols, qv);
    xf = xp;
    blockProduct(G, Y_.leftCols(cols), xf, cols, ProductInto::add);
    return anyLoss;
}

void KalmanMeanStep::substitute(const ConstMatrixRef& N, const double* ws, Eigen::Index width) {
    using Vector = Eigen::Array<double, kBlockVector, 1>;
    using VectorMap = Eigen::Map<Vector, Eigen::Unaligned>;
    const Eigen::Index k = U_.rows();
    const auto at = [](RowMatrix& X, Eigen::Index row, Eigen::Index c) { return X.data() + row * X.cols() + c; };
    // One vector of sequences at a time, through every pass, so that its y stays at hand:
    // y = N^-1 z by forward substitution (N is small and lower triangular), then s (times the
    // equal weight ws) and q = s - |z|^2 + |y|^2, which equals the sum of the non-negative
    // terms |W e - Qc z|^2 + |y|^2 (into S_'s row 3).
    for (Eigen::Index c = 0; c < width; c += kBlockVector) {
        for (Eigen::Index r = 0; r < k; r++) {
            Vector y = VectorMap(at(U_, r, c));
            for (Eigen::Index j = 0; j < r; j++) y -= N(r, j) * VectorMap(at(Y_, j, c));
            y /= N(r, r);
            VectorMap(at(Y_, r, c)) = y;
        }
        VectorMap s(at(S_, 0, c));
        if (ws != nullptr) s *= *ws;
        Vector q = s;
        for (Eigen::Index r = 0; r < k; r++)
            q -= VectorMap(at(U_, r, c)).abs2() - VectorMap(at(Y_, r, c)).abs2();
        VectorMap(at(S_, 3, c)) = q;
    }
}

bool KalmanMeanStep::cancels(Eigen::Index cols, const Eigen::Ref<const Eigen::RowVectorXd>& q) {
    auto s = S_.row(0).head(cols);
    auto stable = S_.row(1).head(cols);
    auto w = Y_.leftCols(cols);
    bool anyLoss = false;
    for (Eigen::Index j = 0; j < cols; j++) anyLoss = anyLoss || !(s(j) <= kCancellationRatio * q(j));
    if (anyLoss) {
        stable.setZero();
        for (Eigen::Index r = 0; r < w.rows(); r++) stable += w.row(r).cwiseAbs2();
    }
    return anyLoss;
}

void KalmanMeanStep::residualFromObservations(const ConstMatrixRef& C, const ConstMatrixRef& xf,
                                              const WhiteningWeights& weights, const ConstMatrixRef& H, double* q) {
    auto E = E_.leftCols(lastCols_);
    // rho = Q2' W (y - C x) for any x, as Q2' W C = 0. With x the filtered mean, y - C x is
    // the residual of the fit, of the size of the noise: the reflections then add roundings
    // of that size. Of W y itself (or of the innovation W e, where the prediction is poor),
    // large at a high signal-to-noise ratio, they would add roundings of its size to every
    // row, far beyond what rounding the inputs moves rho by (a huge row of C, or a noise
    // covariance of wide spread). y - C x still carries the rounding of C x, row by row as
    // the inputs' own rounding does.
    blockProduct(C, xf, E, lastCols_, ProductInto::subtract);
    if (weights.Lr.size() > 0) whiten(weights, E);
    else if (!weights.single)
        for (Eigen::Index r = 0; r < E.rows(); r++) E.row(r) *= weights.root(r);
    reflectedResidual(weights, H, q);
}

void KalmanMeanStep::reflectedResidual(const WhiteningWeights& weights, const ConstMatrixRef& H, double* q) {
    const Eigen::Index cols = lastCols_;
    auto E = E_.leftCols(cols);
    auto s = S_.row(0).head(cols);
    auto stable = S_.row(1).head(cols);
    auto d = S_.row(2).head(cols);
    Eigen::Map<Eigen::RowVectorXd> qv(q, cols);
    const Eigen::Index m = E.rows(), k = H.cols();
    // W y <- H_i W y = W y - u_i (u_i' W y) for i = 0 .. k-1, u_i zero in rows order[0 ..
    // i-1]; rows order[k .. m-1] then hold rho = Q2' W y.
    const std::vector<int>& order = weights.order;
    for (Eigen::Index i = 0; i < k; i++) {
        d.setZero();
        for (Eigen::Index r = i; r < m; r++) d += H(order[r], i) * E.row(order[r]);
        for (Eigen::Index r = i; r < m; r++) E.row(order[r]) -= H(order[r], i) * d;
    }
    d.setZero();
    for (Eigen::Index r = k; r < m; r++) d += E.row(order[r]).cwiseAbs2();
    if (weights.single) d *= weights.ws;
    stable += d;
    for (Eigen::Index j = 0; j < cols; j++)
        if (!(s(j) <= kCancellationRatio * qv(j))) qv(j) = stable(j);
}

void KalmanMeanStep::whiten(const WhiteningWeights& weights, Eigen::Ref<RowMatrix, 0, Eigen::OuterStride<>> E) {
    // W e = L^-1 (e in the pixel order o), by forward substitution over the pixels in that
    // order; whitened entry i stays in pixel o[i]'s row.
    const std::vector<int>& o = weights.pixelOrder;
    const RowMatrix& L = weights.Lr;
    for (Eigen::Index i = 0; i < E.rows(); i++) {
        auto row = E.row(o[i]);
        for (Eigen::Index j = 0; j < i; j++) row -= L(i, j) * E.row(o[j]);
        row *= 1.0 / L(i, i);
    }
}

void KalmanMeanStep::updateDense(const ConstMatrixRef& C, const ConstMatrixRef& K,
                                 const ConstMatrixRef& F, const ConstMatrixRef& xp, MatrixRef xf,
                                 double* q) {
    const Eigen::Index cols = xp.cols();
    const Eigen::Index m = E_.rows();
    CV_DbgAssert(W_.rows() == m);
    auto E = E_.leftCols(cols);
    auto W = W_.leftCols(cols);
    Eigen::Map<Eigen::RowVectorXd> qv(q, cols);
    E.noalias() -= C * xp;
    W.noalias() = F * E;
    qv.setZero();
    for (Eigen::Index r = 0; r < m; r++) qv += W.row(r).cwiseAbs2();
    xf = xp;
    xf.noalias() += K * E;
}

}  // namespace dytex_detail
