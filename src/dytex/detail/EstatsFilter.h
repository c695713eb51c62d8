#pragma once
// Pieces shared by the caches of the reduced components (Estats.cpp) and the base
// components' side of the statistics (EstatsBlock.cpp).
#include <opencv2/core.hpp>

#include "dytex/Dytex.h"
#include "dytex/detail/EstatsSmall.h"

namespace dytex_detail {

// The scalar r of a scaled-identity observation noise; any other kind is refused, since
// the statistics use R as r I throughout.
double iidNoise(const Dytex& dt, const char* role, int index, const char* func);

// Checks the shapes and element type of a component's A, C, Q, S0 and mu0 against n and m:
// the loops of the statistics index them without further checks.
void checkShapes(const Dytex& dt, int n, int m);

// The mean of a component: its Ymean as an m x 1 matrix, or zeros when it keeps none
// (ZERO_YMEAN).
cv::Mat meanOf(const Dytex& dt, int m);

// A continuous CV_64F vector (mu0, Ymean, the diagonal of S0) as a column view.
ConstMatrixMap column(const cv::Mat& v);

// A new {frames, rows, cols} CV_64F cube filled with zeros.
cv::Mat zeroCube(int frames, int rows, int cols);
// Fills a CV_64F matrix with zeros.
void setZero(cv::Mat& m);

// True when every stored entry of a diagonal S0 is exactly 0.0 (a NaN counts as non-zero).
bool isAllZero(const cv::Mat& s);

}  // namespace dytex_detail
