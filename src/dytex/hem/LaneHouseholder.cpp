// Householder triangularisation of a block of small arrays, one per vector lane.
#include "dytex/hem/LaneHouseholder.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <numeric>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "dytex/detail/HouseholderRows.h"
#include "dytex/detail/SquareRootRules.h"
#include "dytex/hem/LaneTiles.h"

namespace dytex_detail {

namespace {

using LaneArray = Eigen::Array<double, kLanes, 1>;
using LaneMap = Eigen::Map<LaneArray>;
using ConstLaneMap = Eigen::Map<const LaneArray>;

// Square roots rounded correctly in every lane (Eigen's vector square root may be the fast
// approximate one): the vector instruction where there is one, else lane by lane.
LaneArray sqrtOf(const LaneArray& x) {
    LaneArray r;
#if defined(__AVX512F__)
    static_assert(kLanes == 8, "one vector of doubles");
    _mm512_storeu_pd(r.data(), _mm512_maskz_sqrt_pd(0xFF, _mm512_loadu_pd(x.data())));
#else
    for (int l = 0; l < kLanes; ++l) r(l) = std::sqrt(x(l));
#endif
    return r;
}

// Columns c .. c + T - 1 of the reflection of column j (v = (1, X(j + 1.., j)), scaled):
// w' = v' X with each sum meeting the rows j, j + 1, ... in order, then X <- X - tau v w'.
// With Norm, also the sum of squares of column c's rows below j + 1 after the update, in row
// order (column c = j + 1 is the next to reflect).
template <int T, bool Norm>
LANE_TILE_INLINE LaneArray reflectTile(const Lanes& X, int j, int c, const LaneArray& tau) {
    const int rows = X.rows;
    LaneArray w[T];
    const double* const head = X.at(j, c);
    for (int t = 0; t < T; ++t) w[t] = ConstLaneMap(head + t * kLanes);
    for (int i = j + 1; i < rows; ++i) {
        const LaneArray v = ConstLaneMap(X.at(i, j));
        const double* const r = X.at(i, c);
        for (int t = 0; t < T; ++t) w[t] += v * ConstLaneMap(r + t * kLanes);
    }
    double* const top = X.at(j, c);
    for (int t = 0; t < T; ++t) LaneMap(top + t * kLanes) -= tau * w[t];
    LaneArray sq = LaneArray::Zero();
    for (int i = j + 1; i < rows; ++i) {
        const LaneArray f = tau * ConstLaneMap(X.at(i, j));
        double* const r = X.at(i, c);
        for (int t = 0; t < T; ++t) LaneMap(r + t * kLanes) -= f * w[t];
        if constexpr (Norm) {
            if (i > j + 1) {
                const LaneArray x = ConstLaneMap(r);
                sq += x * x;
            }
        }
    }
    return sq;
}

// The columns j + 1 .. j + rest of the reflection of column j, tile by tile; returns the next
// column's squares below its diagonal where `next` asks for them.
LaneArray reflectColumns(const Lanes& X, int j, int rest, const LaneArray& tau, bool next) {
    LaneArray sq = LaneArray::Zero();
    forColumnTiles(rest, [&](int first, int width) {
        withTileWidth(width, [&](auto tile) {
            constexpr int T = decltype(tile)::value;
            if (first == 0 && next)
                sq = reflectTile<T, true>(X, j, j + 1, tau);
            else
                reflectTile<T, false>(X, j, j + 1 + first, tau);
        });
    });
    return sq;
}

}  // namespace

namespace {

// The lengths of rows r .. r + R - 1 into out (kLanes per row): R independent sums, each over
// its row's entries in column order.
template <int R>
void rowLengths(const Lanes& X, int r, int cols, double* out, double* scratch) {
    LaneArray sq[R];
    for (int q = 0; q < R; ++q) sq[q].setZero();
    for (int c = 0; c < cols; ++c)
        for (int q = 0; q < R; ++q) {
            const LaneArray x = LaneMap(X.at(r + q, c));
            sq[q] += x * x;
        }
    for (int q = 0; q < R; ++q) {
        double* const o = out + q * kLanes;
        LaneMap lengths(o);
        lengths = sqrtOf(sq[q]);
        for (int l = 0; l < kLanes; ++l) {
            if (squaresInRange(sq[q](l), sq[q](l))) continue;
            for (int c = 0; c < cols; ++c) scratch[c] = X.at(r + q, c)[l];
            o[l] = scaledLength(scratch, cols);
        }
    }
}

}  // namespace

void laneRowLengths(const Lanes& X, int begin, int end, int cols, double* out, double* scratch) {
    constexpr int kRows = 8;
    int r = begin;
    for (; r + kRows <= end; r += kRows) rowLengths<kRows>(X, r, cols, out + (r - begin) * kLanes, scratch);
    for (; r < end; ++r) rowLengths<1>(X, r, cols, out + (r - begin) * kLanes, scratch);
}

PerLane laneRowLengths(const Lanes& X, int r, int cols, double* scratch) {
    PerLane out;
    rowLengths<1>(X, r, cols, out.data(), scratch);
    return out;
}

void triangularizeLanes(const Lanes& X, int cols, double* column) {
    CV_Assert(X.cs == 1);
    const int rows = X.rows, width = X.cols;
    // Column j's squares below the diagonal, summed in row order: for j > 0 by the reflection
    // of column j - 1 as it writes the column.
    LaneArray tailSq = LaneArray::Zero();
    for (int i = 1; i < rows && cols > 0; ++i) {
        const LaneArray x = LaneMap(X.at(i, 0));
        tailSq += x * x;
    }
    for (int j = 0; j < cols && j < rows; ++j) {
        // Column j from row j, (c0, tail), in every lane.
        const LaneArray c0 = LaneMap(X.at(j, j));
        const LaneArray total = c0 * c0 + tailSq;
        LaneArray length = sqrtOf(total);
        // H_j x = beta e_j with |beta| = |x|, beta of the sign opposite to c0,
        // v = (1, tail / (c0 - beta)) and tau = (beta - c0) / beta.
        LaneArray beta = (c0 >= 0.0).select(-length, length);
        LaneArray scale = 1.0 / (c0 - beta);
        LaneArray tau = (beta - c0) / beta;
        // Lanes whose squares leave the double range take the scaled length; a tail that is
        // exactly zero needs no reflection (tau = 0 leaves the lane as it is).
        const bool inRange = squaresInRange(tailSq, total).all();
        for (int l = 0; l < kLanes && !inRange; ++l) {
            if (squaresInRange(tailSq(l), total(l))) continue;
            bool zeroTail = true;
            for (int i = j + 1; i < rows && zeroTail; ++i) zeroTail = X.at(i, j)[l] == 0.0;
            if (zeroTail) {
                beta(l) = c0(l);
                scale(l) = 1.0;
                tau(l) = 0.0;
                continue;
            }
            for (int i = j; i < rows; ++i) column[i - j] = X.at(i, j)[l];
            length(l) = scaledLength(column, rows - j);
            beta(l) = c0(l) >= 0 ? -length(l) : length(l);
            scale(l) = 1.0 / (c0(l) - beta(l));
            tau(l) = (beta(l) - c0(l)) / beta(l);
        }
        for (int i = j + 1; i < rows; ++i) LaneMap(X.at(i, j)) *= scale;
        LaneMap(X.at(j, j)) = beta;
        // The remaining columns, X <- X - tau v (v' X), in tiles of columns whose sums w' = v' X
        // stay in registers; the first tile also sums the next column's squares.
        const int rest = width - j - 1;
        const bool next = j + 1 < cols && j + 1 < rows;
        tailSq = reflectColumns(X, j, rest, tau, next);
        for (int i = j + 1; i < rows; ++i) LaneMap(X.at(i, j)).setZero();
    }
}

LaneTriangularization::LaneTriangularization(int rows, int cols)
    : rows_(rows), copy_(static_cast<std::size_t>(rows) * cols * kLanes),
      length_(static_cast<std::size_t>(rows) * kLanes), column_(std::max(rows, cols)),
      order_(static_cast<std::size_t>(rows) * kLanes), moved_(rows) {}

void LaneTriangularization::sortRows(const Lanes& X, int cols, int begin, int end) {
    CV_DbgAssert(X.rows <= rows_ && static_cast<std::size_t>(X.rows) * X.cols * kLanes <= copy_.size());
    laneRowLengths(X, begin, end, cols, length_.data() + static_cast<std::ptrdiff_t>(begin) * kLanes,
                   column_.data());
    // A row's place among rows begin .. end - 1 by decreasing length, equal lengths in row order,
    // is begin plus the number of rows longer than it and of equal ones before it: the order of
    // a stable sort, counted for every lane at once with no branch on the data.
    const auto lengthOf = [&](int row) { return ConstLaneMap(length_.data() + static_cast<std::ptrdiff_t>(row) * kLanes); };
    for (int l = 0; l < kLanes; ++l) std::iota(order(l), order(l) + X.rows, 0);
    Eigen::Array<bool, kLanes, 1> unordered = Eigen::Array<bool, kLanes, 1>::Constant(false);
    for (int i = begin; i < end; ++i) {
        const LaneArray li = lengthOf(i);
        unordered = unordered || (li != li);
        LaneArray place = LaneArray::Constant(begin);
        for (int r = begin; r < i; ++r) place += (lengthOf(r) >= li).select(1.0, LaneArray::Zero());
        for (int r = i + 1; r < end; ++r) place += (lengthOf(r) > li).select(1.0, LaneArray::Zero());
        for (int l = 0; l < kLanes; ++l)
            if (!unordered(l)) order(l)[static_cast<int>(place(l))] = i;
    }
    // A lane with a length that is not a number has no such order: there rows move only past
    // rows shorter than themselves, by insertion.
    for (int l = 0; l < kLanes; ++l) {
        if (!unordered(l)) continue;
        int* const o = order(l);
        std::iota(o, o + X.rows, 0);
        const auto len = [&](int row) { return length_[static_cast<std::size_t>(row) * kLanes + l]; };
        for (int i = begin + 1; i < end; ++i) {
            const int moved = o[i];
            int at = i;
            for (; at > begin && len(o[at - 1]) < len(moved); --at) o[at] = o[at - 1];
            o[at] = moved;
        }
    }
}

void LaneTriangularization::gatherAndTriangularize(const Lanes& X, int cols) {
    CV_Assert(X.cs == 1);
    const int rows = X.rows, width = X.cols;
    // Only the rows that some lane moves change: they are copied whole, then rebuilt element by
    // element, each lane's value from its own source row (a row a lane leaves in place is its
    // own source). A moved lane's source row is moved in that lane too, so it is in the copy.
    const Lanes copy = lanes(copy_.data(), rows, width);
    int moving = 0;
    for (int i = 0; i < rows; ++i) {
        bool moved = false;
        for (int l = 0; l < kLanes; ++l) moved = moved || order(l)[i] != i;
        if (!moved) continue;
        moved_[moving++] = i;
        std::copy(X.at(i, 0), X.at(i, 0) + static_cast<std::ptrdiff_t>(width) * kLanes, copy.at(i, 0));
    }
    for (int m = 0; m < moving; ++m) {
        const int i = moved_[m];
        const double* from[kLanes];
        for (int l = 0; l < kLanes; ++l) from[l] = copy.at(order(l)[i], 0) + l;
        double* const to = X.at(i, 0);
        for (int c = 0; c < width; ++c) {
            LaneArray e;
            for (int l = 0; l < kLanes; ++l) e(l) = from[l][c * kLanes];
            LaneMap(to + c * kLanes) = e;
        }
    }
    triangularizeLanes(X, cols, column_.data());
}

void LaneTriangularization::run(const Lanes& X, int cols, int begin, int end) {
    sortRows(X, cols, begin, end);
    gatherAndTriangularize(X, cols);
}

}  // namespace dytex_detail
