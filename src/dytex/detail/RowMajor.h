#pragma once
// Eigen views of OpenCV's row-major CV_64F storage, the one vocabulary of the kernels that
// work on it: a view of a const matrix is read-only, a view of a writable matrix writable.
#include "dytex/detail/EigenCore.h"
#include <opencv2/core.hpp>

namespace dytex_detail {

// Row-major like cv::Mat, so that a block of sequences (columns) runs along the vectors.
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// A block of row-major doubles whose rows lie a given number of elements apart.
using MatrixMap = Eigen::Map<RowMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using ConstMatrixMap = Eigen::Map<const RowMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;
// Any row-major block with unit inner stride: a buffer, a column range of one, or a map.
using MatrixRef = Eigen::Ref<RowMatrix, 0, Eigen::OuterStride<>>;
using ConstMatrixRef = Eigen::Ref<const RowMatrix, 0, Eigen::OuterStride<>>;

// Views of a 2-D CV_64F matrix (any row step) without copying.
MatrixMap eigenView(cv::Mat& M);
ConstMatrixMap eigenView(const cv::Mat& M);

// Views of frame f of a 3-D CV_64F cube (frames x rows x cols).
MatrixMap eigenFrame(cv::Mat& cube, int f);
ConstMatrixMap eigenFrame(const cv::Mat& cube, int f);

}  // namespace dytex_detail
