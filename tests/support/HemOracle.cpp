/*
 * Reference values for the HEM statistics of a base and a reduced dynamic texture, taken densely
 * from the joint Gaussian of a whole tau-frame sequence instead of by filtering. sequenceGaussian
 * stacks the state and frame means and covariances; pairStats treats the reduced model's smoother
 * as the linear map K = Sxy Syy^-1 of the frames and takes expectations under the base model's
 * Gaussian. densePairStats repeats that with every product in a wider scalar type and a
 * hand-written Cholesky, and hemErrors measures the library's Estats against the long double
 * result.
 */
#include "support/HemOracle.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "dytex/Estats.h"
#include "support/WideReal.h"

namespace dttest {

namespace {

// The log-determinant as the sum of the logs of the eigenvalues, for a symmetric S; a zero
// eigenvalue gives -inf and a negative one NaN.
double logdetSym(const cv::Mat& S) {
    cv::Mat w;
    cv::eigen(S, w);
    double ld = 0.0;
    for (int k = 0; k < w.rows; ++k) ld += std::log(w.at<double>(k));
    return ld;
}

// r and c count blocks, not entries: block(M, 1, 0, n, n) is rows n to 2n - 1 of columns 0 to n -
// 1.
cv::Mat block(const cv::Mat& M, int r, int c, int rows, int cols) {
    return M(cv::Rect(c * cols, r * rows, cols, rows));
}

using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

// Reads the entries as doubles, so m must be CV_64F.
LongMatrix toLong(const cv::Mat& m) {
    LongMatrix l(m.rows, m.cols);
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) l(i, j) = m.at<double>(i, j);
    return l;
}

// Cbig Sxx Cbig' + r I of a model's frames, in long double.
LongMatrix framesCovarianceLong(const Dytex& dt, const SequenceGaussian& g, int tau) {
    // Only R's (0,0) entry is read, so R is taken as r times the identity; Sxx is widened from its
    // double entries, not rebuilt in long double.
    const int n = dt.C.cols, m = dt.C.rows;
    LongMatrix C = LongMatrix::Zero(m * tau, n * tau);
    for (int t = 0; t < tau; ++t) C.block(t * m, t * n, m, n) = toLong(dt.C);
    LongMatrix S = C * toLong(g.Sxx) * C.transpose();
    S.diagonal().array() += static_cast<long double>(dt.R.mtx.at<double>(0, 0));
    return S;
}

}  // namespace

// mu0 is taken as an n x 1 column and S0 as the n values of a diagonal covariance.
SequenceGaussian sequenceGaussian(const Dytex& dt, int tau, bool withMean) {
    const int n = dt.C.cols, m = dt.C.rows;
    const double r = dt.R.mtx.at<double>(0, 0);
    SequenceGaussian g;
    g.mx = cv::Mat::zeros(n * tau, 1, CV_64F);
    g.Sxx = cv::Mat::zeros(n * tau, n * tau, CV_64F);
    // x_0 ~ N(mu0, diag(S0)), x_{t+1} = A x_t + v_t: E x_t = A^t mu0, Var x_t by recursion,
    // Cov(x_s, x_t) = A^(s-t) Var x_t for s >= t.
    cv::Mat mean = dt.mu0.clone(), var = cv::Mat::diag(dt.S0.mtx.reshape(1, n));
    // For each t, cross starts at Var x_t and is multiplied by A for every later s, filling block
    // column t. With tau = 2: (0,0) = S0, (1,0) = A S0, (0,1) = S0 A', then (1,1) = A S0 A' + Q.
    for (int t = 0; t < tau; ++t) {
        mean.copyTo(g.mx.rowRange(t * n, t * n + n));
        cv::Mat cross = var.clone();
        for (int s = t; s < tau; ++s) {
            cross.copyTo(block(g.Sxx, s, t, n, n));
            // At s = t the transposed copy lands on the same diagonal block, which is symmetric,
            // so nothing changes.
            cv::Mat(cross.t()).copyTo(block(g.Sxx, t, s, n, n));
            cross = dt.A * cross;
        }
        mean = dt.A * mean;
        var = dt.A * var * dt.A.t() + dt.Q.mtx;
    }
    cv::Mat Cbig = cv::Mat::zeros(m * tau, n * tau, CV_64F);
    for (int t = 0; t < tau; ++t) dt.C.copyTo(block(Cbig, t, t, m, n));
    // Every frame mean is C times its state mean, plus Ymean for every frame when withMean and
    // Ymean is set.
    g.my = Cbig * g.mx;
    if (withMean && !dt.Ymean.empty())
        for (int t = 0; t < tau; ++t) g.my.rowRange(t * m, t * m + m) += dt.Ymean;
    g.Sxy = g.Sxx * Cbig.t();
    g.Syy = Cbig * g.Sxx * Cbig.t() + r * cv::Mat::eye(m * tau, m * tau, CV_64F);
    return g;
}

