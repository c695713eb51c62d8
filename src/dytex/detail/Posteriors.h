#pragma once
// The posteriors of a mixture's components for one sequence, and the label they give it:
// shared by EM, HEM and the labelling of sequences by a learned mixture.
#include <vector>

#include <opencv2/core.hpp>

namespace dytex_detail {

// Sequences labelled, or their labels compared, by one parallel block.
constexpr int kLabelBlock = 1 << 16;

// The posteriors z (K) of one sequence from its row ll (K) of log weight plus log-likelihood,
// z_j = exp(ll_j - lse) with lse the row's log-sum-exp, normalised in the log domain so that
// no term overflows; returns lse, the sequence's log-likelihood under the mixture.
double posteriorRow(const double* ll, int K, double* z);

// The 1-based label of the first largest of the K posteriors z.
int labelOf(const double* z, int K);

// The labels of the rows of Z (N x K CV_64F, row i the posteriors of sequence i), in blocks
// of rows in parallel.
void labelsFromPosteriors(const cv::Mat& Z, std::vector<int>& labels);

}  // namespace dytex_detail
