#include "dytex/detail/KalmanAlgebra.h"

#include <cmath>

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

}  // namespace dytex_detail
