/*
 * Turns rows of log weight plus log-likelihood into posteriors and 1-based labels, with the
 * labelling run over rows in parallel blocks.
 */
#include "dytex/detail/Posteriors.h"

#include <cmath>

#include "dytex/detail/LogSumExp.h"
#include "utils/parallelUnits.h"

namespace dytex_detail {

double posteriorRow(const double* ll, int K, double* z) {
    const double lse = logSumExp(ll, K, 1);
    for (int j = 0; j < K; j++) z[j] = std::exp(ll[j] - lse);
    return lse;
}

int labelOf(const double* z, int K) {
    int best = 0;
    for (int j = 1; j < K; j++)
        if (z[j] > z[best]) best = j;
    return best + 1;
}

void labelsFromPosteriors(const cv::Mat& Z, std::vector<int>& labels) {
    CV_Assert(Z.type() == CV_64F && Z.dims == 2);
    labels.resize(Z.rows);
    forEachBlock(Z.rows, kLabelBlock, [&](int i0, int i1) {
        for (int i = i0; i < i1; i++) labels[i] = labelOf(Z.ptr<double>(i), Z.cols);
    });
}

}  // namespace dytex_detail
