#pragma once
// The refill of the components that collapsed in an M-step of EM or HEM.
#include <functional>
#include <vector>

class DytexMix;
class DytexSplitParams;

namespace dytex_detail {

// Refills every blank component j of mix (blank[j] != 0), in order, by a split whose target is
// j + 1 and whose criteria are those of emptySplitOpt, then clears its flag whether the split
// found a source or not. afterSplit(ctg, csp) runs after each split that found one.
void refillBlankComponents(DytexMix& mix, std::vector<char>& blank,
                           const DytexSplitParams& emptySplitOpt, bool quiet,
                           const std::function<void(int ctg, int csp)>& afterSplit = {});

}  // namespace dytex_detail
