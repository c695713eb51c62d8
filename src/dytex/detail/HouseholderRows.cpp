#include "dytex/detail/HouseholderRows.h"
#include "dytex/detail/SquareRootRules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace dytex_detail {

namespace {

// Widest tile of columns whose sums w' = v' X stay in registers over a pass down the rows:
// 32 doubles for one array, 12 vectors for a block of lanes.
template <int W>
constexpr int kTileColumns = W == 1 ? 32 : 12;

// What one reflection does to a tile of T columns beginning at column `first`, over rows
// j .. rows - 1: w' = v' X_tile accumulated in registers, then X_tile <- X_tile - tau v w'.
// Each entry sees the same operations in the same order as column by column, so the tiling
// changes no bit. v is column j below row j, with v_j = 1. The first pass multiplies the
// column by `scale` and stores it, which turns the tail into v in the first tile; the others
// pass a scale of 1, exact, so that every tile runs the same loop: a pass that only read
// column j would be a pure sum over the rows, which the compiler may vectorise down the rows
// as products followed by separate additions, with other roundings than the multiply-adds
// of one column at a time. `finish` (the last tile) zeroes v once it is used. Rows whose v
// is zero in every lane (an identity block's) are left as they are.
template <int W, int T>
void reflectTile(const LaneRows<W>& X, int j, int first, const Pack<W>& tauIn, const Pack<W>& scaleIn,
                 bool finish) {
    // Copies, which the stores to X cannot alias: the loops keep them in registers.
    const Pack<W> tau = tauIn, scale = scaleIn;
    Pack<W> w[T];
    double* const top = X.at(j, first);
    for (int t = 0; t < T; t++) w[t] = loadPack<W>(top + t * W);
    for (int i = j + 1; i < X.rows; i++) {
        double* const vi = X.at(i, j);
        const Pack<W> v = loadPack<W>(vi) * scale;
        storePack<W>(vi, v);
        if (allZero<W>(v)) continue;
        const double* __restrict row = X.at(i, first);
        for (int t = 0; t < T; t++) w[t] += v * loadPack<W>(row + t * W);
    }
    for (int t = 0; t < T; t++) storePack<W>(top + t * W, loadPack<W>(top + t * W) - tau * w[t]);
    for (int i = j + 1; i < X.rows; i++) {
        double* const vi = X.at(i, j);
        const Pack<W> v = loadPack<W>(vi);
        if (allZero<W>(v)) continue;
        const Pack<W> f = tau * v;
        double* __restrict row = X.at(i, first);
        for (int t = 0; t < T; t++) storePack<W>(row + t * W, loadPack<W>(row + t * W) - f * w[t]);
        if (finish) storePack<W>(vi, zeroNonzero<W>(v));
    }
}

template <int W>
using TileKernel = void (*)(const LaneRows<W>&, int, int, const Pack<W>&, const Pack<W>&, bool);

template <int W, std::size_t... T>
constexpr std::array<TileKernel<W>, sizeof...(T)> tileKernels(std::index_sequence<T...>) {
    return {&reflectTile<W, static_cast<int>(T) + 1>...};
}

// kTileKernels<W>[T - 1] runs a tile of T columns.
template <int W>
constexpr std::array<TileKernel<W>, kTileColumns<W>> kTileKernels =
    tileKernels<W>(std::make_index_sequence<kTileColumns<W>>{});

// The reflection of column j applied to the columns right of it, in tiles of widths that
// differ by at most one: v scaled in the first tile, zeroed in the last.
template <int W>
void reflectColumns(const LaneRows<W>& X, int j, const Pack<W>& tau, const Pack<W>& scale) {
    const int rest = X.cols - j - 1;
    const int tiles = (rest + kTileColumns<W> - 1) / kTileColumns<W>;
    for (int k = 0, first = j + 1; k < tiles; k++) {
        const int tile = (X.cols - first + (tiles - k) - 1) / (tiles - k);
        kTileKernels<W>[tile - 1](X, j, first, tau, k == 0 ? scale : constantPack<W>(1.0), k + 1 == tiles);
        first += tile;
    }
}

// The squares of column j below row j, summed in row order.
template <int W>
Pack<W> tailSquares(const LaneRows<W>& X, int j) {
    Pack<W> sq = constantPack<W>(0.0);
    for (int i = j + 1; i < X.rows; i++) {
        const Pack<W> x = loadPack<W>(X.at(i, j));
        sq += x * x;
    }
    return sq;
}

}  // namespace

double scaledLength(const double* x, Eigen::Index n, Eigen::Index stride) {
    double sq = 0;
    for (Eigen::Index i = 0; i < n; i++) sq += x[i * stride] * x[i * stride];
    if (squaresInRange(sq, sq)) return std::sqrt(sq);
    double largest = 0;
    for (Eigen::Index i = 0; i < n; i++) largest = std::max(largest, std::abs(x[i * stride]));
    if (largest == 0 || !std::isfinite(largest)) return largest;
    sq = 0;
    for (Eigen::Index i = 0; i < n; i++) {
        const double s = x[i * stride] / largest;
        sq += s * s;
    }
    return largest * std::sqrt(sq);
}

