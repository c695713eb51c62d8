#pragma once
// Inputs moved by one rounding unit, for the input floors of the precision tests: how far an
// exact answer moves when its double inputs move by one unit in their last place is what no
// double computation from those inputs can be asked to resolve.
#include <opencv2/core.hpp>

#include <cmath>

namespace dttest {

// Every entry of M (CV_64F) moved to its next double up or down at random (zeros stay); a
// symmetric M stays symmetric.
inline void perturbEntries(cv::Mat& M, cv::RNG& rng, bool symmetric) {
    for (int i = 0; i < M.rows; i++)
        for (int j = symmetric ? i : 0; j < M.cols; j++) {
            double& x = M.at<double>(i, j);
            if (x == 0.0) continue;
            x = std::nextafter(x, rng.uniform(0, 2) == 0 ? -HUGE_VAL : HUGE_VAL);
            if (symmetric) M.at<double>(j, i) = x;
        }
}

}  // namespace dttest
