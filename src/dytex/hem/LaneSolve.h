#pragma once
// Triangular solves in every lane of a block of matrices (Lanes.h).
#include "dytex/hem/Lanes.h"

namespace dytex_detail {

// b = l^-1 b in every lane, l lower triangular (its strict upper triangle is not read), by
// forward substitution: row i of the solution is (b_i - sum_{p < i} l_ip x_p) / l_ii, the
// terms met in the order p = 0, 1, ..., so each lane's result is the same in any lane.
void solveLower(const Lanes& l, const Lanes& b);

}  // namespace dytex_detail
