#include "dytex/detail/BlockProduct.h"

#include <Eigen/Core>

#include <algorithm>
#include <vector>

namespace dytex_detail {

namespace {

using Vector = Eigen::Array<double, kBlockVector, 1>;
using VectorMap = Eigen::Map<Vector, Eigen::Unaligned>;
using ConstVectorMap = Eigen::Map<const Vector, Eigen::Unaligned>;

// The squares of B's columns that a product may sum on the way (blockProductSquares).
struct Squares {
    const double* weights;  // per row of B, or null for the plain sum
    double* sums;           // null: none wanted
};

// What a tile sums besides the product: nothing, or the squares of B's loads, weighted
// (w_k b^2, the square rounded first) or plain (b^2 fused into the sum). Each form is its own
// tile, so that the compiler shares no term between them.
enum class SquareSums { none, plain, weighted };

// Rows r .. r + RB - 1 and columns c .. c + JB kBlockVector - 1 of D: RB JB sums in registers,
// JB loads of B and RB broadcasts of A for every RB JB multiply-adds. With squares, the same
// loads of B also give the sums of their squares, row by row in increasing order as a pass
// over B's rows would add them.
template <int RB, int JB, SquareSums Sq = SquareSums::none>
void tile(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index r, Eigen::Index c,
          ProductInto into, Squares squares = {nullptr, nullptr}) {
    const auto at = [c](auto& X, Eigen::Index row, int j) {
        return X.data() + row * X.outerStride() + c + j * kBlockVector;
    };
    const bool fromD = into == ProductInto::add;
    Vector acc[RB][JB];
    for (int i = 0; i < RB; i++)
        for (int j = 0; j < JB; j++) acc[i][j] = fromD ? Vector(ConstVectorMap(at(D, r + i, j))) : Vector::Zero();
    Vector sq[JB];
    for (int j = 0; j < JB; j++) sq[j] = Vector::Zero();
    const Eigen::Index depth = A.cols();
    for (Eigen::Index k = 0; k < depth; k++) {
        Vector b[JB];
        for (int j = 0; j < JB; j++) b[j] = ConstVectorMap(at(B, k, j));
        for (int i = 0; i < RB; i++) {
            const Vector a = Vector::Constant(A.data()[(r + i) * A.outerStride() + k]);
            for (int j = 0; j < JB; j++) acc[i][j] += a * b[j];
        }
        if constexpr (Sq == SquareSums::weighted) {
            const Vector w = Vector::Constant(squares.weights[k]);
            for (int j = 0; j < JB; j++) sq[j] += w * (b[j] * b[j]);
        } else if constexpr (Sq == SquareSums::plain) {
            for (int j = 0; j < JB; j++) sq[j] += b[j] * b[j];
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
    if constexpr (Sq != SquareSums::none)
        for (int j = 0; j < JB; j++) VectorMap(squares.sums + c + j * kBlockVector) = sq[j];
}

// tile<RB, JB> with the squares asked for, if any.
template <int RB, int JB>
void tileWith(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index r, Eigen::Index c,
              ProductInto into, Squares squares) {
    if (squares.sums == nullptr)
        tile<RB, JB>(A, B, D, r, c, into);
    else if (squares.weights == nullptr)
        tile<RB, JB, SquareSums::plain>(A, B, D, r, c, into, squares);
    else
        tile<RB, JB, SquareSums::weighted>(A, B, D, r, c, into, squares);
}

// Columns c .. c + JB kBlockVector - 1 of every row of D, in tiles of 5 rows (2k = 20 rows
// split evenly; 20 sums and 9 loads per step of k), or of 10 rows.
// With squares, the first tile also sums the squares of B's columns (A has at least one row).
template <int JB>
void columns(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index c, ProductInto into,
             Squares squares = {nullptr, nullptr}) {
    const Eigen::Index rows = A.rows();
    // Ten rows (n = k = 10) in tiles two vectors wide: B's rows are read once, not once per
    // five rows (20 sums and 12 loads per step of k).
    if constexpr (JB % 2 == 0) {
        if (rows == 10) {
            for (int h = 0; h < JB; h += 2) tileWith<10, 2>(A, B, D, 0, c + h * kBlockVector, into, squares);
            return;
        }
    }
    Eigen::Index r = 0;
    for (; r + 5 <= rows; r += 5) {
        tileWith<5, JB>(A, B, D, r, c, into, squares);
        squares.sums = nullptr;
    }
    switch (rows - r) {
    case 4: tileWith<4, JB>(A, B, D, r, c, into, squares); break;
    case 3: tileWith<3, JB>(A, B, D, r, c, into, squares); break;
    case 2: tileWith<2, JB>(A, B, D, r, c, into, squares); break;
    case 1: tileWith<1, JB>(A, B, D, r, c, into, squares); break;
    default: break;
    }
}

// The last w < kBlockVector columns, from c, through the same vector tile on copies padded
// with zeros. A one-column loop would round differently wherever the compiler fuses the
// tile's multiply-adds and not the loop's, or the other way round (GCC and clang differ).
void tailColumns(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index c,
                 Eigen::Index w, ProductInto into, Squares squares = {nullptr, nullptr}) {
    thread_local std::vector<double> storage;
    const Eigen::Index depth = B.rows(), rows = D.rows();
    storage.resize(std::max<size_t>(storage.size(), static_cast<size_t>((depth + rows + 1) * kBlockVector)));
    MatrixMap Bp(storage.data(), depth, kBlockVector, Eigen::OuterStride<>(kBlockVector));
    MatrixMap Dp(storage.data() + depth * kBlockVector, rows, kBlockVector, Eigen::OuterStride<>(kBlockVector));
    double* sums = storage.data() + (depth + rows) * kBlockVector;
    Bp.setZero();
    Dp.setZero();
    Bp.leftCols(w) = B.middleCols(c, w);
    if (into != ProductInto::assign) Dp.leftCols(w) = D.middleCols(c, w);
    columns<1>(A, Bp, Dp, 0, into, {squares.weights, squares.sums != nullptr ? sums : nullptr});
    D.middleCols(c, w) = Dp.leftCols(w);
    if (squares.sums != nullptr) std::copy(sums, sums + w, squares.sums + c);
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

void blockProductSquares(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index cols,
                         const double* weights, double* sums) {
    CV_Assert(A.rows() > 0);
    CV_DbgAssert(A.cols() == B.rows() && A.rows() == D.rows());
    const ProductInto into = ProductInto::assign;
    Eigen::Index c = 0;
    for (; c + 4 * kBlockVector <= cols; c += 4 * kBlockVector) columns<4>(A, B, D, c, into, {weights, sums});
    for (; c + kBlockVector <= cols; c += kBlockVector) columns<1>(A, B, D, c, into, {weights, sums});
    if (c < cols) tailColumns(A, B, D, c, cols - c, into, {weights, sums});
}

}  // namespace dytex_detail
