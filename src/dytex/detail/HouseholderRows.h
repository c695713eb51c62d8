#pragma once
// Householder triangularisation of the small arrays of the square-root Kalman steps: the
// reflections that bring an array's first columns to upper triangular form, applied to the
// whole array in place, with nothing kept of the reflections themselves. The steps need only
// the triangular factor (and the transformed remaining columns), and their arrays are at most
// a few tens of rows wide: a general QR's bookkeeping costs more there than its arithmetic.
#include "dytex/detail/KalmanAlgebra.h"

namespace dytex_detail {

// Applies to the rows of X the reflections H_0, ..., H_{c-1} (c = min(cols, rows)) that zero
// the entries below the diagonal of its first `cols` columns, so that X becomes H' X with
// H = H_0 ... H_{c-1} orthogonal: upper triangular in its first columns and X'X unchanged.
// Each H_j = I - tau v v' (v_j = 1) is the reflection that maps column j below row j - 1 onto
// a multiple of e_j, taken with the sign that avoids cancellation in v. `work` holds at least
// X.cols() doubles.
void triangularizeColumns(MatrixRef X, Eigen::Index cols, double* work);

}  // namespace dytex_detail
