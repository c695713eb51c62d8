#pragma once
// Random reduced and base components for the HEM benchmarks: stable dynamic textures with
// R = r I, diagonal S0 and a mean, of the shape of their observation matrix.
#include <opencv2/core.hpp>

#include <vector>

#include "dytex/Dytex.h"

namespace bench {

// A component around the observation matrix Cfamily (m x n), with noise of 0.1 added to it.
inline Dytex randomHemComponent(cv::RNG& rng, const cv::Mat& Cfamily) {
    const int n = Cfamily.cols, m = Cfamily.rows;
    Dytex dt(DytexOptions(n, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN));
    cv::Mat A(n, n, CV_64F);
    rng.fill(A, cv::RNG::NORMAL, 0, 1);
    cv::Mat w;
    cv::SVD::compute(A, w);
    dt.A = A * (0.9 / w.at<double>(0));
    cv::Mat noise(m, n, CV_64F);
    rng.fill(noise, cv::RNG::NORMAL, 0, 0.1);
    dt.C = Cfamily + noise;
    cv::Mat B(n, n, CV_64F);
    rng.fill(B, cv::RNG::NORMAL, 0, 1);
    dt.Q.mtx = B * B.t() / n + 0.1 * cv::Mat::eye(n, n, CV_64F);
    dt.R.mtx.at<double>(0, 0) = rng.uniform(0.1, 0.5);
    for (int k = 0; k < n; ++k) dt.S0.mtx.at<double>(k) = rng.uniform(0.5, 2.0);
    rng.fill(dt.mu0, cv::RNG::NORMAL, 0, 1);
    rng.fill(dt.Ymean, cv::RNG::NORMAL, 0, 1);
    return dt;
}

// Cvs = V diag(w) from the singular value decomposition C = U diag(w) V'.
inline void setCvs(Dytex& dt) {
    cv::SVD svd(dt.C, 0);
    dt.Cvs = svd.vt.t();
    for (int c = 0; c < dt.Cvs.cols; ++c) dt.Cvs.col(c) *= svd.w.at<double>(c);
    dt.isCvs = true;
}

// `count` components, each around an observation matrix of its own (m x n) with entries
// ~N(0, 1), with Cvs set.
inline std::vector<Dytex> randomHemComponents(cv::RNG& rng, int count, int n, int m) {
    std::vector<Dytex> list;
    for (int i = 0; i < count; ++i) {
        cv::Mat C(m, n, CV_64F);
        rng.fill(C, cv::RNG::NORMAL, 0, 1);
        list.push_back(randomHemComponent(rng, C));
        setCvs(list.back());
    }
    return list;
}

}  // namespace bench
