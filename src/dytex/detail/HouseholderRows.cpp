#include "dytex/detail/HouseholderRows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace dytex_detail {

void triangularizeColumns(MatrixRef X, Eigen::Index cols, double* work) {
    const Eigen::Index rows = X.rows(), width = X.cols(), stride = X.outerStride();
    double* const x = X.data();
    for (Eigen::Index j = 0; j < cols && j < rows; j++) {
        double* const rowj = x + j * stride;
        // Column j from row j: (c0, tail).
        const double c0 = rowj[j];
        double tailSq = 0;
        for (Eigen::Index i = j + 1; i < rows; i++) tailSq += x[i * stride + j] * x[i * stride + j];
        // Already zero below the diagonal: the reflection is the identity.
        if (tailSq <= std::numeric_limits<double>::min()) continue;
        // H_j x = beta e_j with |beta| = |x|, beta of the sign opposite to c0, and
        // v = (1, tail / (c0 - beta)), tau = (beta - c0) / beta.
        const double beta = c0 >= 0 ? -std::sqrt(c0 * c0 + tailSq) : std::sqrt(c0 * c0 + tailSq);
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

void RowSorter::sort(MatrixRef X, Eigen::Index cols) {
    const int rows = static_cast<int>(X.rows());
    length_.resize(rows);
    order_.resize(rows);
    bool sorted = true;
    for (int i = 0; i < rows; i++) {
        length_[i] = X.row(i).head(cols).squaredNorm();
        if (i > 0 && length_[i] > length_[i - 1]) sorted = false;
    }
    if (sorted) return;
    std::iota(order_.begin(), order_.end(), 0);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](int a, int b) { return length_[a] > length_[b]; });
    copy_ = X;
    for (int i = 0; i < rows; i++) X.row(i) = copy_.row(order_[i]);
}

}  // namespace dytex_detail
