/*
 * Reference helpers for tests: a matrix product with a long double accumulator rounded once per
 * entry, the largest absolute difference of two matrices through the infinity norm, and a seeded
 * standard normal matrix.
 */
#include "support/NaiveLinAlg.h"

namespace dttest {

cv::Mat naiveMul(const cv::Mat& A, const cv::Mat& B) {
    CV_Assert(A.cols == B.rows && A.type() == CV_64F && B.type() == CV_64F);
    cv::Mat C(A.rows, B.cols, CV_64F);
    for (int i = 0; i < A.rows; i++)
        for (int j = 0; j < B.cols; j++) {
            long double s = 0;
            // Each entry is summed in long double and rounded to double only once, when it is
            // stored.
            for (int k = 0; k < A.cols; k++) s += static_cast<long double>(A.at<double>(i, k)) * B.at<double>(k, j);
            C.at<double>(i, j) = static_cast<double>(s);
        }
    return C;
}

double maxAbsDiff(const cv::Mat& A, const cv::Mat& B) {
    // Two empty matrices return 0 before the assertion, which would otherwise check their size and
    // type.
    if (A.empty() && B.empty()) return 0;
    CV_Assert(A.size == B.size && A.type() == CV_64F && B.type() == CV_64F);
    return cv::norm(A, B, cv::NORM_INF);
}

cv::Mat randomNormal(int rows, int cols, uint64_t seed) {
    cv::Mat M(rows, cols, CV_64F);
    cv::RNG rng(seed);
    rng.fill(M, cv::RNG::NORMAL, 0, 1);
    return M;
}

}  // namespace dttest
