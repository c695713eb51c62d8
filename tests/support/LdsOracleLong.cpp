/*
 * Computes, in long double, the joint Gaussian of an LDS's stacked states and frames over tau
 * steps, then uses it to score frames or condition states on them. joint() propagates the state
 * mean and covariance forward from mu0 and S0, and derives the frame mean, the frame covariance
 * and the state–frame cross-covariance from them through C, R and Ymean. Each public function
 * rebuilds that joint for Y.cols frames and Cholesky-factors Syy. It then forward-substitutes the
 * innovation (and, for the posterior, Sxy') against that factor, so nothing is ever inverted
 * explicitly.
 */
#include "support/LdsOracleLong.h"

#include <cmath>
#include <vector>

namespace dttest {
namespace {

// A dense row-major long double matrix.
struct LMat {
    int rows = 0, cols = 0;
    std::vector<long double> a;
    // Every entry starts at zero, which mul and the covariance blocks rely on when they accumulate
    // or fill only some blocks.
    LMat(int r, int c) : rows(r), cols(c), a(static_cast<size_t>(r) * c, 0.0L) {}
    explicit LMat(const cv::Mat& M) : LMat(M.rows, M.cols) {
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < cols; j++) (*this)(i, j) = M.at<double>(i, j);
    }
    long double& operator()(int i, int j) { return a[static_cast<size_t>(i) * cols + j]; }
    long double operator()(int i, int j) const { return a[static_cast<size_t>(i) * cols + j]; }
};

// Z starts at zero and accumulates x * Y(k, j) in i-k-j order. X.cols must equal Y.rows.
LMat mul(const LMat& X, const LMat& Y) {
    LMat Z(X.rows, Y.cols);
    for (int i = 0; i < X.rows; i++)
        for (int k = 0; k < X.cols; k++) {
            const long double x = X(i, k);
            for (int j = 0; j < Y.cols; j++) Z(i, j) += x * Y(k, j);
        }
    return Z;
}

LMat transpose(const LMat& X) {
    LMat T(X.cols, X.rows);
    for (int i = 0; i < X.rows; i++)
        for (int j = 0; j < X.cols; j++) T(j, i) = X(i, j);
    return T;
}

LMat add(const LMat& X, const LMat& Y) {
    LMat Z = X;
    // Adds element by element over the flat storage, so X and Y must have the same shape.
    for (size_t i = 0; i < Z.a.size(); i++) Z.a[i] += Y.a[i];
    return Z;
}

void setBlock(LMat& D, int r0, int c0, const LMat& B) {
    for (int i = 0; i < B.rows; i++)
        for (int j = 0; j < B.cols; j++) D(r0 + i, c0 + j) = B(i, j);
}

// The stacked states' mean and covariance, the frames' mean and covariance, and the
// cross-covariance of states and frames.
struct Joint {
    LMat mx, Sxx, my, Syy, Sxy;
    Joint(int n, int m, int tau)
        : mx(n * tau, 1), Sxx(n * tau, n * tau), my(m * tau, 1), Syy(m * tau, m * tau),
          Sxy(n * tau, m * tau) {}
};

Joint joint(const LdsDense& lds, int tau) {
    const int n = lds.A.rows, m = lds.C.rows;
    const LMat A(lds.A), C(lds.C), Q(lds.Q), R(lds.R), S0(lds.S0), Ct = transpose(LMat(lds.C));
    Joint J(n, m, tau);
    // x holds E[x_t] and var holds Cov[x_t]; both are advanced by one step at the end of each pass
    // over t.
    LMat x(lds.mu0), var = S0;
    const LMat At = transpose(A);
    for (int t = 0; t < tau; t++) {
        setBlock(J.mx, t * n, 0, x);
        x = mul(A, x);
        // The cross term for state s and state t (s >= t) is A^(s-t) Cov[x_t]. For example, at t =
        // 0 and s = 2 it is A A S0.
        LMat cross = var;  // Cov[x_s, x_t], s >= t
        for (int s = t; s < tau; s++) {
            setBlock(J.Sxx, s * n, t * n, cross);
            // The mirrored block keeps Sxx symmetric. When s == t the block is written twice,
            // first with cross and then with its transpose.
            setBlock(J.Sxx, t * n, s * n, transpose(cross));
            cross = mul(A, cross);
        }
        // Cov[x_{t+1}] = A Cov[x_t] A' + Q.
        var = add(mul(mul(A, var), At), Q);
    }
    const LMat Ymean(lds.Ymean);
    for (int t = 0; t < tau; t++) {
        LMat xt(n, 1);
        for (int i = 0; i < n; i++) xt(i, 0) = J.mx(t * n + i, 0);
        // The mean of frame t is C E[x_t] + Ymean, placed at rows t*m onward.
        setBlock(J.my, t * m, 0, add(mul(C, xt), Ymean));
    }
    for (int s = 0; s < tau; s++)
        for (int t = 0; t < tau; t++) {
            LMat B(n, n);
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) B(i, j) = J.Sxx(s * n + i, t * n + j);
            // Cov[x_s, y_t] = Cov[x_s, x_t] C', because the observation noise is independent of
            // the states.
            setBlock(J.Sxy, s * n, t * m, mul(B, Ct));
            LMat Y = mul(mul(C, B), Ct);
            // R is added only on the diagonal blocks because the observation noise of different
            // frames is independent.
            if (s == t) Y = add(Y, R);
            setBlock(J.Syy, s * m, t * m, Y);
        }
    return J;
}

