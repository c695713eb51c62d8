/*
 * Refills every collapsed mixture component in turn by splitting another into its place.
 */
#include "dytex/fit/BlankRefill.h"

#include <ostream>

#include "dytex/DytexMix.h"
#include "utils/parallelUnits.h"

namespace dytex_detail {

void refillBlankComponents(DytexMix& mix, std::vector<char>& blank,
                           const DytexSplitParams& emptySplitOpt, bool quiet,
                           const std::function<void(int ctg, int csp)>& afterSplit) {
    for (size_t j = 0; j < blank.size(); j++) {
        if (!blank[j]) continue;
        if (!quiet) progress() << "Cluster " << j << "Is blank" << std::endl;
        int ctg = -1, csp = -1;
        mix.dytex_mix_split(
            DytexSplitParams::withCriteriaOf(emptySplitOpt, static_cast<int>(j) + 1), ctg, csp);
        if (csp >= 0 && afterSplit) afterSplit(ctg, csp);
        // The flag is cleared even when no source was found, so this call tries each blank
        // component once.
        blank[j] = 0;
    }
}

}  // namespace dytex_detail
