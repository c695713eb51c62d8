#include "dytex/detail/KalmanAlgebra.h"

#include <cmath>
#include <limits>
#include <utility>

namespace dytex_detail {

MatrixMap eigenView(cv::Mat& M) {
    CV_Assert(M.dims == 2 && M.type() == CV_64F);
    return MatrixMap(M.ptr<double>(), M.rows, M.cols,
                     Eigen::OuterStride<>(static_cast<Eigen::Index>(M.step1())));
}

ConstMatrixMap eigenView(const cv::Mat& M) {
    CV_Assert(M.dims == 2 && M.type() == CV_64F);
    return ConstMatrixMap(M.ptr<double>(), M.rows, M.cols,
                          Eigen::OuterStride<>(static_cast<Eigen::Index>(M.step1())));
}

void prefetchRows(const double* first, Eigen::Index rows, Eigen::Index cols, Eigen::Index stride) {
    constexpr Eigen::Index kLine = 64 / sizeof(double);
    for (Eigen::Index r = 0; r < rows; r++)
        for (Eigen::Index k = 0; k < cols; k += kLine) __builtin_prefetch(first + r * stride + k);
}

bool isZero(const cv::Mat& M) { return cv::countNonZero(M) == 0; }

double logDet(const cv::Mat& M) {
    CV_Assert(M.rows == M.cols && M.type() == CV_64F);
    const int n = M.rows;
    cv::Mat lu = M.clone();
    double logAbs = 0;
    int sign = 1;
    for (int k = 0; k < n; k++) {
        int pivot = k;
        for (int i = k + 1; i < n; i++)
            if (std::abs(lu.at<double>(i, k)) > std::abs(lu.at<double>(pivot, k))) pivot = i;
        const double p = lu.at<double>(pivot, k);
        if (p == 0) return -std::numeric_limits<double>::infinity();
        if (pivot != k) {
            for (int j = 0; j < n; j++) std::swap(lu.at<double>(k, j), lu.at<double>(pivot, j));
            sign = -sign;
        }
        if (p < 0) sign = -sign;
        logAbs += std::log(std::abs(p));
        const double* rowk = lu.ptr<double>(k);
        for (int i = k + 1; i < n; i++) {
            double* rowi = lu.ptr<double>(i);
            const double f = rowi[k] / p;
            for (int j = k + 1; j < n; j++) rowi[j] -= f * rowk[j];
        }
    }
    return sign > 0 ? logAbs : std::numeric_limits<double>::quiet_NaN();
}

void predictCovariance(const cv::Mat& A, const cv::Mat& V, const cv::Mat& Q, cv::Mat& Vpred) {
    cv::Mat AV = A * V;
    cv::gemm(AV, A, 1.0, Q, 1.0, Vpred, cv::GEMM_2_T);
}

double posteriorCovariance(const cv::Mat& P, const cv::Mat& CRC, cv::Mat& Phi) {
    // (P^-1 + CRC)^-1 = (I + P CRC)^-1 P; I + P CRC has eigenvalues >= 1 for P, CRC >= 0.
    cv::Mat M = P * CRC;
    M += cv::Mat::eye(P.rows, P.cols, CV_64F);
    cv::solve(M, P, Phi, cv::DECOMP_LU);
    return logDet(M);
}

}  // namespace dytex_detail