// The expected statistics of the reduced model r over sequences drawn from the base model b, all
// from the dense Gaussians of both.
PairStats pairStats(const Dytex& b, const Dytex& r, int tau, bool useYmean) {
    const int n = r.C.cols, m = r.C.rows;
    const SequenceGaussian gb = sequenceGaussian(b, tau, useYmean);
    const SequenceGaussian gr = sequenceGaussian(r, tau, useYmean);
    cv::Mat iSyy;
    // The SVD inverse also gives a pseudo-inverse when Syy is singular.
    cv::invert(gr.Syy, iSyy, cv::DECOMP_SVD);
    const cv::Mat K = gr.Sxy * iSyy;  // smoother of r as a linear map of y
    // The smoothed covariance of the states under r, the same whatever the frames.
    const cv::Mat Vhat = gr.Sxx - K * gr.Sxy.t();
    const cv::Mat dmy = gb.my - gr.my;
    // E_b of the smoothed mean: mx_r + K (my_b - my_r), since the smoothed mean is linear in y.
    const cv::Mat xmean = gr.mx + K * dmy;
    // E_b of the smoothed second moment: the smoothed covariance, plus the spread of K y under b,
    // plus the mean's outer product.
    const cv::Mat Pxx = Vhat + K * gb.Syy * K.t() + xmean * xmean.t();
    // The covariance under b of the frames with the smoothed states.
    const cv::Mat Cyx = gb.Syy * K.t();

    PairStats s;
    // The expected log-density of y under r: trace and mean-difference terms of the Mahalanobis
    // form, the log-determinant and m tau log 2 pi, all halved and negated.
    s.ell = -0.5 * (cv::trace(iSyy * gb.Syy)[0] + cv::Mat(dmy.t() * iSyy * dmy).at<double>(0) +
                    logdetSym(gr.Syy) + m * tau * std::log(2 * CV_PI));
    // xij and etaj take the first frame's block only.
    s.xij = xmean.rowRange(0, n).clone();
    s.etaj = block(Pxx, 0, 0, n, n).clone();
    s.Phij = cv::Mat::zeros(n, n, CV_64F);
    s.phij = cv::Mat::zeros(n, n, CV_64F);
    s.varphij = cv::Mat::zeros(n, n, CV_64F);
    s.Psij = cv::Mat::zeros(n, n, CV_64F);
    s.betaj = cv::Mat::zeros(n, 1, CV_64F);
    s.Gammaj = cv::Mat::zeros(m, n, CV_64F);
    s.gammaj = cv::Mat::zeros(m, 1, CV_64F);
    s.Lambdaj = 0.0;
    const cv::Mat ybar_r =
        useYmean && !r.Ymean.empty() ? r.Ymean : cv::Mat::zeros(m, 1, CV_64F);
    // Phij averages all tau diagonal blocks, phij frames 0 to tau - 2, varphij frames 1 to tau -
    // 1, Psij the lag-one blocks (t, t - 1). With tau = 1 the last three stay zero and no division
    // by tau - 1 happens.
    for (int t = 0; t < tau; ++t) {
        const cv::Mat Ptt = block(Pxx, t, t, n, n);
        s.Phij += Ptt / tau;
        if (t < tau - 1) s.phij += Ptt / (tau - 1);
        if (t > 0) s.varphij += Ptt / (tau - 1);
        if (t > 0) s.Psij += block(Pxx, t, t - 1, n, n) / (tau - 1);
        const cv::Mat xt = xmean.rowRange(t * n, t * n + n);
        const cv::Mat yt = gb.my.rowRange(t * m, t * m + m);
        s.betaj += xt / tau;
        s.gammaj += yt / tau;
        // Frames are centred on r's Ymean when it is used, else on zero.
        const cv::Mat yc = yt - ybar_r;
        // E[(y_t - ybar) x_t'] is the covariance block plus the product of the means.
        s.Gammaj += (block(Cyx, t, t, m, n) + yc * xt.t()) / tau;
        // E||y_t - ybar||^2 is the trace of the frame's covariance plus the squared norm of its
        // centred mean.
        s.Lambdaj += (cv::trace(block(gb.Syy, t, t, m, m))[0] + yc.dot(yc)) / tau;
    }
    return s;
}

