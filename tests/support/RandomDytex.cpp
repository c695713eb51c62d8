#include "support/RandomDytex.h"

#include <cmath>

namespace dttest {
namespace {

cv::Mat randomSpd(int n, cv::RNG& rng) {
    cv::Mat B(n, n, CV_64F);
    rng.fill(B, cv::RNG::NORMAL, 0, 1);
    cv::Mat S = B * B.t() / n + 0.1 * cv::Mat::eye(n, n, CV_64F);
    return 0.5 * (S + S.t());
}

void fillCovariance(CovMatrix& cov, cv::RNG& rng) {
    switch (cov.covopt) {
    case CovMatrix::COV_FULL:
        randomSpd(cov.n, rng).copyTo(cov.mtx);
        break;
    default:
        rng.fill(cov.mtx, cv::RNG::UNIFORM, 0.2, 1.2);
        break;
    }
}

// Full n x n matrix of a covariance, built from its stored entries.
cv::Mat full(const CovMatrix& cov) {
    if (cov.covopt == CovMatrix::COV_FULL) return cov.mtx.clone();
    cv::Mat F = cv::Mat::zeros(cov.n, cov.n, CV_64F);
    for (int i = 0; i < cov.n; i++)
        F.at<double>(i, i) = cov.mtx.at<double>(cov.covopt == CovMatrix::COV_DIAG ? i : 0, 0);
    return F;
}

// B with B B' = S for a symmetric positive semi-definite S.
cv::Mat sqrtPsd(const cv::Mat& S) {
    cv::Mat w, V;
    cv::eigen(S, w, V);
    cv::Mat B = V.t();
    for (int j = 0; j < B.cols; j++) B.col(j) *= std::sqrt(std::max(0.0, w.at<double>(j)));
    return B;
}

}  // namespace

Dytex randomDytex(const DytexOptions& opt, uint64_t seed) {
    cv::RNG rng(seed);
    Dytex dt(opt);
    const int n = opt.n;
    cv::Mat A(n, n, CV_64F);
    rng.fill(A, cv::RNG::NORMAL, 0, 1);
    // Largest singular value 0.9 bounds the spectral radius.
    cv::Mat w, U, Vt;
    cv::SVD::compute(A, w, U, Vt);
    A = A * (0.9 / w.at<double>(0));
    A.copyTo(dt.A);
    rng.fill(dt.C, cv::RNG::NORMAL, 0, 1);
    rng.fill(dt.mu0, cv::RNG::NORMAL, 0, 1);
    if (opt.Yopt == DytexOptions::NONZERO_YMEAN) rng.fill(dt.Ymean, cv::RNG::NORMAL, 0, 1);
    fillCovariance(dt.Q, rng);
    fillCovariance(dt.R, rng);
    fillCovariance(dt.S0, rng);
    return dt;
}

void zeroCovariance(CovMatrix& cov) { cov.mtx.setTo(0.0); }

std::vector<cv::Mat> sampleSequences(const Dytex& dt, int N, int tau, cv::RNG& rng) {
    const int n = dt.A.rows, m = dt.C.rows;
    const cv::Mat sQ = sqrtPsd(full(dt.Q)), sR = sqrtPsd(full(dt.R)), sS = sqrtPsd(full(dt.S0));
    std::vector<cv::Mat> seqs;
    for (int i = 0; i < N; i++) {
        cv::Mat Y(m, tau, CV_64F), z(n, 1, CV_64F), zm(m, 1, CV_64F);
        rng.fill(z, cv::RNG::NORMAL, 0, 1);
        cv::Mat x = dt.mu0 + sS * z;
        for (int t = 0; t < tau; t++) {
            if (t > 0) {
                rng.fill(z, cv::RNG::NORMAL, 0, 1);
                x = dt.A * x + sQ * z;
            }
            rng.fill(zm, cv::RNG::NORMAL, 0, 1);
            cv::Mat y = dt.C * x + sR * zm;
            if (dt.dtopt.Yopt == DytexOptions::NONZERO_YMEAN) y += dt.Ymean;
            y.copyTo(Y.col(t));
        }
        seqs.push_back(Y);
    }
    return seqs;
}

}  // namespace dttest
