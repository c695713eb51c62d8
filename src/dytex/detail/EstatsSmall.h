#pragma once
// Eigen views of the row-major CV_64F storage of the HEM statistics.
//
// The caches and constants of the reduced components are small matrices (n about 10) made
// once per iteration with Eigen's products on views of storage allocated beforehand; the
// pairs of base and reduced components run in the lanes of Lanes.h.
#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace dytex_detail {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// A rows x cols block of row-major doubles whose rows lie `ld` elements apart.
using MatView = Eigen::Map<RowMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;

inline MatView block(double* p, int rows, int cols, int ld) {
    return MatView(p, rows, cols, Eigen::OuterStride<>(ld));
}

// View of a 2-D CV_64F matrix.
inline MatView view(const cv::Mat& m) {
    CV_DbgAssert(m.type() == CV_64F && m.dims == 2);
    return block(reinterpret_cast<double*>(m.data), m.rows, m.cols,
                 static_cast<int>(m.step[0] / sizeof(double)));
}

// View of a whole matrix of our own.
inline MatView view(RowMatrix& x) {
    return block(x.data(), static_cast<int>(x.rows()), static_cast<int>(x.cols()),
                 static_cast<int>(x.cols()));
}

// View of frame f of a 3-D CV_64F cube (frames x rows x cols).
inline MatView frame(const cv::Mat& cube, int f) {
    CV_DbgAssert(cube.type() == CV_64F && cube.dims == 3 && f >= 0 && f < cube.size[0]);
    return block(reinterpret_cast<double*>(cube.data + f * cube.step[0]), cube.size[1],
                 cube.size[2], static_cast<int>(cube.step[1] / sizeof(double)));
}

// tr(X Y) for X r x c and Y c x r, without forming the product.
template <class X, class Y>
double traceProd(const X& x, const Y& y) {
    return x.cwiseProduct(y.transpose()).sum();
}

}  // namespace dytex_detail
