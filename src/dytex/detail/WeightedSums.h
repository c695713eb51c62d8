#pragma once
// The posterior-weighted sums of the EM update of one mixture component, over blocks of
// sequences of its smoothed means and of the training frames.
#include <cstddef>

#include <opencv2/core.hpp>

#include "dytex/detail/RowMajor.h"
#include "dytex/detail/SequenceBlock.h"

namespace dytex_detail {

// The M-step sums its sequences in blocks of this many and adds the blocks' sums in block
// order. They are the blocks of the filter-smoother, so that one pass over the training cube
// can smooth a block and sum it while its frames are still in the core's cache.
constexpr int kEMBlock = kSequenceBlock;

// The frames of a block of sequences, read in place: row r of frame t of the block's
// sequence j is data[(t rows + r) stride + j], t < tau.
struct FrameBlock {
    const double* data;
    int tau;
    Eigen::Index rows;
    Eigen::Index stride;

    // Frames t .. t + count - 1 of the first cols sequences, as one count rows x cols view.
    ConstMatrixMap frames(int t, int count, Eigen::Index cols) const {
        return ConstMatrixMap(data + t * rows * stride, count * rows, cols,
                              Eigen::OuterStride<>(stride));
    }
};

// Posterior-weighted sums over the sequences of one component's smoothed means and frames:
//   G_t = X_t Z X_t',  H_t = X_t Z X_{t-1}',  Gamma = sum_t Ytilde_t Z X_t',
//   Lambda = sum_t trace(Ytilde_t Z Ytilde_t'),  xsum = sum_t X_t z,  x0sum = X_0 z,
//   ybarsum = Ybar z,
// with Z = diag(z), X_t frame t of the means, Ytilde_t frame t of the frames minus the
// component's mean, and Ybar the temporal mean frames of the sequences, one column each.
struct WeightedSums {
    cv::Mat G0, Glast, Grest, Hsum;  // n x n: G_0, G_{tau-1}, sum_{t>=1} G_t, sum_{t>=1} H_t
    cv::Mat Gamma;                   // m x n
    cv::Mat xsum, x0sum, ybarsum;    // n x 1, n x 1, m x 1
    double Lambda = 0;

    // Zero sums.
    WeightedSums(int n, int m);

    // Where the sums of n states and m pixels lie in one array of doubles, for many blocks'
    // sums kept side by side: every matrix at a multiple of 64 bytes from the start, as a
    // matrix allocated on its own lies, so that the vectorised products meet the same
    // alignment and give the same bits; Lambda after them.
    struct Layout {
        size_t G0, Glast, Grest, Hsum, Gamma, xsum, x0sum, ybarsum, Lambda;
        size_t size;  // doubles in all, a multiple of 64 bytes
    };
    static Layout layout(int n, int m);

    // Sums whose matrices are views of data (64-byte aligned) laid out by layout(n, m); Lambda
    // is read from its place there, and is the struct's own afterwards.
    WeightedSums(int n, int m, double* data);

    void setZero();

    // Adds the terms of the cols sequences of a block: X holds their tau frames of n smoothed
    // means, Y their frames of m pixels; z their posteriors; ymean the component's mean;
    // Ybar (m x cols) their mean frames, or nullptr to leave ybarsum alone. At most kEMBlock
    // sequences.
    void addBlock(const FrameBlock& X, const FrameBlock& Y, const double* z, int cols,
                  const Eigen::VectorXd& ymean, const ConstMatrixMap* Ybar);

    // Adds the sums of other, an element at a time.
    void add(const WeightedSums& other);
};

// The sums over the N sequences of a tau x n x N cube of smoothed means X and the tau x m x N
// cube of frames Y, with the posteriors z (N) and, when Ymeans (m x N) is not empty, the
// sequences' mean frames: the blocks of kEMBlock sequences in parallel, each summed on its
// own, then added in block order, so that the result does not depend on the number of
// threads.
WeightedSums sumOverBlocks(const cv::Mat& X, const cv::Mat& Y, const double* z,
                           const Eigen::VectorXd& ymean, const cv::Mat& Ymeans);

}  // namespace dytex_detail
