#include "video/detail/TemporalMean.h"

#include <algorithm>

namespace video_detail {

void startTemporalMean(double* mean, size_t n) { std::fill(mean, mean + n, 0.0); }

void addToTemporalMean(double* mean, const double* frame, size_t n) {
    for (size_t i = 0; i < n; ++i) mean[i] += frame[i];
}

void finishTemporalMean(double* mean, size_t n, int tau) {
    // A multiplication by 1 / tau, not a division by tau: the two differ in the last bit.
    const double inv = 1.0 / tau;
    for (size_t i = 0; i < n; ++i) mean[i] *= inv;
}

}  // namespace video_detail
