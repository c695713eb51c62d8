#pragma once
// The block width of the filters' mean recursions.

namespace dytex_detail {

// The filters advance the state means of this many sequences together, so that one step's
// m x block innovations and their products stay in the core's first-level cache while the
// products are still wide enough to run at vector width (128 measured fastest for m = 49,
// n = 10).
constexpr int kSequenceBlock = 128;

}  // namespace dytex_detail
