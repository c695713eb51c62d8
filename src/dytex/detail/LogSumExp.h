#pragma once
// ln sum_j exp(x_j) of log-domain values, such as the log-likelihoods of one sequence under
// the components of a mixture.
#include <algorithm>
#include <cmath>
#include <cstddef>

namespace dytex_detail {

// ln sum_j exp(x[j stride]) over count values. The largest value is taken out first, so that
// the largest term is exp(0) = 1: very negative values (the -1e300 of a blank component)
// vanish instead of underflowing the whole sum.
inline double logSumExp(const double* x, int count, std::size_t stride) {
    double mv = -HUGE_VAL;
    for (int r = 0; r < count; r++) mv = std::max(mv, x[r * stride]);
    double s = 0.0;
    for (int r = 0; r < count; r++) s += std::exp(x[r * stride] - mv);
    return mv + std::log(s);
}

}  // namespace dytex_detail
