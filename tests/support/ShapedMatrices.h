#pragma once
// Matrices of a chosen shape of spectrum for the precision tests, and the model they make:
// the axes of conditioning, rank and signal-to-noise ratio are set through these.
#include <opencv2/core.hpp>

#include <cstdint>

#include "dytex/Dytex.h"

namespace dttest {

// An n x n matrix with singular values from 0.9 down to 0.9 / cond (geometric), between
// random orthogonal factors.
cv::Mat conditioned(int n, double cond, uint64_t seed);

// A positive semi-definite n x n matrix of the given rank (0: zero), times scale.
cv::Mat ofRank(int n, int rank, double scale, uint64_t seed);

// A model with these parameters, an iid R = r I and a full S0, without a mean.
Dytex iidModel(const cv::Mat& A, const cv::Mat& C, const cv::Mat& Q, const cv::Mat& S0, const cv::Mat& mu0, double r);

}  // namespace dttest
