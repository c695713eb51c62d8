/*
 * Issues one prefetch per 64-byte span of each row: a row of 20 doubles gets them at entries 0, 8
 * and 16.
 */
#include "dytex/detail/KalmanAlgebra.h"


namespace dytex_detail {

void prefetchRows(const double* first, Eigen::Index rows, Eigen::Index cols, Eigen::Index stride) {
    constexpr Eigen::Index kLine = 64 / sizeof(double);
    for (Eigen::Index r = 0; r < rows; r++)
        for (Eigen::Index k = 0; k < cols; k += kLine) __builtin_prefetch(first + r * stride + k);
}

}  // namespace dytex_detail