// log det(C P C' + r I) over one m x m frame covariance, by eigenvalues.
double denseLogdet(const cv::Mat& C, const cv::Mat& P, double r) {
    return logdetSym(C * P * C.t() + r * cv::Mat::eye(C.rows, C.rows, CV_64F));
}

namespace {

// The joint Gaussian of a sequence (as sequenceGaussian) with its entries in scalar type T,
// every product and sum of the model equations made in T.
template <typename T>
struct DenseGaussian {
    using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    Matrix mx, my, Sxx, Sxy, Syy;
};

template <typename T>
Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> toScalar(const cv::Mat& m) {
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> l(m.rows, m.cols);
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) l(i, j) = static_cast<T>(m.at<double>(i, j));
    return l;
}

// The same recursion as sequenceGaussian, every product and sum made in T from inputs widened
// exactly from double.
template <typename T>
DenseGaussian<T> denseGaussian(const Dytex& dt, int tau, bool withMean) {
    using Matrix = typename DenseGaussian<T>::Matrix;
    const int n = dt.C.cols, m = dt.C.rows;
    const Matrix A = toScalar<T>(dt.A), C = toScalar<T>(dt.C), Q = toScalar<T>(dt.Q.mtx);
    DenseGaussian<T> g;
    g.mx = Matrix::Zero(n * tau, 1);
    g.Sxx = Matrix::Zero(n * tau, n * tau);
    // E x_t = A^t mu0, Var x_{t+1} = A Var x_t A' + Q, Cov(x_s, x_t) = A^(s-t) Var x_t.
    Matrix mean = toScalar<T>(dt.mu0.reshape(1, n));
    Matrix var = toScalar<T>(dt.S0.mtx.reshape(1, n)).asDiagonal();
    for (int t = 0; t < tau; ++t) {
        g.mx.block(t * n, 0, n, 1) = mean;
        Matrix cross = var;
        for (int s = t; s < tau; ++s) {
            g.Sxx.block(s * n, t * n, n, n) = cross;
            g.Sxx.block(t * n, s * n, n, n) = cross.transpose();
            cross = (A * cross).eval();
        }
        mean = (A * mean).eval();
        var = (A * var * A.transpose() + Q).eval();
    }
    Matrix Cbig = Matrix::Zero(m * tau, n * tau);
    for (int t = 0; t < tau; ++t) Cbig.block(t * m, t * n, m, n) = C;
    g.my = Cbig * g.mx;
    if (withMean && !dt.Ymean.empty())
        for (int t = 0; t < tau; ++t) g.my.block(t * m, 0, m, 1) += toScalar<T>(dt.Ymean.reshape(1, m));
    g.Sxy = g.Sxx * Cbig.transpose();
    // Syy reuses Sxy, since Cbig Sxx Cbig' = Cbig (Sxx Cbig').
    g.Syy = Cbig * g.Sxy;
    g.Syy.diagonal().array() += static_cast<T>(dt.R.mtx.at<double>(0, 0));
    return g;
}

// Each entry is rounded to double on the way out.
template <typename T>
cv::Mat toMat(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& l) {
    cv::Mat m(static_cast<int>(l.rows()), static_cast<int>(l.cols()), CV_64F);
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) m.at<double>(i, j) = static_cast<double>(l(i, j));
    return m;
}

// L L' = S (L lower triangular) of a symmetric positive definite S, and solves with it, in
// plain loops over T: Eigen's own factorisation asks for functions that binary128 lacks.
template <typename T>
struct DenseCholesky {
    using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    Matrix L;

    // Column by column, L(j,j) = sqrt(S(j,j) - sum of L(j,k)^2) and the entries below it from the
    // earlier columns; a pivot that is not positive raises. For S = [4 2; 2 5]: L(0,0) = 2, L(1,0)
    // = 1, L(1,1) = sqrt(5 - 1) = 2.
    explicit DenseCholesky(const Matrix& S) : L(Matrix::Zero(S.rows(), S.cols())) {
        const Eigen::Index d = S.rows();
        for (Eigen::Index j = 0; j < d; j++) {
            T diag = S(j, j);
            for (Eigen::Index k = 0; k < j; k++) diag -= L(j, k) * L(j, k);
            CV_Assert(diag > 0);
            L(j, j) = squareRoot(diag);
            for (Eigen::Index i = j + 1; i < d; i++) {
                T v = S(i, j);
                for (Eigen::Index k = 0; k < j; k++) v -= L(i, k) * L(j, k);
                L(i, j) = v / L(j, j);
            }
        }
    }

