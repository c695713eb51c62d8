#pragma once
// The M-step of EM for one mixture component, from its posterior-weighted sums.
#include <opencv2/core.hpp>

#include "dytex/Dytex.h"
#include "dytex/DytexOptions.h"
#include "dytex/DytexRegOptions.h"
#include "dytex/detail/RowMajor.h"

namespace dytex_detail {

struct WeightedSums;

// Refuses the kinds of R and S0 that the update does not support (only iid R and diagonal S0
// are), before anything is written, so a failure leaves the component as it was.
void checkSupportedKinds(const DytexOptions& opt);

// EM update of one component from its posterior-weighted sums s, its smoothed covariances Vt
// (tau x n x n) and lag-one covariances Vt1 ((tau - 1) x n x n), and the sum Nhat of its
// posteriors, then its regularisation. Other kinds than checkSupportedKinds takes are refused
// before the component is changed.
void emUpdateFromSums(Dytex& d, const WeightedSums& s, const cv::Mat& Vt, const cv::Mat& Vt1,
                      double Nhat, const DytexOptions& opt, const DytexRegOptions& regopt);

}  // namespace dytex_detail
