/*
 * Builds the joint Gaussian of a linear dynamical system's stacked states and frames and answers
 * density, Mahalanobis-length and state-posterior queries from it, in double, long double or
 * __float128. denseModel first expands a Dytex into full CV_64F matrices. joint<Real> then
 * converts those exactly into Dense<Real> and fills the means and covariances block by block.
 * cholesky and forward whiten the innovation against the frames' covariance, and each answer is
 * rounded back to double or long double at the end. logDensityFilterQuad reaches the same
 * log-density frame by frame instead, and statePosteriorRowsQuad reaches the posterior by
 * Householder triangularisation of whitened rows.
 */
#include "support/LdsOracle.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dytex/Dytex.h"
#include "support/WideReal.h"

namespace dttest {
namespace {

// COV_FULL is copied as stored. COV_DIAG holds n diagonal entries in a column. Any other option
// holds one variance at (0,0) and becomes that times the identity, so a variance of 2 with n = 3
// gives 2 I_3.
cv::Mat expand(const CovMatrix& cov) {
    const int n = cov.n;
    switch (cov.covopt) {
    case CovMatrix::COV_FULL:
        return cov.mtx.clone();
    case CovMatrix::COV_DIAG: {
        cv::Mat F = cv::Mat::zeros(n, n, CV_64F);
        for (int i = 0; i < n; i++) F.at<double>(i, i) = cov.mtx.at<double>(i, 0);
        return F;
    }
    default:
        return cv::Mat::eye(n, n, CV_64F) * cov.mtx.at<double>(0, 0);
    }
}

// A dense row-major matrix of Real.
template <typename Real>
struct Dense {
    int rows = 0, cols = 0;
    std::vector<Real> a;
    // Entries start at zero, which mul relies on because it accumulates into its result. The
    // size_t product keeps the flat index from overflowing int.
    Dense(int r, int c) : rows(r), cols(c), a(static_cast<size_t>(r) * c, Real(0)) {}
    explicit Dense(const cv::Mat& M) : Dense(M.rows, M.cols) {
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < cols; j++) (*this)(i, j) = M.at<double>(i, j);
    }
    Real& operator()(int i, int j) { return a[static_cast<size_t>(i) * cols + j]; }
    Real operator()(int i, int j) const { return a[static_cast<size_t>(i) * cols + j]; }
};

template <typename Real>
Dense<Real> mul(const Dense<Real>& X, const Dense<Real>& Y) {
    // The i-k-j loop order reuses X(i,k) across a row of Y. No shape check is made, so X.cols must
    // equal Y.rows.
    Dense<Real> Z(X.rows, Y.cols);
    for (int i = 0; i < X.rows; i++)
        for (int k = 0; k < X.cols; k++) {
            const Real x = X(i, k);
            for (int j = 0; j < Y.cols; j++) Z(i, j) += x * Y(k, j);
        }
    return Z;
}

template <typename Real>
Dense<Real> transpose(const Dense<Real>& X) {
    Dense<Real> T(X.cols, X.rows);
    for (int i = 0; i < X.rows; i++)
        for (int j = 0; j < X.cols; j++) T(j, i) = X(i, j);
    return T;
}

template <typename Real>
Dense<Real> add(const Dense<Real>& X, const Dense<Real>& Y) {
    // Adds the flat arrays entry by entry, so the shapes must match; nothing checks this.
    Dense<Real> Z = X;
    for (size_t i = 0; i < Z.a.size(); i++) Z.a[i] += Y.a[i];
    return Z;
}

template <typename Real>
void setBlock(Dense<Real>& D, int r0, int c0, const Dense<Real>& B) {
    for (int i = 0; i < B.rows; i++)
        for (int j = 0; j < B.cols; j++) D(r0 + i, c0 + j) = B(i, j);
}

// The stacked states' mean and covariance, the frames' mean and covariance, and the
// cross-covariance of states and frames.
template <typename Real>
struct Joint {
    Dense<Real> mx, Sxx, my, Syy, Sxy;
    Joint(int n, int m, int tau)
        : mx(n * tau, 1), Sxx(n * tau, n * tau), my(m * tau, 1), Syy(m * tau, m * tau),
          Sxy(n * tau, m * tau) {}
};

template <typename Real>
Joint<Real> joint(const LdsDense& lds, int tau) {
    using M = Dense<Real>;
    const int n = lds.A.rows, m = lds.C.rows;
    const M A(lds.A), C(lds.C), Q(lds.Q), R(lds.R), S0(lds.S0), Ct = transpose(M(lds.C));
    // With tau = 2, Sxx gets block (0,0) = S0, (1,0) = A S0, (0,1) = S0 A' and (1,1) = A S0 A' +
    // Q.
    Joint<Real> J(n, m, tau);
    M x(lds.mu0), var = S0;
    const M At = transpose(A);
    for (int t = 0; t < tau; t++) {
        // Written before x advances, so block t holds A^t mu0.
        setBlock(J.mx, t * n, 0, x);
        x = mul(A, x);
        M cross = var;  // Cov[x_s, x_t] = A^(s-t) Var[x_t], s >= t
        for (int s = t; s < tau; s++) {
            setBlock(J.Sxx, s * n, t * n, cross);
            // The diagonal block (t,t) is written twice, the second time as the transpose of var.
            setBlock(J.Sxx, t * n, s * n, transpose(cross));
            cross = mul(A, cross);
        }
        // Must come after the inner loop, which still needs Var[x_t], not Var[x_{t+1}].
        var = add(mul(mul(A, var), At), Q);
    }
    const M Ymean(lds.Ymean);
    for (int t = 0; t < tau; t++) {
        M xt(n, 1);
        for (int i = 0; i < n; i++) xt(i, 0) = J.mx(t * n + i, 0);
        // Frame t's mean is C E[x_t] + Ymean, stacked frame-major like innovation's e.
        setBlock(J.my, t * m, 0, add(mul(C, xt), Ymean));
    }
    for (int s = 0; s < tau; s++)
        for (int t = 0; t < tau; t++) {
            M B(n, n);
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) B(i, j) = J.Sxx(s * n + i, t * n + j);
            setBlock(J.Sxy, s * n, t * m, mul(B, Ct));
            M Y = mul(mul(C, B), Ct);
            // R enters only the diagonal blocks because the observation noise of different frames
            // is independent.
            if (s == t) Y = add(Y, R);
            setBlock(J.Syy, s * m, t * m, Y);
        }
    return J;
}

