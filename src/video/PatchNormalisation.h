#pragma once
// The normalisations of PatchOptions::norm_type, written once for every way patches are cut:
// the extractor's frame buffer (all pixels of a window, frame after frame) and the blocks cut
// straight from the video (one pixel of many patches, frame after frame). The same operations
// in the same order make both bit for bit the same.
#include <opencv2/core.hpp>

#include <cstddef>

// The temporal mean of n pixels over the tau frames of a window,
//   mean = (frame_0 + frame_1 + ... + frame_{tau-1}) * (1 / tau),
// the frames added in order from frame 0 to a zero sum: start, add every frame, finish.
void startTemporalMean(double* mean, size_t n);
void addToTemporalMean(double* mean, const double* frame, size_t n);
void finishTemporalMean(double* mean, size_t n, int tau);

// out = frame - mean, pixel by pixel (out may be frame): the zero-mean patch.
void removeTemporalMean(const double* frame, const double* mean, double* out, size_t n);

// The unit-variance normalisation of a zero-mean patch (continuous win.z x win.y x win.x
// doubles), in place.
void scaleToUnitVariance(cv::Mat& patch);
