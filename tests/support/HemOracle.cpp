#include "support/HemOracle.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>

namespace dttest {

namespace {

double logdetSym(const cv::Mat& S) {
    cv::Mat w;
    cv::eigen(S, w);
    double ld = 0.0;
    for (int k = 0; k < w.rows; ++k) ld += std::log(w.at<double>(k));
    return ld;
}

cv::Mat block(const cv::Mat& M, int r, int c, int rows, int cols) {
    return M(cv::Rect(c * cols, r * rows, cols, rows));
}

using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

LongMatrix toLong(const cv::Mat& m) {
    LongMatrix l(m.rows, m.cols);
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) l(i, j) = m.at<double>(i, j);
    return l;
}

// Cbig Sxx Cbig' + r I of a model's frames, in long double.
LongMatrix framesCovarianceLong(const Dytex& dt, const SequenceGaussian& g, int tau) {
    const int n = dt.C.cols, m = dt.C.rows;
    LongMatrix C = LongMatrix::Zero(m * tau, n * tau);
    for (int t = 0; t < tau; ++t) C.block(t * m, t * n, m, n) = toLong(dt.C);
    LongMatrix S = C * toLong(g.Sxx) * C.transpose();
    S.diagonal().array() += static_cast<long double>(dt.R.mtx.at<double>(0, 0));
    return S;
}

}  // namespace

SequenceGaussian sequenceGaussian(const Dytex& dt, int tau, bool withMean) {
    const int n = dt.C.cols, m = dt.C.rows;
    const double r = dt.R.mtx.at<double>(0, 0);
    SequenceGaussian g;
    g.mx = cv::Mat::zeros(n * tau, 1, CV_64F);
    g.Sxx = cv::Mat::zeros(n * tau, n * tau, CV_64F);
    // x_0 ~ N(mu0, diag(S0)), x_{t+1} = A x_t + v_t: E x_t = A^t mu0, Var x_t by recursion,
    // Cov(x_s, x_t) = A^(s-t) Var x_t for s >= t.
    cv::Mat mean = dt.mu0.clone(), var = cv::Mat::diag(dt.S0.mtx.reshape(1, n));
    for (int t = 0; t < tau; ++t) {
        mean.copyTo(g.mx.rowRange(t * n, t * n + n));
        cv::Mat cross = var.clone();
        for (int s = t; s < tau; ++s) {
            cross.copyTo(block(g.Sxx, s, t, n, n));
            cv::Mat(cross.t()).copyTo(block(g.Sxx, t, s, n, n));
            cross = dt.A * cross;
        }
        mean = dt.A * mean;
        var = dt.A * var * dt.A.t() + dt.Q.mtx;
    }
    cv::Mat Cbig = cv::Mat::zeros(m * tau, n * tau, CV_64F);
    for (int t = 0; t < tau; ++t) dt.C.copyTo(block(Cbig, t, t, m, n));
    g.my = Cbig * g.mx;
    if (withMean && !dt.Ymean.empty())
        for (int t = 0; t < tau; ++t) g.my.rowRange(t * m, t * m + m) += dt.Ymean;
    g.Sxy = g.Sxx * Cbig.t();
    g.Syy = Cbig * g.Sxx * Cbig.t() + r * cv::Mat::eye(m * tau, m * tau, CV_64F);
    return g;
}

PairStats pairStats(const Dytex& b, const Dytex& r, int tau, bool useYmean) {
    const int n = r.C.cols, m = r.C.rows;
    const SequenceGaussian gb = sequenceGaussian(b, tau, useYmean);
    const SequenceGaussian gr = sequenceGaussian(r, tau, useYmean);
    cv::Mat iSyy;
    cv::invert(gr.Syy, iSyy, cv::DECOMP_SVD);
    const cv::Mat K = gr.Sxy * iSyy;  // smoother of r as a linear map of y
    const cv::Mat Vhat = gr.Sxx - K * gr.Sxy.t();
    const cv::Mat dmy = gb.my - gr.my;
    const cv::Mat xmean = gr.mx + K * dmy;
    const cv::Mat Pxx = Vhat + K * gb.Syy * K.t() + xmean * xmean.t();
    const cv::Mat Cyx = gb.Syy * K.t();

    PairStats s;
    s.ell = -0.5 * (cv::trace(iSyy * gb.Syy)[0] + cv::Mat(dmy.t() * iSyy * dmy).at<double>(0) +
                    logdetSym(gr.Syy) + m * tau * std::log(2 * CV_PI));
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
        const cv::Mat yc = yt - ybar_r;
        s.Gammaj += (block(Cyx, t, t, m, n) + yc * xt.t()) / tau;
        s.Lambdaj += (cv::trace(block(gb.Syy, t, t, m, m))[0] + yc.dot(yc)) / tau;
    }
    return s;
}

double denseLogdet(const cv::Mat& C, const cv::Mat& P, double r) {
    return logdetSym(C * P * C.t() + r * cv::Mat::eye(C.rows, C.rows, CV_64F));
}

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