// Lower-triangular L with L L' = S for a symmetric positive definite S.
template <typename Real>
Dense<Real> cholesky(const Dense<Real>& S) {
    const int d = S.rows;
    Dense<Real> L(d, d);
    for (int j = 0; j < d; j++) {
        Real diag = S(j, j);
        for (int k = 0; k < j; k++) diag -= L(j, k) * L(j, k);
        // A pivot at or below zero throws, and so does NaN, because the comparison is then false.
        CV_Assert(diag > 0);
        const Real ljj = squareRoot(diag);
        L(j, j) = ljj;
        for (int i = j + 1; i < d; i++) {
            Real v = S(i, j);
            for (int k = 0; k < j; k++) v -= L(i, k) * L(j, k);
            L(i, j) = v / ljj;
        }
    }
    return L;
}

// L^-1 B (forward substitution).
template <typename Real>
Dense<Real> forward(const Dense<Real>& L, const Dense<Real>& B) {
    // Each column is solved on its own, top row first. The divisions are by cholesky's pivots,
    // which are positive.
    Dense<Real> X = B;
    for (int c = 0; c < X.cols; c++)
        for (int i = 0; i < L.rows; i++) {
            Real v = X(i, c);
            for (int k = 0; k < i; k++) v -= L(i, k) * X(k, c);
            X(i, c) = v / L(i, i);
        }
    return X;
}

// The stacked frames of Y minus their mean.
template <typename Real>
Dense<Real> innovation(const Joint<Real>& J, const cv::Mat& Y) {
    const int m = Y.rows, tau = Y.cols;
    Dense<Real> e(m * tau, 1);
    for (int t = 0; t < tau; t++)
        for (int p = 0; p < m; p++) e(t * m + p, 0) = Y.at<double>(p, t) - J.my(t * m + p, 0);
    return e;
}

template <typename Real>
Real sumSquares(const Dense<Real>& X) {
    Real s = 0;
    for (Real v : X.a) s += v * v;
    return s;
}

