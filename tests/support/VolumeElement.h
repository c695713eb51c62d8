#pragma once
// Reading one element of a video volume in tests.
#include <opencv2/core.hpp>

namespace dttest {

// Element (f, y, x) of a frames x rows x cols volume of CV_8U or CV_64F values.
inline double at3(const cv::Mat& vid, int f, int y, int x) {
    const int idx[3] = {f, y, x};
    return vid.depth() == CV_8U ? vid.at<uchar>(idx) : vid.at<double>(idx);
}

}  // namespace dttest
