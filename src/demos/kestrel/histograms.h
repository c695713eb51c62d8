#pragma once
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Bags of codewords: every patch of a video goes to the codeword that explains it best.

// From LLm (patches x codewords: log-likelihood plus log-weight), the winning codeword of
// each patch (the largest entry of its row, the lowest index on a tie) in patdt, and the
// number of patches each codeword won in Nk (one entry per column).
void codewordHistogram(const cv::Mat& LLm, std::vector<int>& Nk, std::vector<int>& patdt);

// The stage: per trial and video the records "likecount", "Nk" and "patdt" in
// histograms/trial<t>/<stem>.hist, against the trial's reduced codebook.
void generateHistogramns();