template <typename Real>
cv::Mat toDouble(const Dense<Real>& X) {
    cv::Mat M(X.rows, X.cols, CV_64F);
    for (int i = 0; i < X.rows; i++)
        for (int j = 0; j < X.cols; j++) M.at<double>(i, j) = static_cast<double>(X(i, j));
    return M;
}

// S^-1/2 as the inverse of the lower Cholesky factor, for the whitened rows.
template <typename Real>
Dense<Real> inverseFactor(const Dense<Real>& S) {
    const Dense<Real> L = cholesky(S);
    Dense<Real> I(S.rows, S.rows);
    for (int i = 0; i < S.rows; i++) I(i, i) = 1;
    return forward(L, I);
}

}  // namespace

// The posterior as the least-squares problem of the stacked states: the whitened rows
// L0^-1 (x_0 - mu0), Lq^-1 (x_{t+1} - A x_t) and R^-1/2 (y_t - ybar - C x_t), sorted by
// decreasing length and brought to a triangle Rf by Householder reflections, with the
// right-hand side as one more column. The mean is Rf^-1 c, the covariance Rf^-1 Rf^-T. A row
// sorted first keeps its digits however long it is, where the dense form's Syy would hold it
// next to the others' sizes.
void statePosteriorRowsQuad(const LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov) {
    using Real = __float128;
    using M = Dense<Real>;
    // The rows have d unknowns plus one right-hand-side column at index d.
    const int n = lds.A.rows, m = lds.C.rows, tau = Y.cols, d = n * tau;
    const M A(lds.A), C(lds.C);
    const M S0i = inverseFactor(M(lds.S0)), Qi = inverseFactor(M(lds.Q)), Ri = inverseFactor(M(lds.R));
    const M S0iA = S0i, QiA = mul(Qi, A), RiC = mul(Ri, C);
    std::vector<std::vector<Real>> rows;
    auto newRow = [&]() -> std::vector<Real>& { return rows.emplace_back(d + 1, Real(0)); };
    // There are n prior rows: S0^-1/2 x_0 against S0^-1/2 mu0.
    for (int i = 0; i < n; i++) {
        std::vector<Real>& r = newRow();
        Real b = 0;
        for (int j = 0; j < n; j++) {
            r[j] = S0i(i, j);
            b += S0i(i, j) * Real(lds.mu0.at<double>(j));
        }
        r[d] = b;
    }
    // There are n (tau - 1) transition rows, Qi x_{t+1} - Qi A x_t, with a right-hand side of
    // zero.
    for (int t = 0; t + 1 < tau; t++)
        for (int i = 0; i < n; i++) {
            std::vector<Real>& r = newRow();
            for (int j = 0; j < n; j++) {
                r[t * n + j] = -QiA(i, j);
                r[(t + 1) * n + j] = Qi(i, j);
            }
        }
    // There are m tau observation rows. With n = 2, m = 3 and tau = 2 there are 2 + 2 + 6 = 10
    // rows for d = 4 unknowns.
    for (int t = 0; t < tau; t++)
        for (int i = 0; i < m; i++) {
            std::vector<Real>& r = newRow();
            Real b = 0;
            for (int j = 0; j < n; j++) r[t * n + j] = RiC(i, j);
            for (int p = 0; p < m; p++)
                b += Ri(i, p) * (Real(Y.at<double>(p, t)) - Real(lds.Ymean.at<double>(p)));
            r[d] = b;
        }
    // The length leaves out the right-hand side, so the order depends only on the coefficients.
    auto length = [&](const std::vector<Real>& r) {
        Real s = 0;
        for (int j = 0; j < d; j++) s += r[j] * r[j];
        return s;
    };
    // A stable sort keeps rows of equal length in the order they were built.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const std::vector<Real>& a, const std::vector<Real>& b) { return length(a) > length(b); });
    const int count = static_cast<int>(rows.size());
    for (int j = 0; j < d; j++) {
        Real norm2 = 0;
        for (int i = j; i < count; i++) norm2 += rows[i][j] * rows[i][j];
        if (norm2 == 0) continue;
        // Taking alpha's sign opposite to the pivot keeps v[j] = pivot - alpha from cancelling.
        const Real alpha = rows[j][j] > 0 ? -squareRoot(norm2) : squareRoot(norm2);
        std::vector<Real> v(count, Real(0));
        for (int i = j; i < count; i++) v[i] = rows[i][j];
        v[j] -= alpha;
        Real vv = 0;
        for (int i = j; i < count; i++) vv += v[i] * v[i];
        // Only columns j..d change, because the earlier columns are already zero below the
        // diagonal in these rows. The right-hand side is transformed along with the coefficients.
        for (int c = j; c <= d; c++) {
            Real s = 0;
            for (int i = j; i < count; i++) s += v[i] * rows[i][c];
            // s = 2 v'col / v'v, the factor of the reflection I - 2 v v' / v'v.
            s = 2 * s / vv;
            for (int i = j; i < count; i++) rows[i][c] -= s * v[i];
        }
    }
    // Rf^-1 by back substitution, column by column.
    M Rinv(d, d);
    // The inverse of an upper triangle is upper triangular, so only the entries with i <= c are
    // solved. The leftover rows below d are not read.
    for (int c = 0; c < d; c++) {
        for (int i = c; i >= 0; i--) {
            Real v = i == c ? Real(1) : Real(0);
            for (int k = i + 1; k <= c; k++) v -= rows[i][k] * Rinv(k, c);
            Rinv(i, c) = v / rows[i][i];
        }
    }
    M c(d, 1);
    for (int i = 0; i < d; i++) c(i, 0) = rows[i][d];
    // Rf^-1 c minimises the sum of squared whitened residuals, which is the posterior mean. (Rf'
    // Rf)^-1 = Rf^-1 Rf^-T is the posterior covariance.
    mean = toDouble(mul(Rinv, c));
    cov = toDouble(mul(Rinv, transpose(Rinv)));
}

