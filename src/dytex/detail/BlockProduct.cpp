#include "dytex/detail/BlockProduct.h"

#include <Eigen/Core>

#include <algorithm>
#include <vector>

namespace dytex_detail {

namespace {

using Vector = Eigen::Array<double, kBlockVector, 1>;
using VectorMap = Eigen::Map<Vector, Eigen::Unaligned>;
using ConstVectorMap = Eigen::Map<const Vector, Eigen::Unaligned>;

// Rows r .. r + RB - 1 and columns c .. c + JB kBlockVector - 1 of D: RB JB sums in registers,
// JB loads of B and RB broadcasts of A for every RB JB multiply-adds.
template <int RB, int JB>
void tile(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index r, Eigen::Index c,
          ProductInto into) {
    const auto at = [c](auto& X, Eigen::Index row, int j) {
        return X.data() + row * X.outerStride() + c + j * kBlockVector;
    };
    const bool fromD = into == ProductInto::add;
    Vector acc[RB][JB];
    for (int i = 0; i < RB; i++)
        for (int j = 0; j < JB; j++) acc[i][j] = fromD ? Vector(ConstVectorMap(at(D, r + i, j))) : Vector::Zero();
    const Eigen::Index depth = A.cols();
    for (Eigen::Index k = 0; k < depth; k++) {
        Vector b[JB];
        for (int j = 0; j < JB; j++) b[j] = ConstVectorMap(at(B, k, j));
        for (int i = 0; i < RB; i++) {
            const Vector a = Vector::Constant(A.data()[(r + i) * A.outerStride() + k]);
            for (int j = 0; j < JB; j++) acc[i][j] += a * b[j];
        }
    }
    for (int i = 0; i < RB; i++)
        for (int j = 0; j < JB; j++) {
            VectorMap d(at(D, r + i, j));
            if (into == ProductInto::subtract)
                d -= acc[i][j];
            else
                d = acc[i][j];
        }
}

// Columns c .. c + JB kBlockVector - 1 of every row of D, in tiles of 5 rows (n = 10 and
// 2k = 20 rows split evenly; 20 sums and 9 loads per step of k).
template <int JB>
void columns(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index c, ProductInto into) {
    const Eigen::Index rows = A.rows();
    Eigen::Index r = 0;
    for (; r + 5 <= rows; r += 5) tile<5, JB>(A, B, D, r, c, into);
    switch (rows - r) {
    case 4: tile<4, JB>(A, B, D, r, c, into); break;
    case 3: tile<3, JB>(A, B, D, r, c, into); break;
    case 2: tile<2, JB>(A, B, D, r, c, into); break;
    case 1: tile<1, JB>(A, B, D, r, c, into); break;
    default: break;
    }
}

// The last w < kBlockVector columns, from c, through the same vector tile on copies padded
// with zeros. A one-column loop would round differently wherever the compiler fuses the
// tile's multiply-adds and not the loop's, or the other way round (GCC and clang differ).
void tailColumns(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index c,
                 Eigen::Index w, ProductInto into) {
    thread_local std::vector<double> storage;
    const Eigen::Index depth = B.rows(), rows = D.rows();
    storage.resize(std::max<size_t>(storage.size(), static_cast<size_t>((depth + rows) * kBlockVector)));
    MatrixMap Bp(storage.data(), depth, kBlockVector, Eigen::OuterStride<>(kBlockVector));
    MatrixMap Dp(storage.data() + depth * kBlockVector, rows, kBlockVector, Eigen::OuterStride<>(kBlockVector));
    Bp.setZero();
    Dp.setZero();
    Bp.leftCols(w) = B.middleCols(c, w);
    if (into != ProductInto::assign) Dp.leftCols(w) = D.middleCols(c, w);
    columns<1>(A, Bp, Dp, 0, into);
    D.middleCols(c, w) = Dp.leftCols(w);
}

}  // namespace

void blockProduct(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index width,
                  bool add) {
    CV_DbgAssert(width % kBlockVector == 0);
    blockProduct(A, B, D, width, add ? ProductInto::add : ProductInto::assign);
}

void blockProduct(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index cols,
                  ProductInto into) {
    CV_DbgAssert(A.cols() == B.rows() && A.rows() == D.rows());
    Eigen::Index c = 0;
    for (; c + 4 * kBlockVector <= cols; c += 4 * kBlockVector) columns<4>(A, B, D, c, into);
    for (; c + kBlockVector <= cols; c += kBlockVector) columns<1>(A, B, D, c, into);
    if (c < cols) tailColumns(A, B, D, c, cols - c, into);
}

}  // namespace dytex_detail
