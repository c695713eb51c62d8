#pragma once
// Kalman filter and fixed-interval smoother of many equally long sequences under one dynamic
// texture with R = r I (r = 0 included), for the E-step of EM and dytex_kalman. The
// covariances come from the square-root recursions of KalmanCore and KalmanBackward; the
// smoothed means through the gains J_t or, where those would grow the rounding, through the
// backward information filter (the two-filter form).
#include <memory>

#include <opencv2/core.hpp>

#include "dytex/detail/RowMajor.h"
#include "dytex/detail/SequenceBlock.h"
#include "dytex/detail/MeanStepShape.h"

class Dytex;

namespace dytex_detail {

class CubeObservations;
struct SmootherCovariances;

// How the smoothed means of N sequences are laid out.
enum class MeanLayout {
    ByFrame,     // tau x n x N cube: frame t, column i is E[x_t | sequence i]
    BySequence,  // N x (n tau) matrix: row i, read as n x tau, holds sequence i's means
};

// Smooths all N sequences of the tau x m x N cube Y (frame t, pixel p, sequence i) under dt,
// removing dt's Ymean first when removeMean. Outputs: means, the smoothed means in the given
// layout (its data are reused when it already has that shape and type); Vt, tau x n x n
// smoothed covariances; Vt1, (tau-1) x n x n lag-one covariances Cov[x_t, x_{t-1}] (frame
// t-1; empty for tau = 1); L, 1 x N log-likelihoods. The covariances are common to all sequences. Errors are
// those of dytex_kalman, all raised before any output is touched.
void smoothSequences(const cv::Mat& Y, const Dytex& dt, bool removeMean, MeanLayout layout,
                     cv::Mat& means, cv::Mat& Vt, cv::Mat& Vt1, cv::Mat& L);

// The filter-smoother of one model over the sequences of one tau x m x N cube, a block of
// sequences at a time: the covariance recursion, common to all sequences, runs once when it
// is made, and the means of each block are then filtered and smoothed on their own, so that
// a caller can visit the blocks in any order and on any thread.
class CubeSmoother {
public:
    // Y must outlive the smoother. Raises the errors of smoothSequences.
    CubeSmoother(const cv::Mat& Y, const Dytex& dt, bool removeMean);
    // A smoother of N sequences of tau frames that come block by block to filterStep, each
    // block laid out as a cube (see gatherFrame); the blocks of the form with j0 are refused.
    CubeSmoother(int tau, int N, const Dytex& dt, bool removeMean);
    ~CubeSmoother();
    CubeSmoother(const CubeSmoother&) = delete;
    CubeSmoother& operator=(const CubeSmoother&) = delete;

    int count() const;  // N
    int tau() const;
    int states() const;  // n
    const cv::Mat& Vt() const;   // tau x n x n smoothed covariances
    const cv::Mat& Vt1() const;  // (tau - 1) x n x n lag-one covariances
    // The last frame whose smoothed covariance came out with a negative trace or diagonal
    // entry, or above twice its filtered one (trace against trace), which exact arithmetic
    // never gives: the backward recursion has lost every digit there. -1 when there is none.
    int lostFrame() const;

    // Smooths the sequences j0 .. j0 + cols - 1 (cols at most kSequenceBlock): their smoothed
    // means into xs, tau n x cols with frame t in rows t n .. t n + n - 1, and their
    // log-likelihoods into lik[0 .. cols). Works in the calling thread's scratch. fetchAhead:
    // as CubeObservations::gather.
    void smoothBlock(int j0, int cols, MatrixRef xs, double* lik, bool fetchAhead = true) const;

    // The two halves of smoothBlock, for a caller that advances several smoothers over one
    // block a frame at a time: filterStep for t = 0 .. tau - 1, then smoothBack. xpred
    // (tau n x cols) holds each frame's predicted means during its step, and after it what
    // smoothBack takes of the frame. Buffers of blockWidth() columns
    // for xpred and xs lay the means out as smoothBlock does, and so give its bits.
    void filterStep(int t, int j0, int cols, MatrixRef xpred, MatrixRef xs, double* lik,
                    bool fetchAhead) const;
    // filterStep on a block given by its first element and stride, not by j0.
    void filterStep(int t, const double* block, size_t stride, int cols, MatrixRef xpred, MatrixRef xs,
                    double* lik, bool fetchAhead) const;
    void smoothBack(int cols, const ConstMatrixRef& xpred, MatrixRef xs) const;
    int blockWidth() const;  // min(N, kSequenceBlock)

private:
    MeanStepShape stepShape() const;  // the shape of a thread's step buffers

    const Dytex& dt_;
    int tau_, N_;
    cv::Mat Y_;                 // empty for a smoother fed block by block
    Eigen::VectorXd mean_;      // removed from every frame
    std::unique_ptr<SmootherCovariances> cov_;
};

}  // namespace dytex_detail
