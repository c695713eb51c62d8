#pragma once
// Eigen views of the row-major CV_64F storage of the HEM statistics.
//
// The caches and constants of the reduced components are small matrices (n about 10) made
// once per iteration with Eigen's products on views of storage allocated beforehand; the
// pairs of base and reduced components run in the lanes of Lanes.h.
#include "dytex/detail/RowMajor.h"

namespace dytex_detail {

// A rows x cols block of row-major doubles whose rows lie `ld` elements apart.
using MatView = MatrixMap;

inline MatView block(double* p, int rows, int cols, int ld) {
    return MatView(p, rows, cols, Eigen::OuterStride<>(ld));
}

// The block kernel's (EstatsBlock's) views of a 2-D CV_64F matrix and of frame f of a cube:
// writable whatever the matrix, as that kernel declares them. Other code takes eigenView and
// eigenFrame (RowMajor.h), whose views of a const matrix are read-only.
inline MatView view(const cv::Mat& m) {
    CV_DbgAssert(m.type() == CV_64F && m.dims == 2);
    return block(reinterpret_cast<double*>(m.data), m.rows, m.cols,
                 static_cast<int>(m.step[0] / sizeof(double)));
}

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
