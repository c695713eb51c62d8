#pragma once
// Householder reflections one column at a time (w' = v' X over all the remaining columns in a
// buffer, then the update), the form the library's tiled reflections must match bit for bit.
// Compiled with the library's optimisation, so that both contract the same multiply-adds.
#include "dytex/detail/RowMajor.h"

namespace dttest {

// triangularizeColumns(X, cols), column by column.
void plainReflections(dytex_detail::RowMatrix& X, Eigen::Index cols);

}  // namespace dttest