LdsDense denseModel(const Dytex& dt) {
    LdsDense lds;
    lds.A = dt.A.clone();
    lds.C = dt.C.clone();
    lds.Q = expand(dt.Q);
    lds.R = expand(dt.R);
    lds.mu0 = dt.mu0.clone();
    lds.S0 = expand(dt.S0);
    // The zero mean still has shape m x 1, so joint's add matches shapes.
    lds.Ymean = dt.dtopt.Yopt == DytexOptions::NONZERO_YMEAN ? dt.Ymean.clone()
                                                              : cv::Mat::zeros(dt.C.rows, 1, CV_64F);
    return lds;
}

// With L L' = Syy, the Mahalanobis length is |L^-1 e|^2 and ln det Syy = 2 sum ln L_ii.
template <typename Real>
Real mahalanobisIn(const LdsDense& lds, const cv::Mat& Y) {
    // tau comes from the number of columns of Y.
    const Joint<Real> J = joint<Real>(lds, Y.cols);
    return sumSquares(forward(cholesky(J.Syy), innovation(J, Y)));
}

template <typename Real>
Real logDensityIn(const LdsDense& lds, const cv::Mat& Y) {
    const Joint<Real> J = joint<Real>(lds, Y.cols);
    const Dense<Real> L = cholesky(J.Syy);
    Real logDet = 0;
    for (int i = 0; i < L.rows; i++) logDet += 2 * logOf(L(i, i));
    const Real quad = sumSquares(forward(L, innovation(J, Y)));
    // The literal is half of ln(2 pi), a long double value widened to Real.
    const Real log2Pi = 2 * Real(0.918938533204672741780329736405617639L);
    // L.rows is m tau, so this is -(ln det Syy + quadratic form + m tau ln 2 pi) / 2.
    return Real(-0.5) * (logDet + quad + L.rows * log2Pi);
}

template <typename Real>
void statePosteriorIn(const LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov) {
    const Joint<Real> J = joint<Real>(lds, Y.cols);
    const Dense<Real> L = cholesky(J.Syy);
    // E[x|y] = mx + Sxy Syy^-1 e, Cov[x|y] = Sxx - Sxy Syy^-1 Syx; with W = L^-1 Syx these are
    // mx + W' L^-1 e and Sxx - W' W.
    const Dense<Real> W = forward(L, transpose(J.Sxy));
    const Dense<Real> Wt = transpose(W);
    mean = toDouble(add(J.mx, mul(Wt, forward(L, innovation(J, Y)))));
    Dense<Real> post = mul(Wt, W);
    // Sxx and W'W are both (n tau) square, so the flat arrays subtract entry by entry.
    for (size_t i = 0; i < post.a.size(); i++) post.a[i] = J.Sxx.a[i] - post.a[i];
    cov = toDouble(post);
}

