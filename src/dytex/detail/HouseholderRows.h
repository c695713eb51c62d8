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
// a multiple of e_j, taken with the sign that avoids cancellation in v. A column whose squares
// would leave the double range (entries beyond about 1e150 or below about 1e-145) takes its
// length scaled by its largest entry. `work` holds at least X.cols() doubles.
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

// The same on the rows of X taken in decreasing order of their length. The factor is the same
// in exact arithmetic (X'X does not depend on the order of the rows), but Householder QR keeps
// each row's relative accuracy only in that order: where the rows differ widely in size (the
// identity block of an update against a B' of a high signal-to-noise ratio, a Q far below
// A P A'), the small rows' part of the result would otherwise carry the rounding of the large
// ones. X is left holding the sorted, triangularised rows.
class SortedTriangularization {
public:
    // For arrays of at most rows x cols.
    SortedTriangularization(Eigen::Index rows, Eigen::Index cols);
    // Sorts rows begin .. end - 1 of X among themselves (the others keep their places: a
    // block whose rows are known to be smaller, and sparse, such as an identity block, stays
    // after them and keeps its zeros, which the triangularisation skips) and triangularises the
    // first `cols` columns, in place.
    void run(MatrixRef X, Eigen::Index cols, Eigen::Index begin, Eigen::Index end);

private:
    RowMatrix copy_;
    std::vector<double> length_;
    std::vector<int> order_;
    std::vector<double> work_;
};

// The Euclidean length of the n doubles at x, without overflow or underflow in its squares.
double scaledLength(const double* x, Eigen::Index n, Eigen::Index stride = 1);

}  // namespace dytex_detail
