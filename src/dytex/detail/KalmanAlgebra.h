#pragma once
// Small dense pieces shared by the Kalman filters of a dynamic texture: the views of
// RowMajor.h and the block width of the mean recursions.
#include "dytex/detail/RowMajor.h"

namespace dytex_detail {

// ln(2 pi)
constexpr double kLog2Pi = 1.8378770664093453;

// The filters advance the state means of this many sequences together, so that one step's
// m x block innovations and their products stay in the core's first-level cache while the
// products are still wide enough to run at vector width (128 measured fastest for m = 49,
// n = 10).
constexpr int kSequenceBlock = 128;

// Asks the memory system for rows x cols doubles at first (row stride `stride` doubles)
// ahead of their use. Blocks of rows far apart (a frame of a tau x m x N cube read for a
// block of sequences) are too many short streams for the hardware prefetcher to follow.
void prefetchRows(const double* first, Eigen::Index rows, Eigen::Index cols, Eigen::Index stride);

}  // namespace dytex_detail