// These definitions match the header's extern declarations, so other files link against them
// without instantiating the templates. The __float128 versions come only through the wrappers
// below.
template double logDensityIn<double>(const LdsDense&, const cv::Mat&);
template long double logDensityIn<long double>(const LdsDense&, const cv::Mat&);
template double mahalanobisIn<double>(const LdsDense&, const cv::Mat&);
template long double mahalanobisIn<long double>(const LdsDense&, const cv::Mat&);

long double mahalanobisQuad(const LdsDense& lds, const cv::Mat& Y) {
    // The binary128 result is rounded once, to long double.
    return static_cast<long double>(mahalanobisIn<__float128>(lds, Y));
}
template void statePosteriorIn<double>(const LdsDense&, const cv::Mat&, cv::Mat&, cv::Mat&);
template void statePosteriorIn<long double>(const LdsDense&, const cv::Mat&, cv::Mat&, cv::Mat&);

void statePosteriorQuad(const LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov) {
    statePosteriorIn<__float128>(lds, Y, mean, cov);
}

long double logDensityQuad(const LdsDense& lds, const cv::Mat& Y) {
    return static_cast<long double>(logDensityIn<__float128>(lds, Y));
}

long double logDensityFilterQuad(const LdsDense& lds, const cv::Mat& Y) {
    using Real = __float128;
    using M = Dense<Real>;
    const int m = lds.C.rows;
    const M A(lds.A), C(lds.C), Q(lds.Q), R(lds.R), Ymean(lds.Ymean);
    const M At = transpose(A), Ct = transpose(C);
    M x(lds.mu0), P(lds.S0);
    const Real log2Pi = 2 * Real(0.918938533204672741780329736405617639L);
    Real ll = 0;
    for (int t = 0; t < Y.cols; t++) {
        // No prediction is made at t = 0, so the first frame is scored against mu0 and S0.
        if (t > 0) {
            P = add(mul(mul(A, P), At), Q);
            x = mul(A, x);
        }
        // S = C P C' + R = L L'; the innovation e = y - C x - ybar.
        const M PCt = mul(P, Ct);
        const M S = add(mul(C, PCt), R);
        const int d = S.rows;
        M L(d, d);
        // This Cholesky is written inline so that a bad pivot returns -inf instead of throwing as
        // cholesky does.
        for (int j = 0; j < d; j++) {
            Real diag = S(j, j);
            for (int k = 0; k < j; k++) diag -= L(j, k) * L(j, k);
            if (!(diag > 0)) return -std::numeric_limits<long double>::infinity();
            L(j, j) = squareRoot(diag);
            for (int i = j + 1; i < d; i++) {
                Real v = S(i, j);
                for (int k = 0; k < j; k++) v -= L(i, k) * L(j, k);
                L(i, j) = v / L(j, j);
            }
        }
        M e(m, 1);
        const M Cx = mul(C, x);
        for (int p = 0; p < m; p++) e(p, 0) = Y.at<double>(p, t) - Cx(p, 0) - Ymean(p, 0);
        const M w = forward(L, e);  // L^-1 e
        Real logDet = 0;
        for (int i = 0; i < d; i++) logDet += 2 * logOf(L(i, i));
        // Each frame adds ln N(e; 0, S) given the earlier frames. Their sum is the joint
        // log-density, by the chain rule of conditional densities.
        ll -= (logDet + sumSquares(w) + m * log2Pi) / 2;
        // K = P C' S^-1: with U = L^-1 (C P), x += U' w and P -= U' U.
        const M U = forward(L, transpose(PCt));
        x = add(x, mul(transpose(U), w));
        const M UU = mul(transpose(U), U);
        for (size_t i = 0; i < P.a.size(); i++) P.a[i] -= UU.a[i];
    }
    return static_cast<long double>(ll);
}

cv::Mat block(const cv::Mat& stacked, int n, int s, int t) {
    // cv::Rect takes x (column t n) first, then y (row s n). Clone gives the block its own
    // storage, separate from stacked.
    return stacked(cv::Rect(t * n, s * n, n, n)).clone();
}

cv::Mat block(const cv::Mat& stackedMean, int n, int t) {
    return stackedMean.rowRange(t * n, t * n + n).clone();
}

}  // namespace dttest
