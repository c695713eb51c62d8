/*
 * Runs the passes of a growing schedule: the first on the mixture as it is, each later one after
 * splitting it to the next schedule entry.
 */
#include "dytex/fit/SchedulePasses.h"

#include <ostream>

#include "dytex/DytexMix.h"
#include "utils/parallelUnits.h"

namespace dytex_detail {

void runSchedulePasses(DytexMix& mix, const DytexSplitParams& splitOpt, int K,
                       const char* firstBanner, const std::function<void()>& runPass,
                       const std::function<void()>& afterGrow) {
    const std::vector<int>& sched = splitOpt.sched;
    // Stops on size, not on Kiter: a mixture already holding K components runs no pass, and
    // sched[0] is never read.
    for (int Kiter = 1; static_cast<int>(mix.dt.size()) < K; ++Kiter) {
        if (Kiter == 1) {
            progress() << "*** EM: K=" << mix.dt.size() + 1 << firstBanner << std::endl;
        } else {
            CV_Assert(Kiter - 1 < static_cast<int>(sched.size()));
            mix.growBySplitting(splitOpt, sched[Kiter - 1]);
            if (afterGrow) afterGrow();
            progress() << "*** EM: K=" << mix.dt.size() << "******************" << std::endl;
        }
        runPass();
    }
}

}  // namespace dytex_detail
