// Householder triangularisation of a block of small arrays, one per vector lane.
#include "dytex/hem/LaneHouseholder.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "dytex/detail/HouseholderRows.h"
#include "dytex/detail/SquareRootRules.h"

namespace dytex_detail {

namespace {

using LaneArray = Eigen::Array<double, kLanes, 1>;
using LaneMap = Eigen::Map<LaneArray>;
using ConstLaneMap = Eigen::Map<const LaneArray>;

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
        lengths = sqrtPack<kLanes>(sq[q]);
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

void triangularizeLanes(const Lanes& X, int cols) {
    CV_Assert(X.cs == 1);
    triangularizeColumns(LaneRows<kLanes>{X.p, X.rows, X.cols, X.rs}, cols);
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
    triangularizeLanes(X, cols);
}

void LaneTriangularization::run(const Lanes& X, int cols, int begin, int end) {
    sortRows(X, cols, begin, end);
    gatherAndTriangularize(X, cols);
}

}  // namespace dytex_detail
