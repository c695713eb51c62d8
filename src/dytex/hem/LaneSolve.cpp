// Triangular solves on lane matrices.
#include "dytex/hem/LaneSolve.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "dytex/hem/LaneTiles.h"

namespace dytex_detail {

namespace {

using LaneArray = Eigen::Array<double, kLanes, 1>;
using LaneMap = Eigen::Map<LaneArray>;

LaneMap element(const Lanes& x, int r, int c) { return LaneMap(x.at(r, c)); }

// Columns c .. c + T - 1 of X <- T^-1 X for triangular T (only its lower triangle read, or its
// upper one with Upper), by substitution: row i is (x_i - sum_p t_ip x_p) / t_ii over the solved
// rows p in the order they are solved, each sum held in a register across them.
template <int T, bool Upper>
LANE_TILE_INLINE void solveTile(const Lanes& tri, const Lanes& X, int c) {
    const int rows = X.rows;
    for (int k = 0; k < rows; ++k) {
        const int i = Upper ? rows - 1 - k : k;
        double* const xi = X.at(i, c);
        LaneArray x[T];
        for (int t = 0; t < T; ++t) x[t] = LaneMap(xi + t * kLanes);
        for (int q = 0; q < k; ++q) {
            const int p = Upper ? i + 1 + q : q;
            const LaneArray tip = element(tri, i, p);
            const double* const xp = X.at(p, c);
            for (int t = 0; t < T; ++t) x[t] -= tip * LaneMap(const_cast<double*>(xp) + t * kLanes);
        }
        const LaneArray tii = element(tri, i, i);
        for (int t = 0; t < T; ++t) LaneMap(xi + t * kLanes) = x[t] / tii;
    }
}

// X <- T^-1 X tile by tile. X's rows are contiguous.
template <bool Upper>
void solveTriangular(const Lanes& tri, const Lanes& X) {
    CV_Assert(X.cs == 1);
    forColumnTiles(X.cols, [&](int first, int width) {
        withTileWidth(width, [&](auto tile) { solveTile<decltype(tile)::value, Upper>(tri, X, first); });
    });
}

}  // namespace

void solveLower(const Lanes& L, const Lanes& X) { solveTriangular<false>(L, X); }

void solveUpper(const Lanes& U, const Lanes& X) { solveTriangular<true>(U, X); }

}  // namespace dytex_detail
