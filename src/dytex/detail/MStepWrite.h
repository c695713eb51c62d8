#pragma once
// Writing what an M-step found into a mixture component: one way for EM, whose M-step sums
// over training sequences, and for HEM, whose M-step aggregates base components.
#include <opencv2/core.hpp>

#include "dytex/Dytex.h"
#include "dytex/DytexRegOptions.h"

namespace dytex_detail {

// The new parameters of one component.
struct MStepParameters {
    cv::Mat C;       // m x n
    double r = 0.0;  // observation noise variance, R = r I
    cv::Mat A, Q;    // n x n
    cv::Mat mu0;     // n x 1
    cv::Mat S0;      // n x n initial state covariance; only its diagonal is kept
    cv::Mat Ymean;   // m x 1, zeros without a mean
};

// Writes p into d, R of kind COV_IID and S0 of kind COV_DIAG, marks d's HEM cache invalid (C
// has changed), then regularises d with regopt, A's spectral radius too when regA.
void writeMStep(Dytex& d, const MStepParameters& p, const DytexRegOptions& regopt, bool regA);

}  // namespace dytex_detail
