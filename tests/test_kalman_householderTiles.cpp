// The reflections of triangularizeColumns run a tile of columns at a time. Every entry must
// come out with the bits of the plain column-by-column form, which keeps each column's sums in
// the same order, over the shapes of the square-root steps and the cases its branches take:
// tails that are zero, rows of zeros, columns of extreme size, more triangularised columns
// than rows, and arrays wider than one tile. The plain form lives in the test support, which
// is compiled as the library is: both contract the same multiply-adds. The HEM lanes run the
// same step on eight arrays at once and must give each the bits it gets alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dytex/detail/HouseholderRows.h"
#include "dytex/detail/SquareRootRules.h"
#include "dytex/hem/LaneHouseholder.h"
#include "support/PlainReflections.h"

namespace {

using dytex_detail::RowMatrix;

RowMatrix normal(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z;
    RowMatrix X(rows, cols);
    for (Eigen::Index i = 0; i < rows; i++)
        for (Eigen::Index j = 0; j < cols; j++) X(i, j) = z(rng);
    return X;
}

struct TileCase {
    std::string name;
    Eigen::Index rows, width, cols;
    std::function<void(RowMatrix&)> shape;  // changes the random array
};

std::vector<TileCase> tileCases() {
    const auto none = [](RowMatrix&) {};
    return {
        // The arrays of the steps at n = k = 10: a joint update, a prediction, an update with
        // and without the mean's columns, the stacked rows of a backward step.
        {"joint update 30 x 20", 30, 20, 20, none},
        {"prediction 20 x 10", 20, 10, 10, none},
        {"update 20 x 20", 20, 20, 20, none},
        {"update with means 20 x 30", 20, 30, 20, none},
        {"stacked rows 20 x 30", 20, 30, 10, none},
        {"small n 4 x 2", 4, 2, 2, none},
        // Wider than one tile: the columns go in several tiles, v scaled in the first.
        {"wide 12 x 75", 12, 75, 12, none},
        {"wide 40 x 33", 40, 33, 33, none},
        {"wide and tall 40 x 75", 40, 75, 20, none},
        {"cols past the rows", 6, 14, 9, none},
        {"one row", 1, 8, 8, none},
        {"one column", 9, 1, 1, none},
        // An identity block under the rows (the update's), whose zeros the update skips.
        {"identity block", 20, 20, 20,
         [](RowMatrix& X) {
             X.bottomRows(10).setZero();
             X.bottomRows(10).leftCols(10).setIdentity();
         }},
        {"rows of zeros", 16, 12, 8,
         [](RowMatrix& X) {
             X.row(3).setZero();
             X.row(9).setZero();
             X.row(15).setZero();
         }},
        // A column whose tail is zero from the start and one that is zero but for signs.
        {"zero tails", 12, 10, 10,
         [](RowMatrix& X) {
             X.col(0).tail(11).setZero();
             X.col(4).tail(7).setConstant(-0.0);
         }},
        {"upper triangular already", 10, 14, 10,
         [](RowMatrix& X) { X.leftCols(10) = RowMatrix(X.leftCols(10).triangularView<Eigen::Upper>()); }},
        // Lengths whose squares leave the double range, and rows of widely different sizes.
        {"huge columns", 18, 12, 12, [](RowMatrix& X) { X.leftCols(3) *= 1e170; }},
        {"tiny columns", 18, 12, 12, [](RowMatrix& X) { X.leftCols(3) *= 1e-160; }},
        {"graded rows", 24, 16, 16,
         [](RowMatrix& X) {
             for (Eigen::Index i = 0; i < X.rows(); i++) X.row(i) *= std::pow(10.0, 12.0 - i);
         }},
        {"tail below the squares", 8, 6, 6, [](RowMatrix& X) { X.col(0).tail(7) *= 1e-300; }},
    };
}

TEST(HouseholderTiles, SameBitsAsColumnByColumn) {
    const std::vector<TileCase> cases = tileCases();
    unsigned seed = 1;
    for (const TileCase& c : cases) {
        RowMatrix X = normal(c.rows, c.width, seed++);
        c.shape(X);
        RowMatrix want = X;
        dttest::plainReflections(want, c.cols);
        dytex_detail::triangularizeColumns(X, c.cols);
        EXPECT_EQ(std::memcmp(X.data(), want.data(), sizeof(double) * X.size()), 0) << c.name;
        EXPECT_TRUE(X.allFinite()) << c.name;
    }
}

// A block of a larger array (row stride beyond its width): the columns right of the block
// are not touched.
TEST(HouseholderTiles, BlockOfALargerArrayKeepsItsNeighbours) {
    RowMatrix big = normal(21, 26, 77);
    const RowMatrix before = big;
    RowMatrix want = big.block(0, 0, 21, 20);
    dttest::plainReflections(want, 20);
    dytex_detail::triangularizeColumns(big.block(0, 0, 21, 20), 20);
    const RowMatrix got = big.block(0, 0, 21, 20);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(double) * got.size()), 0);
    EXPECT_EQ(big.rightCols(6), before.rightCols(6));
}

// Equal bits need both widths to fuse the same multiply-adds into one rounding, as GCC does;
// clang fuses the scalar and the vector form differently, so there each lane is held to the
// step's rounding instead.
#if defined(__GNUC__) && !defined(__clang__)
constexpr bool kSameContraction = true;
#else
constexpr bool kSameContraction = false;
#endif

// The HEM lanes run the same step on kLanes arrays at once. Every lane must come out with the
// bits the one-array form gives its array: with the case's array in every lane (the rows and
// columns that every lane skips), and beside other arrays, where the lanes take different
// branches (a zero tail or a scaled length in one lane only).
TEST(HouseholderTiles, LanesGetTheBitsOfOneArray) {
    constexpr int kLanes = dytex_detail::kLanes;
    unsigned seed = 1;
    for (const TileCase& c : tileCases()) {
        for (const bool alike : {true, false}) {
            std::vector<RowMatrix> arrays;
            for (int l = 0; l < kLanes; l++) {
                arrays.push_back(normal(c.rows, c.width, alike ? seed : seed + 1000 * l));
                if (alike || l % 2 == 0) c.shape(arrays.back());
            }
            std::vector<double> data(static_cast<size_t>(c.rows * c.width) * kLanes);
            for (int l = 0; l < kLanes; l++)
                for (Eigen::Index i = 0; i < c.rows * c.width; i++) data[i * kLanes + l] = arrays[l].data()[i];
            const int rows = static_cast<int>(c.rows), width = static_cast<int>(c.width);
            dytex_detail::triangularizeLanes(dytex_detail::lanes(data.data(), rows, width), static_cast<int>(c.cols));
            for (int l = 0; l < kLanes; l++) {
                dytex_detail::triangularizeColumns(arrays[l], c.cols);
                const double tolerance =
                    dytex_detail::roundingTolerance(static_cast<int>(c.cols)) * arrays[l].cwiseAbs().maxCoeff();
                bool same = true;
                for (Eigen::Index i = 0; i < c.rows * c.width; i++)
                    same = same && (std::memcmp(&data[i * kLanes + l], arrays[l].data() + i, sizeof(double)) == 0 ||
                                    (!kSameContraction &&
                                     std::abs(data[i * kLanes + l] - arrays[l].data()[i]) <= tolerance));
                EXPECT_TRUE(same) << c.name << (alike ? ", every lane alike" : ", lanes apart") << ", lane " << l;
            }
        }
        seed++;
    }
}

}  // namespace
