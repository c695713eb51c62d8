#pragma once
// Random dynamic textures and sequences drawn from them, for the mixture tests.
#include <opencv2/core.hpp>

#include "dytex/Dytex.h"
#include "dytex/DytexOptions.h"

namespace dttest {

// A stable model with iid R and diagonal S0 (the kinds EM works with): A has spectral radius
// rho, C orthonormal columns scaled by cscale, Q = qvar I, R = rvar I, S0 = s0var I, mu0 and
// (NONZERO_YMEAN) Ymean random.
Dytex stableDytex(int n, int m, DytexOptions::Ymean_type yopt, cv::RNG& rng, double rho = 0.9,
                  double cscale = 1.0, double qvar = 0.1, double rvar = 0.01, double s0var = 0.5);

// One sequence of tau frames of rows x cols pixels (rows * cols = m) drawn from d, with
// observation noise, as a tau x rows x cols CV_64F volume (pixels vectorised column by column).
cv::Mat sampleVideo(const Dytex& d, int tau, int rows, int cols, cv::RNG& rng);

// The same sequence as an m x tau matrix, one frame per column.
cv::Mat volumeToColumns(const cv::Mat& vid);

}  // namespace dttest
