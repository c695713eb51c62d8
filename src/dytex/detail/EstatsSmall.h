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

// tr(X Y) for X r x c and Y c x r, without forming the product.
template <class X, class Y>
double traceProd(const X& x, const Y& y) {
    return x.cwiseProduct(y.transpose()).sum();
}

}  // namespace dytex_detail
