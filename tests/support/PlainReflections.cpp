/*
 * Reduces the first cols columns of a row-major matrix in place to upper-triangular form with one
 * Householder reflection per column. Each reflection first forms w' = v' X over the remaining
 * columns in a buffer, then subtracts tau v w' from the row of the pivot and from the rows below
 * it. The reflection vectors are cleared, so only the triangle and the transformed columns to the
 * right remain.
 */
#include "support/PlainReflections.h"

#include <cmath>
#include <vector>

#include "dytex/detail/HouseholderRows.h"

namespace dttest {

void plainReflections(dytex_detail::RowMatrix& X, Eigen::Index cols) {
    const Eigen::Index rows = X.rows(), width = X.cols(), stride = X.outerStride();
    double* const x = X.data();
    std::vector<double> w(static_cast<std::size_t>(width));
    // Stops at the smaller of cols and rows, since a column with no rows below its diagonal has
    // nothing to reflect.
    for (Eigen::Index j = 0; j < cols && j < rows; j++) {
        double* const rowj = x + j * stride;
        const double c0 = rowj[j];
        double tailSq = 0;
        for (Eigen::Index i = j + 1; i < rows; i++) tailSq += x[i * stride + j] * x[i * stride + j];
        double length;
        // The direct square root is used only when the squared sum neither underflows nor
        // overflows. Otherwise the length comes from scaledLength, unless the tail is exactly
        // zero.
        if (tailSq > 1e-290 && c0 * c0 + tailSq < 1e300) {
            length = std::sqrt(c0 * c0 + tailSq);
        } else {
            bool zeroTail = true;
            for (Eigen::Index i = j + 1; i < rows && zeroTail; i++) zeroTail = x[i * stride + j] == 0.0;
            // A column that is already zero below the diagonal gets no reflection, and its row is
            // left unchanged.
            if (zeroTail) continue;
            length = dytex_detail::scaledLength(rowj + j, rows - j, stride);
        }
        // beta takes the sign opposite to c0, so c0 - beta adds magnitudes and does not cancel.
        const double beta = c0 >= 0 ? -length : length;
        const double scale = 1.0 / (c0 - beta);
        const double tau = (beta - c0) / beta;
        // Scaling by 1/(c0 - beta) makes v(j) = 1 implicitly, so the stored tail below the
        // diagonal is the rest of v.
        for (Eigen::Index i = j + 1; i < rows; i++) x[i * stride + j] *= scale;
        rowj[j] = beta;
        const Eigen::Index rest = width - j - 1;
        // w starts as row j (the part multiplied by v(j) = 1) and then accumulates v_i times each
        // lower row.
        for (Eigen::Index c = 0; c < rest; c++) w[c] = rowj[j + 1 + c];
        for (Eigen::Index i = j + 1; i < rows; i++) {
            const double vi = x[i * stride + j];
            if (vi == 0.0) continue;
            for (Eigen::Index c = 0; c < rest; c++) w[c] += vi * x[i * stride + j + 1 + c];
        }
        for (Eigen::Index c = 0; c < rest; c++) rowj[j + 1 + c] -= tau * w[c];
        for (Eigen::Index i = j + 1; i < rows; i++) {
            if (x[i * stride + j] == 0.0) continue;
            const double f = tau * x[i * stride + j];
            for (Eigen::Index c = 0; c < rest; c++) x[i * stride + j + 1 + c] -= f * w[c];
            // The entry of v is cleared once its row is updated, leaving zeros below the diagonal.
            x[i * stride + j] = 0.0;
        }
    }
}

}  // namespace dttest
