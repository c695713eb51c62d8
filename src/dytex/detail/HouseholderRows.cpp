#include "dytex/detail/HouseholderRows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace dytex_detail {

namespace {

// A sum of squares within these bounds holds its terms to full relative accuracy: no square of
// an entry that matters has underflowed, and there is room for the sum and one more square.
constexpr double kSquaresLow = 1e-290;
constexpr double kSquaresHigh = 1e300;

}  // namespace

double scaledLength(const double* x, Eigen::Index n, Eigen::Index stride) {
    double sq = 0;
    for (Eigen::Index i = 0; i < n; i++) sq += x[i * stride] * x[i * stride];
    if (sq > kSquaresLow && sq < kSquaresHigh) return std::sqrt(sq);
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

void triangularizeColumns(MatrixRef X, Eigen::Index cols, double* work) {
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
        if (tailSq > kSquaresLow && c0 * c0 + tailSq < kSquaresHigh) {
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
        for (Eigen::Index i = j + 1; i < rows; i++) x[i * stride + j] *= scale;
        rowj[j] = beta;
        // The remaining columns: X <- X - tau v (v' X), with w' = v' X over columns j+1..
        const Eigen::Index rest = width - j - 1;
        double* __restrict w = work;
        const double* __restrict head = rowj + j + 1;
        for (Eigen::Index c = 0; c < rest; c++) w[c] = head[c];
        for (Eigen::Index i = j + 1; i < rows; i++) {
            const double vi = x[i * stride + j];
            // Rows that are zero in column j (an identity block's) are left as they are.
            if (vi == 0.0) continue;
            const double* __restrict row = x + i * stride + j + 1;
            for (Eigen::Index c = 0; c < rest; c++) w[c] += vi * row[c];
        }
        double* __restrict top = rowj + j + 1;
        for (Eigen::Index c = 0; c < rest; c++) top[c] -= tau * w[c];
        for (Eigen::Index i = j + 1; i < rows; i++) {
            if (x[i * stride + j] == 0.0) continue;
            const double f = tau * x[i * stride + j];
            double* __restrict row = x + i * stride + j + 1;
            for (Eigen::Index c = 0; c < rest; c++) row[c] -= f * w[c];
            x[i * stride + j] = 0.0;
        }
    }
}

SortedTriangularization::SortedTriangularization(Eigen::Index rows, Eigen::Index cols)
    : copy_(rows, cols), length_(rows), order_(rows), work_(cols) {}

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

void SortedTriangularization::runInOrder(MatrixRef X, Eigen::Index cols) { triangularizeColumns(X, cols, work_.data()); }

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
    triangularizeColumns(X, cols, work_.data());
}

}  // namespace dytex_detail
