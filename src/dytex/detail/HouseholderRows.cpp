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

// Widest tile of columns whose w' = v' X stays in registers over a pass down the rows.
constexpr int kTileColumns = 32;

// What one reflection does to a tile of T columns beginning at column `first`, over rows
// j .. rows - 1: w' = v' X_tile accumulated in registers, then X_tile <- X_tile - tau v w'.
// Each entry sees the same operations in the same order as column by column, so the tiling
// changes no bit. v is column j below row j, with v_j = 1. The first pass multiplies the
// column by `scale` and stores it, which turns the tail into v in the first tile; the others
// pass a scale of 1, exact, so that every tile runs the same loop: a pass that only read
// column j would be a pure sum over the rows, which the compiler may vectorise down the rows
// as products followed by separate additions, with other roundings than the multiply-adds
// of one column at a time. `finish` (the last tile) zeroes v once it is used.
template <int T>
void reflectTile(double* x, Eigen::Index stride, Eigen::Index rows, Eigen::Index j, Eigen::Index first,
                 double tau, double scale, bool finish) {
    double w[T];
    double* const top = x + j * stride + first;
    for (int c = 0; c < T; c++) w[c] = top[c];
    for (Eigen::Index i = j + 1; i < rows; i++) {
        double* const xi = x + i * stride;
        const double vi = xi[j] * scale;
        xi[j] = vi;
        // Rows that are zero in column j (an identity block's) are left as they are.
        if (vi == 0.0) continue;
        const double* __restrict row = xi + first;
        for (int c = 0; c < T; c++) w[c] += vi * row[c];
    }
    for (int c = 0; c < T; c++) top[c] -= tau * w[c];
    for (Eigen::Index i = j + 1; i < rows; i++) {
        double* const xi = x + i * stride;
        if (xi[j] == 0.0) continue;
        const double f = tau * xi[j];
        double* __restrict row = xi + first;
        for (int c = 0; c < T; c++) row[c] -= f * w[c];
        if (finish) xi[j] = 0.0;
    }
}

using TileKernel = void (*)(double*, Eigen::Index, Eigen::Index, Eigen::Index, Eigen::Index, double,
                            double, bool);

template <std::size_t... T>
constexpr std::array<TileKernel, sizeof...(T)> tileKernels(std::index_sequence<T...>) {
    return {&reflectTile<static_cast<int>(T) + 1>...};
}

// kTileKernels[T - 1] runs a tile of T columns.
constexpr std::array<TileKernel, kTileColumns> kTileKernels = tileKernels(std::make_index_sequence<kTileColumns>{});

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

void triangularizeColumns(MatrixRef X, Eigen::Index cols) {
    const Eigen::Index rows = X.rows(), width = X.cols(), stride = X.outerStride();
    double* const x = X.data();
    for (Eigen::Index j = 0; j < cols && j < rows; j++) {
        double* const rowj = x + j * stride;
        // Column j from row j: (c0, tail).
        const double c0 = rowj[j];
        double tailSq = 0;
        for (Eigen::Index i = j + 1; i < rows; i++) tailSq += x[i * stride + j] * x[i * stride + j];
        // |x| = |(c0, tail)|, from the plain squares where they keep their accuracy, else
        // scaled; a tail that is exactly zero needs no reflection.
        double length;
        if (squaresInRange(tailSq, c0 * c0 + tailSq)) {
            length = std::sqrt(c0 * c0 + tailSq);
        } else {
            bool zeroTail = true;
            for (Eigen::Index i = j + 1; i < rows && zeroTail; i++) zeroTail = x[i * stride + j] == 0.0;
            if (zeroTail) continue;
            length = scaledLength(rowj + j, rows - j, stride);
        }
        // H_j x = beta e_j with |beta| = |x|, beta of the sign opposite to c0, and
        // v = (1, tail / (c0 - beta)), tau = (beta - c0) / beta.
        const double beta = c0 >= 0 ? -length : length;
        const double scale = 1.0 / (c0 - beta);
        const double tau = (beta - c0) / beta;
        rowj[j] = beta;
        if (j + 1 == width) {
            // Nothing to the right: the tail only becomes v and is then zeroed where not zero.
            for (Eigen::Index i = j + 1; i < rows; i++) {
                const double v = x[i * stride + j] * scale;
                x[i * stride + j] = v != 0.0 ? 0.0 : v;
            }
            continue;
        }
        // The remaining columns: X <- X - tau v (v' X), a tile of columns at a time.
        for (Eigen::Index first = j + 1; first < width;) {
            const Eigen::Index tile = std::min<Eigen::Index>(kTileColumns, width - first);
            const bool firstTile = first == j + 1, lastTile = first + tile == width;
            kTileKernels[tile - 1](x, stride, rows, j, first, tau, firstTile ? scale : 1.0, lastTile);
            first += tile;
        }
    }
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