    // S^-1 B: L Y = B forwards, then L' X = Y backwards.
    Matrix solve(const Matrix& B) const {
        const Eigen::Index d = L.rows();
        Matrix X = B;
        for (Eigen::Index c = 0; c < X.cols(); c++) {
            for (Eigen::Index i = 0; i < d; i++) {
                T v = X(i, c);
                for (Eigen::Index k = 0; k < i; k++) v -= L(i, k) * X(k, c);
                X(i, c) = v / L(i, i);
            }
            // Eigen::Index is signed, so the backward loop ends once i drops below zero.
            for (Eigen::Index i = d - 1; i >= 0; i--) {
                T v = X(i, c);
                for (Eigen::Index k = i + 1; k < d; k++) v -= L(k, i) * X(k, c);
                X(i, c) = v / L(i, i);
            }
        }
        return X;
    }
};

// The dense pair statistics of pairStats, in T.
template <typename T>
PairStatsLong densePairStats(const Dytex& b, const Dytex& r, int tau, bool useYmean) {
    using Matrix = typename DenseGaussian<T>::Matrix;
    const int n = r.C.cols, m = r.C.rows;
    const DenseGaussian<T> gb = denseGaussian<T>(b, tau, useYmean);
    const DenseGaussian<T> gr = denseGaussian<T>(r, tau, useYmean);
    const DenseCholesky<T> chol(gr.Syy);
    // Syy is symmetric, so (Syy^-1 Sxy')' = Sxy Syy^-1.
    const Matrix K = chol.solve(gr.Sxy.transpose()).transpose();  // the smoother as a map of y
    const Matrix dmy = gb.my - gr.my;
    const Matrix xmean = gr.mx + K * dmy;
    const Matrix Vhat = gr.Sxx - K * gr.Sxy.transpose();
    const Matrix Pxx = Vhat + K * gb.Syy * K.transpose() + xmean * xmean.transpose();
    const Matrix Cyx = gb.Syy * K.transpose();
    // E[(y - my_r)' Syy_r^-1 (y - my_r)] = tr(Syy_r^-1 (Syy_b + dmy dmy')).
    const long double quad = static_cast<long double>(chol.solve(gb.Syy + dmy * dmy.transpose()).trace());
    long double ld = 0;
    // log det Syy is twice the sum of the logs of L's diagonal, each rounded to long double first.
    for (int k = 0; k < m * tau; ++k) ld += 2 * std::log(static_cast<long double>(chol.L(k, k)));
    const long double ln2pi = std::log(2 * 3.14159265358979323846264338327950288L);

    Matrix Phij = Matrix::Zero(n, n), phij = Phij, varphij = Phij, Psij = Phij;
    Matrix betaj = Matrix::Zero(n, 1), gammaj = Matrix::Zero(m, 1), Gammaj = Matrix::Zero(m, n);
    T Lambdaj = 0;
    const Matrix ybar_r = useYmean && !r.Ymean.empty() ? toScalar<T>(r.Ymean.reshape(1, m))
                                                        : Matrix::Zero(m, 1);
    for (int t = 0; t < tau; ++t) {
        const Matrix Ptt = Pxx.block(t * n, t * n, n, n);
        Phij += Ptt / T(tau);
        if (t < tau - 1) phij += Ptt / T(tau - 1);
        if (t > 0) varphij += Ptt / T(tau - 1);
        if (t > 0) Psij += Pxx.block(t * n, (t - 1) * n, n, n) / T(tau - 1);
        const Matrix xt = xmean.block(t * n, 0, n, 1), yt = gb.my.block(t * m, 0, m, 1);
        betaj += xt / T(tau);
        gammaj += yt / T(tau);
        const Matrix yc = yt - ybar_r;
        Gammaj += (Cyx.block(t * m, t * n, m, n) + yc * xt.transpose()) / T(tau);
        Lambdaj += (gb.Syy.block(t * m, t * m, m, m).trace() + yc.squaredNorm()) / T(tau);
    }
    PairStatsLong out;
    // ell stays in long double for hemErrors' relative error; the rest is rounded into
    // out.rounded.
    out.ell = -(quad + ld + (m * tau) * ln2pi) / 2;
    PairStats& s = out.rounded;
    s.ell = static_cast<double>(out.ell);
    s.xij = toMat<T>(xmean.block(0, 0, n, 1));
    s.etaj = toMat<T>(Pxx.block(0, 0, n, n));
    s.Phij = toMat<T>(Phij);
    s.phij = toMat<T>(phij);
    s.varphij = toMat<T>(varphij);
    s.Psij = toMat<T>(Psij);
    s.betaj = toMat<T>(betaj);
    s.gammaj = toMat<T>(gammaj);
    s.Gammaj = toMat<T>(Gammaj);
    s.Lambdaj = static_cast<double>(Lambdaj);
    return out;
}

}  // namespace

