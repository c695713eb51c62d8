#pragma once
// Kalman filter and Rauch-Tung-Striebel smoother of many equally long sequences under one
// dynamic texture with R = r I, for the E-step of EM and dytex_kalman.
#include <opencv2/core.hpp>

class Dytex;

namespace dytex_detail {

// How the smoothed means of N sequences are laid out.
enum class MeanLayout {
    ByFrame,     // tau x n x N cube: frame t, column i is E[x_t | sequence i]
    BySequence,  // N x (n tau) matrix: row i, read as n x tau, holds sequence i's means
};

// Smooths all N sequences of the tau x m x N cube Y (frame t, pixel p, sequence i) under dt,
// removing dt's Ymean first when removeMean. Outputs: means, the smoothed means in the given
// layout (its data are reused when it already has that shape and type); Vt, tau x n x n
// smoothed covariances; Vt1, (tau-1) x n x n lag-one covariances Cov[x_t, x_{t-1}] (frame
// t-1); L, 1 x N log-likelihoods. The covariances are common to all sequences. Errors are
// those of dytex_kalman, all raised before any output is touched.
void smoothSequences(const cv::Mat& Y, const Dytex& dt, bool removeMean, MeanLayout layout,
                     cv::Mat& means, cv::Mat& Vt, cv::Mat& Vt1, cv::Mat& L);

}  // namespace dytex_detail
