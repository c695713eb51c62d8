#pragma once
#include <opencv2/core.hpp>

namespace dttest {

// Plain triple-loop product of two CV_64F matrices, independent of the library's gemm.
cv::Mat naiveMul(const cv::Mat& A, const cv::Mat& B);
// Largest absolute element-wise difference of two CV_64F matrices of equal size, of any
// number of dimensions (0 for two empty matrices).
double maxAbsDiff(const cv::Mat& A, const cv::Mat& B);
// A random CV_64F matrix with standard normal elements from a fixed seed.
cv::Mat randomNormal(int rows, int cols, uint64_t seed);

}  // namespace dttest
