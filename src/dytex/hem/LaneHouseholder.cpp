// Householder triangularisation of a block of small arrays, one per vector lane.
#include "dytex/hem/LaneHouseholder.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "dytex/detail/HouseholderRows.h"

namespace dytex_detail {

namespace {

using LaneArray = Eigen::Array<double, kLanes, 1>;
using LaneMap = Eigen::Map<LaneArray>;

// The range within which a sum of squares keeps its terms to full relative accuracy, as in
// triangularizeColumns.
constexpr double kSquaresLow = 1e-290;
constexpr double kSquaresHigh = 1e300;

// Square roots rounded correctly in every lane (Eigen's vector square root may be the fast
// approximate one).
LaneArray sqrtOf(const LaneArray& x) {
    LaneArray r;
    for (int l = 0; l < kLanes; ++l) r(l) = std::sqrt(x(l));
    return r;
}

}  // namespace

PerLane laneRowLengths(const Lanes& X, int r, int cols, double* scratch) {
    LaneArray sq = LaneArray::Zero();
    for (int c = 0; c < cols; ++c) {
        const LaneArray x = LaneMap(X.at(r, c));
        sq += x * x;
    }
    PerLane out;
    LaneMap(out.data()) = sqrtOf(sq);
    for (int l = 0; l < kLanes; ++l) {
        if (sq(l) > kSquaresLow && sq(l) < kSquaresHigh) continue;
        for (int c = 0; c < cols; ++c) scratch[c] = X.at(r, c)[l];
        out[l] = scaledLength(scratch, cols);
    }
    return out;
}

void triangularizeLanes(const Lanes& X, int cols, double* work, double* column) {
    CV_Assert(X.cs == 1);
    const int rows = X.rows, width = X.cols;
    for (int j = 0; j < cols && j < rows; ++j) {
        // Column j from row j, (c0, tail), in every lane.
        const LaneArray c0 = LaneMap(X.at(j, j));
        LaneArray tailSq = LaneArray::Zero();
        for (int i = j + 1; i < rows; ++i) {
            const LaneArray x = LaneMap(X.at(i, j));
            tailSq += x * x;
        }
        const LaneArray total = c0 * c0 + tailSq;
        LaneArray length = sqrtOf(total);
        // H_j x = beta e_j with |beta| = |x|, beta of the sign opposite to c0,
        // v = (1, tail / (c0 - beta)) and tau = (beta - c0) / beta.
        LaneArray beta = (c0 >= 0.0).select(-length, length);
        LaneArray scale = 1.0 / (c0 - beta);
        LaneArray tau = (beta - c0) / beta;
        // Lanes whose squares leave the double range take the scaled length; a tail that is
        // exactly zero needs no reflection (tau = 0 leaves the lane as it is).
        for (int l = 0; l < kLanes; ++l) {
            if (tailSq(l) > kSquaresLow && total(l) < kSquaresHigh) continue;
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
        // The remaining columns: X <- X - tau v (v' X), with w' = v' X over columns j+1 ..
        // Rows go two at a time through one pass over w; each sum still meets its terms in
        // row order.
        const int rest = width - j - 1;
        const double* const head = X.at(j, j + 1);
        for (int c = 0; c < rest * kLanes; ++c) work[c] = head[c];
        int i = j + 1;
        for (; i + 1 < rows; i += 2) {
            const LaneArray v0 = LaneMap(X.at(i, j)), v1 = LaneMap(X.at(i + 1, j));
            const double* r0 = X.at(i, j + 1);
            const double* r1 = X.at(i + 1, j + 1);
            for (int c = 0; c < rest; ++c) {
                LaneMap w(work + c * kLanes);
                w = (w + v0 * Eigen::Map<const LaneArray>(r0 + c * kLanes)) +
                    v1 * Eigen::Map<const LaneArray>(r1 + c * kLanes);
            }
        }
        for (; i < rows; ++i) {
            const LaneArray vi = LaneMap(X.at(i, j));
            const double* r0 = X.at(i, j + 1);
            for (int c = 0; c < rest; ++c)
                LaneMap(work + c * kLanes) += vi * Eigen::Map<const LaneArray>(r0 + c * kLanes);
        }
        {
            double* const top = X.at(j, j + 1);
            for (int c = 0; c < rest; ++c) LaneMap(top + c * kLanes) -= tau * LaneMap(work + c * kLanes);
        }
        for (i = j + 1; i < rows; ++i) {
            const LaneArray f = tau * LaneMap(X.at(i, j));
            double* const row = X.at(i, j + 1);
            for (int c = 0; c < rest; ++c) LaneMap(row + c * kLanes) -= f * LaneMap(work + c * kLanes);
            LaneMap(X.at(i, j)).setZero();
        }
    }
}

LaneTriangularization::LaneTriangularization(int rows, int cols)
    : rows_(rows), cols_(cols), copy_(static_cast<std::size_t>(rows) * cols * kLanes),
      length_(static_cast<std::size_t>(rows) * kLanes), work_(static_cast<std::size_t>(cols) * kLanes),
      column_(std::max(rows, cols)), order_(static_cast<std::size_t>(rows) * kLanes) {}

void LaneTriangularization::sortRows(const Lanes& X, int cols, int begin, int end) {
    CV_DbgAssert(X.rows <= rows_ && X.cols <= cols_);
    for (int i = begin; i < end; ++i) {
        const PerLane len = laneRowLengths(X, i, cols, column_.data());
        std::copy(len.begin(), len.end(), length_.begin() + static_cast<std::ptrdiff_t>(i) * kLanes);
    }
    for (int l = 0; l < kLanes; ++l) {
        int* const o = order(l);
        std::iota(o, o + X.rows, 0);
        const auto len = [&](int row) { return length_[static_cast<std::size_t>(row) * kLanes + l]; };
        // Insertion sort: equal lengths keep their order.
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
    bool inPlace[kLanes];
    bool allInPlace = true;
    for (int l = 0; l < kLanes; ++l) {
        const int* const o = order(l);
        inPlace[l] = true;
        for (int i = 0; i < rows && inPlace[l]; ++i) inPlace[l] = o[i] == i;
        allInPlace = allInPlace && inPlace[l];
    }
    if (!allInPlace) {
        const Lanes copy = lanes(copy_.data(), rows, width);
        assign(copy, X);
        for (int l = 0; l < kLanes; ++l) {
            if (inPlace[l]) continue;
            const int* const o = order(l);
            for (int i = 0; i < rows; ++i) {
                double* const to = X.at(i, 0) + l;
                const double* const from = copy.at(o[i], 0) + l;
                for (int c = 0; c < width; ++c) to[c * kLanes] = from[c * kLanes];
            }
        }
    }
    triangularizeLanes(X, cols, work_.data(), column_.data());
}

void LaneTriangularization::run(const Lanes& X, int cols, int begin, int end) {
    sortRows(X, cols, begin, end);
    gatherAndTriangularize(X, cols);
}

}  // namespace dytex_detail