LMat cholesky(const LMat& S) {
    const int d = S.rows;
    LMat L(d, d);
    // Works column by column. L(j,j) is the square root of S(j,j) minus the squares already placed
    // in row j, and the entries below it use the rows finished earlier.
    for (int j = 0; j < d; j++) {
        long double diag = S(j, j);
        for (int k = 0; k < j; k++) diag -= L(j, k) * L(j, k);
        // A non-positive pivot means Syy is not positive definite in long double, and the
        // assertion throws.
        CV_Assert(diag > 0);
        const long double ljj = std::sqrt(diag);
        L(j, j) = ljj;
        for (int i = j + 1; i < d; i++) {
            long double v = S(i, j);
            for (int k = 0; k < j; k++) v -= L(i, k) * L(j, k);
            L(i, j) = v / ljj;
        }
    }
    return L;
}

// L^-1 B (forward substitution).
LMat forward(const LMat& L, const LMat& B) {
    LMat X = B;
    // Solves each column of B separately, using rows 0..i-1 of the solution already found in that
    // column.
    for (int c = 0; c < X.cols; c++)
        for (int i = 0; i < L.rows; i++) {
            long double v = X(i, c);
            for (int k = 0; k < i; k++) v -= L(i, k) * X(k, c);
            X(i, c) = v / L(i, i);
        }
    return X;
}

LMat innovation(const Joint& J, const cv::Mat& Y) {
    const int m = Y.rows, tau = Y.cols;
    LMat e(m * tau, 1);
    for (int t = 0; t < tau; t++)
        for (int p = 0; p < m; p++) e(t * m + p, 0) = Y.at<double>(p, t) - J.my(t * m + p, 0);
    return e;
}

long double sumSquares(const LMat& X) {
    long double s = 0;
    for (long double v : X.a) s += v * v;
    return s;
}

cv::Mat toDouble(const LMat& X) {
    cv::Mat M(X.rows, X.cols, CV_64F);
    for (int i = 0; i < X.rows; i++)
        for (int j = 0; j < X.cols; j++) M.at<double>(i, j) = static_cast<double>(X(i, j));
    return M;
}

}  // namespace

long double mahalanobisLong(const LdsDense& lds, const cv::Mat& Y) {
    const Joint J = joint(lds, Y.cols);
    // ||L^-1 e||^2 equals e' Syy^-1 e, because Syy = L L'.
    return sumSquares(forward(cholesky(J.Syy), innovation(J, Y)));
}

long double logDensityLong(const LdsDense& lds, const cv::Mat& Y) {
    const Joint J = joint(lds, Y.cols);
    const LMat L = cholesky(J.Syy);
    long double logDet = 0;
    // log det Syy = 2 times the sum of log L(i,i).
    for (int i = 0; i < L.rows; i++) logDet += 2 * std::log(L(i, i));
    const long double quad = sumSquares(forward(L, innovation(J, Y)));
    // L.rows is m tau, the dimension of the stacked frames.
    return -0.5L * (logDet + quad + L.rows * std::log(2 * 3.14159265358979323846264338327950288L));
}

void statePosteriorLong(const LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov) {
    const Joint J = joint(lds, Y.cols);
    const LMat L = cholesky(J.Syy);
    // With W = L^-1 Syx: E[x|y] = mx + W' L^-1 e, Cov[x|y] = Sxx - W' W.
    const LMat W = forward(L, transpose(J.Sxy));
    const LMat Wt = transpose(W);
    mean = toDouble(add(J.mx, mul(Wt, forward(L, innovation(J, Y)))));
    LMat post = mul(Wt, W);
    // Subtracts entry by entry; post and Sxx are both (n tau) x (n tau), so their flat storage
    // lines up.
    for (size_t i = 0; i < post.a.size(); i++) post.a[i] = J.Sxx.a[i] - post.a[i];
    cov = toDouble(post);
}

}  // namespace dttest