template <int W>
void triangularizeColumns(const LaneRows<W>& X, int cols) {
    const int rows = X.rows;
    for (int j = 0; j < cols && j < rows; j++) {
        // Column j from row j: (c0, tail), in every lane.
        const Pack<W> c0 = loadPack<W>(X.at(j, j));
        const Pack<W> tailSq = tailSquares(X, j);
        const Pack<W> total = c0 * c0 + tailSq;
        // H_j x = beta e_j with |beta| = |x|, beta of the sign opposite to c0, and
        // v = (1, tail / (c0 - beta)), tau = (beta - c0) / beta.
        const Pack<W> length = sqrtPack<W>(total);
        Pack<W> beta = choose<W>(c0 >= 0.0, -length, length);
        Pack<W> scale = 1.0 / (c0 - beta);
        Pack<W> tau = (beta - c0) / beta;
        // |x| from the plain squares where they keep their accuracy, else lane by lane from the
        // scaled sum; a tail that is exactly zero needs no reflection (tau = 0 leaves its lane
        // as it is), and a column with no lane to reflect is skipped.
        if (!allOf(squaresInRange(tailSq, total))) {
            bool reflects = false;
            for (int l = 0; l < W; l++) {
                if (squaresInRange(lane<W>(tailSq, l), lane<W>(total, l))) {
                    reflects = true;
                    continue;
                }
                bool zeroTail = true;
                for (int i = j + 1; i < rows && zeroTail; i++) zeroTail = X.at(i, j)[l] == 0.0;
                const double c = X.at(j, j)[l];
                if (zeroTail) {
                    lane<W>(beta, l) = c;
                    lane<W>(scale, l) = 1.0;
                    lane<W>(tau, l) = 0.0;
                    continue;
                }
                reflects = true;
                const double scaled = scaledLength(X.at(j, j) + l, rows - j, X.stride * W);
                const double b = c >= 0 ? -scaled : scaled;
                lane<W>(beta, l) = b;
                lane<W>(scale, l) = 1.0 / (c - b);
                lane<W>(tau, l) = (b - c) / b;
            }
            if (!reflects) continue;
        }
        storePack<W>(X.at(j, j), beta);
        if (j + 1 == X.cols) {
            // Nothing to the right: the tail only becomes v and is then zeroed where not zero.
            for (int i = j + 1; i < rows; i++)
                storePack<W>(X.at(i, j), zeroNonzero<W>(loadPack<W>(X.at(i, j)) * scale));
            continue;
        }
        // The remaining columns: X <- X - tau v (v' X), a tile of columns at a time.
        reflectColumns(X, j, tau, scale);
    }
}

// The widths the steps use: one component, and the HEM lanes' block of eight.
template void triangularizeColumns<1>(const LaneRows<1>& X, int cols);
template void triangularizeColumns<8>(const LaneRows<8>& X, int cols);

void triangularizeColumns(MatrixRef X, Eigen::Index cols) {
    triangularizeColumns(LaneRows<1>{X.data(), static_cast<int>(X.rows()), static_cast<int>(X.cols()), X.outerStride()},
                         static_cast<int>(cols));
}

SortedTriangularization::SortedTriangularization(Eigen::Index rows, Eigen::Index cols)
    : copy_(rows, cols), length_(rows), order_(rows) {}

void decreasingOrder(const double* length, int count, int* order) {
    std::iota(order, order + count, 0);
    // Insertion sort (a few tens of rows, no allocation); equal lengths keep their order, so
    // that an array already in order is left as it is.
    for (int i = 1; i < count; i++) {
        const int moved = order[i];
        int at = i;
        for (; at > 0 && length[order[at - 1]] < length[moved]; at--) order[at] = order[at - 1];
        order[at] = moved;
    }
}

void SortedTriangularization::runInOrder(MatrixRef X, Eigen::Index cols) { triangularizeColumns(X, cols); }

void SortedTriangularization::run(MatrixRef X, Eigen::Index cols, Eigen::Index begin, Eigen::Index end) {
    const Eigen::Index width = X.cols();
    for (Eigen::Index i = begin; i < end; i++) length_[i] = scaledLength(X.data() + i * X.outerStride(), cols);
    int* const order = order_.data();
    decreasingOrder(length_.data() + begin, static_cast<int>(end - begin), order + begin);
    for (Eigen::Index i = begin; i < end; i++) order[i] += static_cast<int>(begin);
    bool sorted = true;
    for (Eigen::Index i = begin; i < end && sorted; i++) sorted = order[i] == i;
    if (!sorted) {
        auto copy = copy_.topLeftCorner(end - begin, width);
        copy = X.middleRows(begin, end - begin);
        for (Eigen::Index i = begin; i < end; i++) X.row(i) = copy.row(order[i] - begin);
    }
    triangularizeColumns(X, cols);
}

}  // namespace dytex_detail
