#pragma once
// Where the block kernel of the HEM statistics (EstatsBlock) leaves its results, and where the
// pass over the base components (Estats) weights them: their layouts in the buffers.
#include <cstddef>
#include <vector>

#include "dytex/hem/Aggregates.h"
#include "dytex/hem/Carver.h"

namespace dytex_detail {

// Unweighted statistics of the pairs of a block with one active reduced component, in the
// lanes of its base components: each as its aggregate of Estats before the weighting (sums
// over the steps, without the division by tau or tau - 1). gammaj, which depends on the base
// components alone, is the block's one (BlockResults::gammaj) in every pair.
struct PairStatistics : Aggregates<Lanes> {
    Lanes ell;  // 1 x 1: Ell(i, j)
};

// The results of a block's run, at the start of its buffer.
struct BlockResults {
    BlockResults() = default;  // none: a pair view writes into its block's
    BlockResults(double* buffer, int n, int m, int Ka);
    std::vector<PairStatistics> pairs;  // per active component
    Lanes gammaj;                       // m x 1: the same for every reduced component
    size_t used = 0;                    // doubles taken from the buffer
};

// The weighted sums of a block for the aggregates of Estats, per active component a: the
// pair statistics of its base components i times W(i, j), divided by tau or tau - 1 as the
// aggregates are, added in base order. Each entry is a single frame.
struct BlockSums {
    BlockSums(double* buffer, int n, int m, int Ka);
    using Pair = Aggregates<Frames>;
    std::vector<Pair> pairs;
    size_t used = 0;  // doubles taken from the buffer
};

}  // namespace dytex_detail
