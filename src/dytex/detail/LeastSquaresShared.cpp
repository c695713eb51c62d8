/*
 * Helpers shared by the least-squares estimators: a check of the mean mode, an empty covariance
 * that keeps the old settings, and a bound on the state dimension.
 */
#include "dytex/detail/LeastSquaresShared.h"

#include <algorithm>

#include <opencv2/core.hpp>

#include "utils/raise.h"

namespace dytex_detail {

bool hasMean(DytexOptions::Ymean_type Yopt) {
    if (Yopt != DytexOptions::ZERO_YMEAN && Yopt != DytexOptions::NONZERO_YMEAN) DT_RAISE("bad Yopt");
    return Yopt == DytexOptions::NONZERO_YMEAN;
}

CovMatrix freshCovariance(const CovMatrix& cov) {
    CovMatrix fresh(cov.n, cov.covopt);
    fresh.regopt = cov.regopt;
    fresh.regval = cov.regval;
    return fresh;
}

void checkStateDimension(int n, int m, int T) {
    // For example, n = 10 with m = 49 pixels and T = 8 frames is refused, because min(49, 8) = 8.
    if (n > std::min(m, T))
        DT_RAISE(
            cv::format("state dimension n=%d exceeds what %d pixels per frame and %d frames in "
                       "all can span",
                       n, m, T));
}

}  // namespace dytex_detail
