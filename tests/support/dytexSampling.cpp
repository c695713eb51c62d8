/*
 * Builds stable random models, draws sequences from them, and converts sequences from volume form
 * to column form. Every draw comes from the caller's cv::RNG, so the same RNG state gives the same
 * results. sampleVideo and volumeToColumns both put pixel (r, c) of a frame at row c * rows + r,
 * so their layouts agree.
 */
#include "support/dytexSampling.h"

#include <cmath>

namespace dttest {

Dytex stableDytex(int n, int m, DytexOptions::Ymean_type yopt, cv::RNG& rng, double rho,
                  double cscale, double qvar, double rvar, double s0var) {
    Dytex d(DytexOptions(n, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG, yopt));
    // A: a random orthogonal matrix times rho, so every eigenvalue has magnitude rho.
    cv::Mat G(n, n, CV_64F);
    rng.fill(G, cv::RNG::NORMAL, 0, 1);
    cv::SVD sa(G);
    d.A = rho * sa.u * sa.vt;
    cv::Mat H(m, n, CV_64F);
    rng.fill(H, cv::RNG::NORMAL, 0, 1);
    cv::SVD sc(H);
    // This takes the first n left singular vectors, which are orthonormal. colRange can only find
    // n columns when m >= n.
    d.C = cscale * sc.u.colRange(0, n).clone();
    d.mu0 = cv::Mat(n, 1, CV_64F);
    rng.fill(d.mu0, cv::RNG::NORMAL, 0, 1);
    d.Q.mtx = qvar * cv::Mat::eye(n, n, CV_64F);
    d.R.mtx = cv::Mat(1, 1, CV_64F, cv::Scalar(rvar));
    // S0 is diagonal, so it is stored as an n x 1 column of variances; R is iid, so it is stored
    // as a single 1 x 1 variance.
    d.S0.mtx = cv::Mat(n, 1, CV_64F, cv::Scalar(s0var));
    if (yopt == DytexOptions::NONZERO_YMEAN) {
        d.Ymean = cv::Mat(m, 1, CV_64F);
        rng.fill(d.Ymean, cv::RNG::NORMAL, 0, 1);
    }
    return d;
}

cv::Mat sampleVideo(const Dytex& d, int tau, int rows, int cols, cv::RNG& rng) {
    const int n = d.C.cols, m = d.C.rows;
    // Each frame's pixels must fill exactly one m-long observation.
    CV_Assert(rows * cols == m);
    cv::Mat Qfull;
    d.Q.mtx.copyTo(Qfull);
    cv::Mat w, u, vt;
    cv::SVD::compute(Qfull, w, u, vt);
    cv::Mat sqrtQ(n, n, CV_64F);
    // For a symmetric positive semi-definite Q, Q = u diag(w) u^T. The columns u_k sqrt(w_k) then
    // give sqrtQ sqrtQ^T = Q, so sqrtQ e has covariance Q.
    for (int k = 0; k < n; k++) sqrtQ.col(k) = u.col(k) * std::sqrt(w.at<double>(k));
    const double rsd = std::sqrt(d.R.mtx.at<double>(0));

    int sizes[3] = {tau, rows, cols};
    cv::Mat vid(3, sizes, CV_64F);
    cv::Mat x(n, 1, CV_64F), e(n, 1, CV_64F), y(m, 1, CV_64F), v(m, 1, CV_64F);
    rng.fill(e, cv::RNG::NORMAL, 0, 1);
    // The initial state is drawn entry by entry from mu0 and the diagonal of S0.
    for (int k = 0; k < n; k++)
        x.at<double>(k) = d.mu0.at<double>(k) + std::sqrt(d.S0.mtx.at<double>(k)) * e.at<double>(k);
    for (int t = 0; t < tau; t++) {
        // Frame 0 uses the initial state, and only later frames step through A with fresh noise,
        // so tau frames take tau - 1 transitions.
        if (t > 0) {
            rng.fill(e, cv::RNG::NORMAL, 0, 1);
            x = d.A * x + sqrtQ * e;
        }
        rng.fill(v, cv::RNG::NORMAL, 0, 1);
        y = d.C * x + rsd * v;
        if (!d.Ymean.empty()) y += d.Ymean;
        for (int c = 0; c < cols; c++)
            for (int r = 0; r < rows; r++) vid.at<double>(t, r, c) = y.at<double>(c * rows + r);
    }
    return vid;
}

// Reverses sampleVideo's layout: element (t, r, c) goes to row c * rows + r of column t. With rows
// = 2, pixel (1, 2) lands in row 5.
cv::Mat volumeToColumns(const cv::Mat& vid) {
    const int tau = vid.size[0], rows = vid.size[1], cols = vid.size[2];
    cv::Mat Y(rows * cols, tau, CV_64F);
    for (int t = 0; t < tau; t++)
        for (int c = 0; c < cols; c++)
            for (int r = 0; r < rows; r++) Y.at<double>(c * rows + r, t) = vid.at<double>(t, r, c);
    return Y;
}

}  // namespace dttest
