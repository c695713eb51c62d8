#pragma once
// Householder triangularisation of the small arrays of the square-root Kalman steps: the
// reflections that bring an array's first columns to upper triangular form, applied to the
// whole array in place, with nothing kept of the reflections themselves. The steps need only
// the triangular factor (and the transformed remaining columns), and their arrays are at most
// a few tens of rows wide: a general QR's bookkeeping costs more there than its arithmetic.
#include <vector>

#include "dytex/detail/LanePack.h"
#include "dytex/detail/RowMajor.h"

namespace dytex_detail {

// Applies to the rows of X the reflections H_0, ..., H_{c-1} (c = min(cols, rows)) that zero
// the entries below the diagonal of its first `cols` columns, so that X becomes H' X with
// H = H_0 ... H_{c-1} orthogonal: upper triangular in its first columns and X'X unchanged.
// Each H_j = I - tau v v' (v_j = 1) is the reflection that maps column j below row j - 1 onto
// a multiple of e_j, taken with the sign that avoids cancellation in v. A column whose squares
// would leave the double range (entries beyond about 1e150 or below about 1e-145) takes its
// length scaled by its largest entry.
void triangularizeColumns(MatrixRef X, Eigen::Index cols);
// The same reflections on W arrays at once, one per vector lane (W = 1 is the form above, W = 8
// the HEM lanes'): one code for both, so that every lane gets the bits of its array alone.
template <int W>
void triangularizeColumns(const LaneRows<W>& X, int cols);

// Householder triangularisation of the first `cols` columns of X with its rows taken in
// decreasing order of the length of their first `cols` entries (ties kept in place). The
// factor is the same in exact arithmetic (X'X does not depend on the order of the rows), but
// Householder QR keeps each row's relative accuracy only in that order: where the rows differ
// widely in size (the identity block of an update against a B' of a high signal-to-noise
// ratio, a Q far below A P A'), the small rows' part of the result would otherwise carry the
// rounding of the large ones. The order is by the columns that are triangularised because
// those are the matrix whose rows the reflections mix: the columns after them (a backward
// step's right-hand sides, or the identity that records the transformation) only ride along,
// and their size says nothing about which row would swamp which. Lengths are scaled where
// their squares would leave the double range, so that rows near it keep their order too.
// X is left holding the sorted, triangularised rows.
class SortedTriangularization {
public:
    // For arrays of at most rows x cols.
    SortedTriangularization(Eigen::Index rows, Eigen::Index cols);
    // Sorts rows begin .. end - 1 of X among themselves (the others keep their places: a
    // block whose rows are known to be smaller, and sparse, such as an identity block, stays
    // after them and keeps its zeros, which the triangularisation skips) and triangularises the
    // first `cols` columns, in place.
    void run(MatrixRef X, Eigen::Index cols, Eigen::Index begin, Eigen::Index end);
    // The same with every row of X sorted.
    void run(MatrixRef X, Eigen::Index cols) { run(X, cols, 0, X.rows()); }
    // Triangularises the first `cols` columns of X, whose rows the caller put in order.
    void runInOrder(MatrixRef X, Eigen::Index cols);

private:
    RowMatrix copy_;
    std::vector<double> length_;
    std::vector<int> order_;
};

// The order of `count` rows by decreasing length: order[0 .. count) receives 0 .. count - 1
// sorted so, equal lengths kept in their given order.
void decreasingOrder(const double* length, int count, int* order);

// The Euclidean length of the n doubles at x, without overflow or underflow in its squares.
double scaledLength(const double* x, Eigen::Index n, Eigen::Index stride = 1);

}  // namespace dytex_detail
