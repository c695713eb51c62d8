#pragma once
// What both least-squares estimators of a dynamic texture (from the data matrix and from
// sums over blocks of sequences) and the video-to-observation conversion share.
#include "dytex/DytexOptions.h"
#include "stats/CovMatrix.h"

namespace dytex_detail {

// Whether the mean mode keeps a mean; a mode outside the two is refused.
bool hasMean(DytexOptions::Ymean_type Yopt);

// A covariance of the same dimension, kind and regulariser with new storage and no
// sampling cache, so that estimating into it never reaches a model that shares the old one.
CovMatrix freshCovariance(const CovMatrix& cov);

// Refuses a state dimension n that the principal components of an m x T data matrix cannot
// span: they span at most min(m, T) dimensions.
void checkStateDimension(int n, int m, int T);

}  // namespace dytex_detail
