#pragma once
// The normalisations of PatchOptions::norm_type, written once for every way patches are cut:
// the extractor's frame buffer (all pixels of a window, frame after frame) and the blocks cut
// straight from the video (one pixel of many patches, frame after frame). The same operations
// in the same order make both bit for bit the same. The temporal mean is TemporalMean.h's.
#include <opencv2/core.hpp>

#include <cstddef>

#include "video/detail/TemporalMean.h"

namespace video_detail {

// out = frame - mean, pixel by pixel (out may be frame): the zero-mean patch.
void removeTemporalMean(const double* frame, const double* mean, double* out, size_t n);

// The unit-variance normalisation of a zero-mean patch (continuous win.z x win.y x win.x
// doubles), in place.
void scaleToUnitVariance(cv::Mat& patch);

}  // namespace video_detail
