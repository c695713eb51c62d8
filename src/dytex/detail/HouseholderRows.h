#pragma once
// Householder triangularisation of the small arrays of the square-root Kalman steps: the
// reflections that bring an array's first columns to upper triangular form, applied to the
// whole array in place, with nothing kept of the reflections themselves. The steps need only
// the triangular factor (and the transformed remaining columns), and their arrays are at most
// a few tens of rows wide: a general QR's bookkeeping costs more there than its arithmetic.
#include <vector>

#include "dytex/detail/KalmanAlgebra.h"

namespace dytex_detail {

// Applies to the rows of X the reflections H_0, ..., H_{c-1} (c = min(cols, rows)) that zero
// the entries below the diagonal of its first `cols` columns, so that X becomes H' X with
// H = H_0 ... H_{c-1} orthogonal: upper triangular in its first columns and X'X unchanged.
// Each H_j = I - tau v v' (v_j = 1) is the reflection that maps column j below row j - 1 onto
// a multiple of e_j, taken with the sign that avoids cancellation in v. `work` holds at least
// X.cols() doubles.
void triangularizeColumns(MatrixRef X, Eigen::Index cols, double* work);

// Puts the rows of X in decreasing order of the Euclidean length of their first `cols`
// entries, the columns to be triangularised (ties kept in place), which leaves X'X
// unchanged. Householder triangularisation keeps each row's relative accuracy only when the
// rows come in that order: an array whose rows differ widely in length (a tiny factor
// stacked on a huge one) loses the small rows' digits otherwise.
class RowSorter {
public:
    void sort(MatrixRef X, Eigen::Index cols);

private:
    std::vector<double> length_;
    std::vector<int> order_;
    RowMatrix copy_;
};

}  // namespace dytex_detail