PairStatsLong pairStatsLong(const Dytex& b, const Dytex& r, int tau, bool useYmean) {
    return densePairStats<long double>(b, r, tau, useYmean);
}

PairStatsLong pairStatsQuad(const Dytex& b, const Dytex& r, int tau, bool useYmean) {
    // Instantiated with GCC's __float128.
    return densePairStats<__float128>(b, r, tau, useYmean);
}

// Runs Estats on a one-model base and a one-model reduced set with the means used and a single
// weight of one, and measures it against pairStatsLong.
HemErrors hemErrors(const Dytex& base, const Dytex& reduced, int tau) {
    std::vector<Dytex> b{base}, r{reduced};
    Estats es(b, r, tau, true);
    es.computeEll();
    es.computeAggregateStats(cv::Mat::ones(1, 1, CV_64F));
    const PairStatsLong want = pairStatsLong(base, reduced, tau, true);
    const PairStats& s = want.rounded;
    HemErrors e;
    const double ell = es.Ell.at<double>(0, 0);
    // A non-finite Ell counts as the largest error.
    e.ell = std::isfinite(ell) ? static_cast<double>(std::abs((ell - want.ell) / want.ell)) : HUGE_VAL;
    auto record = [&e](const char* name, double err) {
        // The test is false for a NaN, so a NaN always replaces the running largest error, as
        // HUGE_VAL, and names itself the worst.
        if (!(err <= e.aggregates)) {  // a NaN is the worst
            e.aggregates = std::isnan(err) ? HUGE_VAL : err;
            e.worst = name;
        }
    };
    // A zero reference Lambdaj gives inf or NaN here, both of which record as HUGE_VAL.
    record("Lambdaj", std::abs(es.Lambdaj[0] - s.Lambdaj) / std::abs(s.Lambdaj));
    const std::pair<const char*, std::pair<const cv::Mat*, const cv::Mat*>> pairs[] = {
        {"xij", {&es.xij[0], &s.xij}},         {"etaj", {&es.etaj[0], &s.etaj}},
        {"Phij", {&es.Phij[0], &s.Phij}},      {"phij", {&es.phij[0], &s.phij}},
        {"varphij", {&es.varphij[0], &s.varphij}}, {"Psij", {&es.Psij[0], &s.Psij}},
        {"betaj", {&es.betaj[0], &s.betaj}},   {"Gammaj", {&es.Gammaj[0], &s.Gammaj}},
        {"gammaj", {&es.gammaj[0], &s.gammaj}}};
    // A matrix with any NaN or infinite entry counts HUGE_VAL; otherwise the largest entry
    // difference over the largest reference entry, floored at 1e-300 so that an all-zero reference
    // does not divide by zero.
    for (const auto& [name, p] : pairs)
        record(name, !cv::checkRange(*p.first)
                         ? HUGE_VAL
                         : cv::norm(*p.first, *p.second, cv::NORM_INF) /
                               std::max(cv::norm(*p.second, cv::NORM_INF), 1e-300));
    return e;
}

// The expected log-likelihood in long double like pairStatsLong's, but with the frame covariances
// rebuilt by framesCovarianceLong from the double Sxx and factored by Eigen's LLT.
long double ellLong(const Dytex& b, const Dytex& r, int tau, bool useYmean) {
    const int m = r.C.rows;
    const SequenceGaussian gb = sequenceGaussian(b, tau, useYmean);
    const SequenceGaussian gr = sequenceGaussian(r, tau, useYmean);
    const LongMatrix dmy = toLong(gb.my) - toLong(gr.my);
    const Eigen::LLT<LongMatrix> llt(framesCovarianceLong(r, gr, tau));
    // E[(y - my_r)' Syy_r^-1 (y - my_r)] = tr(Syy_r^-1 (Syy_b + dmy dmy')).
    const long double quad =
        llt.solve(framesCovarianceLong(b, gb, tau) + dmy * dmy.transpose()).trace();
    long double ld = 0.0L;
    for (int k = 0; k < m * tau; ++k) ld += 2.0L * std::log(llt.matrixLLT()(k, k));
    return -0.5L * (quad + ld + m * tau * std::log(2.0L * 3.14159265358979323846264338327950288L));
}

}  // namespace dttest
