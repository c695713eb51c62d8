#include "video/PatchNormalisation.h"

#include <algorithm>
#include <cmath>

#include "video/MatVid.h"

void startTemporalMean(double* mean, size_t n) { std::fill(mean, mean + n, 0.0); }

void addToTemporalMean(double* mean, const double* frame, size_t n) {
    for (size_t i = 0; i < n; ++i) mean[i] += frame[i];
}

void finishTemporalMean(double* mean, size_t n, int tau) {
    // A multiplication by 1 / tau, not a division by tau: the two differ in the last bit.
    const double inv = 1.0 / tau;
    for (size_t i = 0; i < n; ++i) mean[i] *= inv;
}

void removeTemporalMean(const double* frame, const double* mean, double* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = frame[i] - mean[i];
}

void scaleToUnitVariance(cv::Mat& patch) {
    // patch / sqrt(sum of squares / (N - 1)). A constant patch is all zero after the mean
    // removal and stays so.
    CV_Assert(patch.dims == 3 && patch.isContinuous());
    const double N = static_cast<double>(patch.size[0]) * patch.size[1] * patch.size[2];
    const double s2 = MatVid::norm2(patch);
    if (s2 == 0.0) return;
    const double scale = 1.0 / std::sqrt(s2 / (N - 1));
    double* d = patch.ptr<double>();
    for (size_t i = 0; i < patch.total(); ++i) d[i] *= scale;
}
