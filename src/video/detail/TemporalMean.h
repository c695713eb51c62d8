#pragma once
// The temporal mean of n pixels over the tau frames of a window or a sequence,
//   mean = (frame_0 + frame_1 + ... + frame_{tau-1}) * (1 / tau),
// the frames added in order from frame 0 to a zero sum: start, add every frame, finish. Every
// mean over frames (the patch normalisation, the sequences' mean frames) goes through these,
// so that the same frames give the same bits whichever way they were cut.
#include <cstddef>

namespace video_detail {

void startTemporalMean(double* mean, size_t n);
void addToTemporalMean(double* mean, const double* frame, size_t n);
void finishTemporalMean(double* mean, size_t n, int tau);

}  // namespace video_detail
