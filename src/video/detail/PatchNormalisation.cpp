#include "video/detail/PatchNormalisation.h"

#include <cmath>

#include "video/MatVid.h"

namespace video_detail {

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

}  // namespace video_detail
