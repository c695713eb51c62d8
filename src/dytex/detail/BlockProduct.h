#pragma once
// The products of the mean steps: a small constant matrix (a model's per-step factors) times
// the block of sequences, one column each, held row by row.
//
// A general matrix product repacks both operands on every call; here the constant operand is
// read in place, one entry broadcast at a time, and the block's rows are whole vectors. Each
// result is the sum over k in increasing order of one fused multiply-add each, whatever the
// tile, and the columns past the last whole vector run through the same tile on a padded copy,
// so that a sequence's result does not depend on where it lies in the block.
#include "dytex/detail/RowMajor.h"

namespace dytex_detail {

// Vectors of this many doubles: the block buffers' widths are rounded up to a multiple of it.
constexpr int kBlockVector = 8;

// Width of a block buffer for cols sequences: cols rounded up to whole vectors.
inline Eigen::Index paddedWidth(Eigen::Index cols) {
    return (cols + kBlockVector - 1) / kBlockVector * kBlockVector;
}

// How the product meets D's old values.
enum class ProductInto {
    assign,    // D = A B
    add,       // D = D + a_1 b_1 + a_2 b_2 + ..., the sum started from D
    subtract,  // D = D - (A B), the product summed first
};

// D = A B, or D += A B with add, for the first `width` columns of B and D (a multiple of
// kBlockVector; the columns past the block's sequences only carry what the buffers hold there).
// A is rows x depth; B has depth rows, D rows rows.
void blockProduct(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index width,
                  bool add);

// The same for the first `cols` columns, any number of them, in the way `into` says.
void blockProduct(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index cols,
                  ProductInto into);

// D = A B for the first `cols` columns, and on the same pass over B the sums of its columns'
// squares, sums[j] = sum_k w_k B(k, j)^2 (weights w, one per row of B) or sum_k B(k, j)^2
// (weights null), added in increasing k from zero. A has at least one row.
void blockProductSquares(const ConstMatrixRef& A, const ConstMatrixRef& B, MatrixRef D, Eigen::Index cols,
                         const double* weights, double* sums);

}  // namespace dytex_detail
