#pragma once
// What the EM runs over one set of training sequences keep from one run to the next, so that
// the arrays of N entries (N the number of sequences) are allocated, and their pages first
// touched, once per learning rather than once per run or iteration: on these machines writing
// fresh pages costs more than the arithmetic on them.
#include <algorithm>

#include <opencv2/core.hpp>

#include "dytex/fit/IterationLog.h"

namespace dytex_detail {

struct EMRunMemory {
    // The most components the runs will have, when known (0 otherwise): the arrays are then
    // made for them from the first run on, rather than made again as the mixture grows.
    int components = 0;

    // LL and Z for N sequences and K components.
    void shapeFor(int N, int K) {
        const int cols = std::max(K, components);
        for (cv::Mat* store : {&LLstore, &Zstore})
            if (store->rows != N || store->cols < cols) store->create(N, cols, CV_64F);
        LL = LLstore.colRange(0, K);
        Z = Zstore.colRange(0, K);
    }

    cv::Mat LL, Z;     // N x K: log weights plus log-likelihoods, posteriors (views of the stores)
    cv::Mat LLstore, Zstore;
    cv::Mat lse;       // 1 x N: each sequence's log-likelihood under the mixture
    cv::Mat blockSums; // every block's sums of every component, side by side
    cv::Mat totals;    // their sums over the blocks, one set per component
    IterationLog::Labelings labelings;  // the iteration log's ring of labelings
};

}  // namespace dytex_detail
