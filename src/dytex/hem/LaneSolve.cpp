// Triangular solves on lane matrices.
#include "dytex/hem/LaneSolve.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace dytex_detail {

namespace {
using LaneArray = Eigen::Array<double, kLanes, 1>;
using LaneMap = Eigen::Map<LaneArray>;
using ConstLaneMap = Eigen::Map<const LaneArray>;
}  // namespace

void solveLower(const Lanes& l, const Lanes& b) {
    CV_DbgAssert(l.rows == l.cols && l.rows == b.rows);
    // Row by row: the columns of b are independent sums, so the multiply-adds of one row
    // do not wait on one another.
    for (int i = 0; i < b.rows; ++i) {
        for (int p = 0; p < i; ++p) {
            const ConstLaneMap lip(l.at(i, p));
            for (int c = 0; c < b.cols; ++c) LaneMap(b.at(i, c)) -= lip * ConstLaneMap(b.at(p, c));
        }
        const ConstLaneMap lii(l.at(i, i));
        for (int c = 0; c < b.cols; ++c) LaneMap(b.at(i, c)) /= lii;
    }
}

}  // namespace dytex_detail
