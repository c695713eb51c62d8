#pragma once
// The filter and smoother caches of one reduced component: the path of every component the
// lane form (ReducedCacheLanes) does not cover, and the reference the lanes are held to.
#include "dytex/hem/ReducedCacheCubes.h"

namespace dytex_detail {

class CubeStash;

// The caches of non-blank reduced component j (checked by Estats::saveCache) into es; its
// cubes J_t, P_t, N_t, LF_t, LtGt_t and K_t taken beforehand, the two-filter form's and the
// work cubes from `stash`.
void cacheReducedComponent(const ReducedCacheCubes& es, int j, CubeStash& stash);

}  // namespace dytex_detail
