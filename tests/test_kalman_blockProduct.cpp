// The block products of the mean step with the squares of their right operand summed on the
// same pass: the product is blockProduct's, the sums hold to the rounding of a long double
// sum, and a column gets the same bits wherever it lies in the block (the four-vector tiles,
// the one-vector tiles or the padded columns past the last whole vector).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "dytex/detail/BlockProduct.h"

using namespace dytex_detail;

namespace {

// B's columns are copies of a few source columns, so that equal columns lie in every part of
// the block; rows with magnitudes spread over many orders, so that a change of the summation
// order shows in the last bits.
RowMatrix sourceColumns(int depth, int count) {
    RowMatrix S(depth, count);
    for (int k = 0; k < depth; k++)
        for (int j = 0; j < count; j++)
            S(k, j) = std::ldexp(std::sin(1.0 + 7.0 * k + 3.0 * j), (k * 5 + j) % 23 - 11);
    return S;
}

}  // namespace

TEST(BlockProduct, SquaresOnTheProductsPass) {
    const int depth = 13, sources = 3;
    const RowMatrix S = sourceColumns(depth, sources);
    std::vector<double> weights(depth);
    for (int k = 0; k < depth; k++) weights[k] = std::ldexp(1.0 + 0.1 * k, k % 7 - 3);
    // Seven rows run in tiles of five and two, ten rows in tiles of ten.
    for (int rows : {7, 10})
        for (int cols : {1, 5, 8, 37, 45}) {
            SCOPED_TRACE(cv::format("rows %d, cols %d", rows, cols));
            RowMatrix A(rows, depth);
            for (int i = 0; i < rows; i++)
                for (int k = 0; k < depth; k++) A(i, k) = std::cos(0.3 + i - 2.0 * k);
            RowMatrix B(depth, paddedWidth(cols));
            B.setZero();
            for (int j = 0; j < cols; j++) B.col(j) = S.col(j % sources);
            for (bool weighted : {false, true}) {
                SCOPED_TRACE(weighted ? "weighted" : "plain");
                RowMatrix D(rows, paddedWidth(cols)), P(rows, paddedWidth(cols));
                std::vector<double> sums(paddedWidth(cols), -1.0);
                blockProductSquares(A, B, D, cols, weighted ? weights.data() : nullptr, sums.data());
                blockProduct(A, B, P, cols, ProductInto::assign);
                for (int j = 0; j < cols; j++) {
                    long double exact = 0;
                    for (int k = 0; k < depth; k++)
                        exact += (weighted ? weights[k] : 1.0L) * static_cast<long double>(B(k, j)) * B(k, j);
                    EXPECT_NEAR(sums[j], static_cast<double>(exact),
                                4 * depth * 1.2e-16 * static_cast<double>(exact));
                    EXPECT_EQ(sums[j], sums[j % sources]) << "column " << j;
                    for (int i = 0; i < rows; i++) {
                        EXPECT_EQ(D(i, j), P(i, j)) << "row " << i << ", column " << j;
                        EXPECT_EQ(D(i, j), D(i, j % sources)) << "row " << i << ", column " << j;
                    }
                }
            }
        }
}
