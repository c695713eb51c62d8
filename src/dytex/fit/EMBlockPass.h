#pragma once
// The E-step of EM for all components of a mixture at once, with the sums of the M-step
// that follows it. The training sequences are visited a block at a time: the block's frames
// are read (or cut from a video) once, and every component's filter-smoother, the block's
// posteriors and every component's posterior-weighted sums are computed while they and the
// smoothed means are in the core's cache, so that the sequences are read about once per
// iteration whatever the number of components, and the smoothed means never leave the cache. The blocks run in parallel; their
// sums are added in block order, so that the results are the same for any number of threads,
// and the same as the whole-cube steps of the tests give.
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "dytex/Dytex.h"
#include "dytex/DytexOptions.h"
#include "dytex/DytexRegOptions.h"
#include "video/SequenceBlocks.h"
#include "dytex/fit/EMRunMemory.h"
#include "dytex/detail/KalmanSmoother.h"
#include "dytex/detail/WeightedSums.h"

namespace dytex_detail {

class EMBlockPass {
public:
    // Y: the training sequences, read a block at a time into the calling thread's buffer
    // (or in place); withMeans: the sums include the sequences' temporal mean frames. Y must
    // outlive the pass.
    // memory: the arrays of the pass (the blocks' sums, the log-likelihoods of the
    // sequences), for a caller that runs several passes over the same sequences and keeps
    // them from one to the next; the pass's own when null.
    EMBlockPass(const SequenceBlocks& Y, bool withMeans, EMRunMemory* memory = nullptr);

    // Starts an E-step of K components, none of them prepared yet.
    void begin(int K);

    // Prepares component j (0 <= j < K) to be filtered: its covariance recursion, and the
    // errors of the filter-smoother. d must stay unchanged and in place until run returns.
    // Different components may be prepared in parallel.
    void prepare(int j, const Dytex& d, const DytexOptions& opt);

    // Whether component j was prepared since begin.
    bool prepared(int j) const { return smoothers_[j] != nullptr; }

    // The E-step: LL (N x K) gets ln alpha[j] plus the log-likelihoods of the sequences under
    // component j, -1e300 for a component not prepared, and Z (N x K) the posteriors. With
    // withSums, also the sums of the M-step. Returns the data log-likelihood.
    double run(const std::vector<double>& alpha, bool withSums, cv::Mat& LL, cv::Mat& Z);

    // The M-step of prepared component j from the sums of the last run (made withSums), as
    // emUpdateFromSums does it: d is the component that was prepared.
    void update(int j, Dytex& d, double Nhat, const DytexOptions& opt,
                const DytexRegOptions& regopt) const;

private:
    // One block of sequences for every prepared component, in the calling thread's scratch.
    void runBlock(int j0, int j1, const std::vector<double>& logAlpha, bool withSums, cv::Mat& LL,
                  cv::Mat& Z);
    // Raises, naming the sequence, and the component unless the sequence itself holds a value
    // that is not finite, at the first score of LL (ln alpha plus log-likelihood) that is NaN,
    // +inf, or -inf where neither the weight nor the component gives -inf.
    void requireFiniteLikelihoods(const cv::Mat& LL, const std::vector<double>& logAlpha) const;
    // Whether every value of training sequence i is finite.
    bool finiteSequence(int i) const;
    // Lays out every block's sums of the prepared components side by side in the memory's
    // blockSums: component j of block b at b stride_ + offset_[j].
    void layOutSums(int blocks);
    // The sums of every prepared component over the blocks, into sums_.
    void addBlockSums(int blocks);

    const SequenceBlocks& Y_;
    bool withMeans_;
    int K_ = 0;
    std::vector<std::unique_ptr<CubeSmoother>> smoothers_;
    std::vector<const Dytex*> models_;  // the component each smoother was made for
    std::vector<Eigen::VectorXd> means_;  // the mean each component's sums remove
    EMRunMemory ownMemory_;
    EMRunMemory& memory_;
    std::vector<size_t> offset_;  // where component j's sums lie in a block's
    size_t stride_ = 0;           // doubles of one block's sums
    std::vector<WeightedSums> sums_;  // per component, views of memory_.totals
    bool haveSums_ = false;               // the last run made the sums
};

}  // namespace dytex_detail
