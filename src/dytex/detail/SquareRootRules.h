#pragma once
// The rules the square-root steps share, whether they run one component at a time (detail/)
// or a block of components in vector lanes (hem/): both forms must decide alike, to the bit,
// so each rule is written here once.
#include <limits>

namespace dytex_detail {

// A sum of squares within these bounds holds its terms to full relative accuracy: no square of
// an entry that matters has underflowed, and there is room for the sum and one more square.
constexpr double kSquaresLow = 1e-290;
constexpr double kSquaresHigh = 1e300;

// Whether a length may come from the plain squares: the smallest sum of squares that matters,
// `low`, and the total, `high`, within the bounds. For doubles, or element-wise for arrays of
// lanes.
template <class T>
auto squaresInRange(const T& low, const T& high) {
    return (low > kSquaresLow) && (high < kSquaresHigh);
}

// Entries below this multiple of their scale count as the rounding of zero, in the triangular
// factor of an array of `cols` columns.
constexpr double roundingTolerance(int cols) { return 32.0 * cols * std::numeric_limits<double>::epsilon(); }

// Whether diagonal entry `absDiagonal` (its absolute value) of a triangular factor of an array
// of `cols` columns may be zero: within the rounding of its column's length `columnLength`.
// A value that is not a number counts as zero.
inline bool pivotVanishes(double absDiagonal, double columnLength, int cols) {
    return !(absDiagonal > roundingTolerance(cols) * columnLength);
}

// Where an identity block goes among rows sorted by decreasing length: its rows are of length
// 1, so a row goes before it only when longer (for an update array, a signal-to-noise ratio
// above 1); rows of length 1 or less, or not a number, go after it.
inline bool beforeIdentity(double length) { return length > 1.0; }

// The gain recursion of the smoother multiplies the rounding of step s by J_t .. J_{s-1} on the
// way back to step t. Its growth is the largest squared row sum of |J_t .. J_{s-1}| (at least
// 1); above kTwoFilterGrowth (about 1e4 eps, 2e-12) the smoother tries the two-filter form.
constexpr double kTwoFilterGrowth = 1e4;
template <class T>
T chainGrowth(const T& widestRowSum) {
    return widestRowSum * widestRowSum;
}
inline bool triesTwoFilter(double growth) { return growth > kTwoFilterGrowth; }

}  // namespace dytex_detail
