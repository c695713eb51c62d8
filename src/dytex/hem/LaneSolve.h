#pragma once
// Triangular solves in every lane of a block of matrices (Lanes.h).
#include "dytex/hem/Lanes.h"

namespace dytex_detail {

// X <- L^-1 X in every lane for lower triangular L (its strict upper triangle is not read), by
// forward substitution: row i of the solution is (x_i - sum_{p < i} l_ip x_p) / l_ii, the terms
// met in the order p = 0, 1, ..., so each lane's result is the same in any lane. X's rows are
// contiguous.
void solveLower(const Lanes& L, const Lanes& X);

// X <- U^-1 X for upper triangular U (its strict lower triangle is not read), by back
// substitution, the terms met in the order p = i + 1, i + 2, ...
void solveUpper(const Lanes& U, const Lanes& X);

}  // namespace dytex_detail
