#pragma once
// EM's steps for one mixture component on the tau x m x N cube of all training sequences, the
// whole cube at a time: the plain form of what the block passes of the library (EMBlockPass)
// do a block at a time, which the tests hold those passes to.
#include <opencv2/core.hpp>

#include "dytex/Dytex.h"
#include "dytex/DytexOptions.h"
#include "dytex/DytexRegOptions.h"

namespace dytex_detail {

// Smoothed state statistics of one mixture component over all N training sequences of tau
// frames, as the E-step keeps them for the M-step.
struct EMComponentStats {
    cv::Mat X;    // tau x n x N: frame t holds the smoothed mean of state t of every sequence, one column each
    cv::Mat Vt;   // tau x n x n: smoothed state covariances, common to all sequences
    cv::Mat Vt1;  // (tau - 1) x n x n: smoothed lag-one covariances
};

// E-step of one component: the filter-smoother over the whole tau x m x N cube of training
// sequences (with the component's mean removed first when withMean), its statistics in st and
// the 1 x N log-likelihoods of the sequences in L.
void emSmoothComponent(const Dytex& d, const cv::Mat& Ycube, bool withMean, EMComponentStats& st,
                       cv::Mat& L);

// Posteriors Z (N x K) of the components from LL (N x K: log weight plus log-likelihood), a
// posteriorRow each; returns the data log-likelihood, the sum over the sequences of the
// log-sum-exp of their row of LL.
double emPosteriors(const cv::Mat& LL, cv::Mat& Z);

// EM update of one component from its posterior-weighted smoothed statistics, then its
// regularisation (emUpdateFromSums). Ycube is the tau x m x N cube of training sequences;
// Ymeans holds the temporal mean frame of each sequence as the columns of an m x N matrix
// (NONZERO_YMEAN only); z holds the N posteriors of the component and Nhat their sum.
void emUpdateComponent(Dytex& d, const EMComponentStats& st, const cv::Mat& Ycube,
                       const cv::Mat& Ymeans, const cv::Mat& z, double Nhat,
                       const DytexOptions& opt, const DytexRegOptions& regopt);

}  // namespace dytex_detail
