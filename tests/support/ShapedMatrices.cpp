/*
 * Builds test matrices with a chosen spectrum and turns them into a model. conditioned and ofRank
 * build their random factors from a seed. iidModel draws a random model of the right shape and
 * then overwrites its parameters.
 */
#include "support/ShapedMatrices.h"

#include <algorithm>
#include <cmath>

#include "support/NaiveLinAlg.h"
#include "support/RandomDytex.h"

namespace dttest {

cv::Mat conditioned(int n, double cond, uint64_t seed) {
    cv::SVD svd(randomNormal(n, n, seed));
    cv::Mat w(n, 1, CV_64F);
    // Singular value i is 0.9 * cond^(-i/(n-1)); for n = 3 and cond = 100 this gives 0.9, 0.09 and
    // 0.009. max(1, n - 1) keeps n = 1 from dividing by zero, which leaves the single value 0.9.
    for (int i = 0; i < n; i++) w.at<double>(i) = 0.9 * std::pow(cond, -double(i) / std::max(1, n - 1));
    return svd.u * cv::Mat::diag(w) * svd.vt;
}

cv::Mat ofRank(int n, int rank, double scale, uint64_t seed) {
    if (rank == 0) return cv::Mat::zeros(n, n, CV_64F);
    const cv::Mat F = randomNormal(n, rank, seed);
    // F F^T is positive semi-definite with rank at most `rank`; the division by rank scales it.
    return F * F.t() * (scale / rank);
}

Dytex iidModel(const cv::Mat& A, const cv::Mat& C, const cv::Mat& Q, const cv::Mat& S0, const cv::Mat& mu0,
               double r) {
    // randomDytex supplies the options and storage shapes. Every parameter except R is then
    // replaced by a clone, so later changes to the arguments do not reach the model.
    Dytex dt = randomDytex(
        DytexOptions(A.rows, C.rows, CovMatrix::COV_IID, CovMatrix::COV_FULL, DytexOptions::ZERO_YMEAN), 1);
    dt.A = A.clone();
    dt.C = C.clone();
    dt.Q.mtx = Q.clone();
    dt.S0.mtx = S0.clone();
    dt.mu0 = mu0.clone();
    dt.R.mtx.at<double>(0, 0) = r;
    return dt;
}

}  // namespace dttest
