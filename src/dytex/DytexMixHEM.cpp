// Reduction of a mixture by hierarchical EM: the entry points, whose runs the reducer makes.
#include <vector>

#include "dytex/DytexMix.h"
#include "dytex/fit/HEMReducer.h"

void DytexMix::runHEM(DytexMix& hembest, HEMOptions& hopt, std::vector<int>& classes, FitTrace* trace) {
    dytex_detail::HEMReducer(*this).run(hembest, hopt, classes, trace);
}

DytexMix DytexMix::reduceWithSplitting(HEMOptions hopt) {
    // One reducer for every run: the statistics of all of them work in one workspace.
    return dytex_detail::HEMReducer(*this).reduce(hopt);
}
