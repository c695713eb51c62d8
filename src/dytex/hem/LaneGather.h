#pragma once
// Moving whole matrices between their own row-major storage and one lane each of a block of
// lane matrices (Lanes.h), kLanes matrices at a time.
#include <cstddef>

#include "dytex/hem/Lanes.h"

namespace dytex_detail {

// A row-major matrix's storage: element (r, c) at p[r stride + c].
template <class T>
struct RowsOf {
    T* p = nullptr;
    std::ptrdiff_t stride = 0;
};
inline RowsOf<const double> rowsOf(const ConstMatrixMap& m) { return {m.data(), m.outerStride()}; }
inline RowsOf<const double> rowsOf(const MatrixMap& m) { return {m.data(), m.outerStride()}; }
inline RowsOf<double> writableRows(MatrixMap m) { return {m.data(), m.outerStride()}; }

// Lane l of d = src[l], for every lane; each src[l] of d's shape.
void gather(const Lanes& d, const RowsOf<const double> (&src)[kLanes]);
// dst[l] = lane l of s, for the lanes l < count.
void scatter(const Lanes& s, const RowsOf<double> (&dst)[kLanes], int count);

}  // namespace dytex_detail
