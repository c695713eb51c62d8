/*
 * Merges several base mixtures into one by concatenating their components and weights, then
 * dividing every weight by their total, e.g. weights 0.5, 0.5 and 1 become 0.25, 0.25 and 0.5.
 */
#include "tagPool.h"

#include "utils/raise.h"

DytexMix poolMixtures(const std::vector<DytexMix>& bases) {
    DytexMix pooled;
    for (const DytexMix& base : bases) {
        CV_Assert(base.dt.size() == base.alpha.size());
        pooled.dt.insert(pooled.dt.end(), base.dt.begin(), base.dt.end());
        pooled.alpha.insert(pooled.alpha.end(), base.alpha.begin(), base.alpha.end());
    }
    if (pooled.dt.empty()) DT_RAISE("no component to pool");
    double total = 0.0;
    for (double a : pooled.alpha) total += a;
    for (double& a : pooled.alpha) a /= total;
    pooled.opt = pooled.dt[0].dtopt;
    return pooled;
}
