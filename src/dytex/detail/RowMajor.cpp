/*
 * Maps CV_64F cv::Mat storage into Eigen row-major views without copying. Each view takes its
 * outer stride from the Mat's row step, so padded rows and regions of a larger matrix map
 * correctly.
 */
#include "dytex/detail/RowMajor.h"

namespace dytex_detail {

MatrixMap eigenView(cv::Mat& M) {
    CV_Assert(M.dims == 2 && M.type() == CV_64F);
    // step1() is the row step in elements, not bytes, so a 3 x 5 region of an 8-column matrix gets
    // stride 8.
    return MatrixMap(M.ptr<double>(), M.rows, M.cols,
                     Eigen::OuterStride<>(static_cast<Eigen::Index>(M.step1())));
}

ConstMatrixMap eigenView(const cv::Mat& M) {
    CV_Assert(M.dims == 2 && M.type() == CV_64F);
    return ConstMatrixMap(M.ptr<double>(), M.rows, M.cols,
                          Eigen::OuterStride<>(static_cast<Eigen::Index>(M.step1())));
}

MatrixMap eigenFrame(cv::Mat& cube, int f) {
    // This is checked only in debug builds, unlike the CV_Assert of eigenView.
    CV_DbgAssert(cube.type() == CV_64F && cube.dims == 3 && f >= 0 && f < cube.size[0]);
    return MatrixMap(cube.ptr<double>(f), cube.size[1], cube.size[2],
                     Eigen::OuterStride<>(static_cast<Eigen::Index>(cube.step[1] / sizeof(double))));
}

ConstMatrixMap eigenFrame(const cv::Mat& cube, int f) {
    CV_DbgAssert(cube.type() == CV_64F && cube.dims == 3 && f >= 0 && f < cube.size[0]);
    return ConstMatrixMap(cube.ptr<double>(f), cube.size[1], cube.size[2],
                          Eigen::OuterStride<>(static_cast<Eigen::Index>(cube.step[1] / sizeof(double))));
}

}  // namespace dytex_detail
