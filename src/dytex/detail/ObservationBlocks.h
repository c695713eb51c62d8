#pragma once
// The sequences a filter scores, read one frame of a block of sequences at a time into the
// m x cols observation buffer of a mean step, with the model's mean removed. Two sources:
// a contiguous tau x m x N cube, and a list of videos (3-D volumes or 2-D m x tau matrices)
// read in place, without a converted copy per sequence.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "dytex/detail/RowMajor.h"

class Dytex;

namespace dytex_detail {

// The m x 1 mean the testing conversion of a video removes: Ymean for NONZERO_YMEAN, zeros
// for ZERO_YMEAN (y - 0 is y exactly, so both modes share one code path); any other mode
// is refused with "bad Yopt".
Eigen::VectorXd removedMean(const Dytex& dt);

// E = frame t of the first E.cols() sequences of a block laid out as a patch cube (pixel p of
// frame t of sequence j at data[(t m + p) stride + j], tau frames), minus mean. fetchAhead:
// ask for the same sequences' next frame, for a reader that brings the frames from memory (a
// second reader of the same block finds them in cache).
void gatherFrame(const double* data, size_t stride, int tau, int t, const Eigen::VectorXd& mean, MatrixRef E,
                 bool fetchAhead);

class CubeObservations {
public:
    // Ycube: contiguous tau x m x N CV_64F, raw observations; must outlive the reader.
    // mean: the m x 1 mean to remove from every frame.
    CubeObservations(const cv::Mat& Ycube, const Eigen::VectorXd& mean);

    int count() const { return N_; }
    int tau() const { return tau_; }
    // E = frame t of sequences j0 .. j0 + E.cols() - 1, minus the mean. fetchAhead: ask for
    // the same sequences' next frame, for a reader that brings the frames from memory (a
    // second reader of the same block finds them in cache).
    void gather(int t, int j0, MatrixRef E, bool fetchAhead = true) const;

private:
    const double* data_;
    int tau_, m_, N_;
    Eigen::VectorXd mean_;
};

class VideoObservations {
public:
    // Checks every video as the testing conversion does (its errors, and "tau == Y[i].cols"
    // raised under the name func when the lengths differ; "no sequences to score" for an
    // empty list). Videos of doubles are read in place and must outlive the reader; others
    // are converted once here.
    VideoObservations(const Dytex& dt, const std::vector<cv::Mat>& videos, const char* func);

    int count() const { return static_cast<int>(readers_.size()); }
    int tau() const { return tau_; }
    void gather(int t, int j0, MatrixRef E, bool fetchAhead = true) const;

private:
    // Where pixel p of frame t of one sequence is: data[t * frameStep + offsets[p]], with the
    // offsets of its frame layout.
    struct Reader {
        const double* data;
        size_t frameStep;
        int layout;          // index into layouts_
        const double* mean;  // the mean to remove: the model's, or zeros when already removed
    };
    // Pixel p = x * rows + y of a frame at offset y * rowStep + x * colStep.
    struct FrameLayout {
        int rows;
        size_t rowStep, colStep;
        std::vector<size_t> offsets;  // m
        size_t prefetch;              // elements of the next frame to fetch ahead, or 0
    };
    int layoutIndex(int rows, size_t rowStep, size_t colStep, int m);

    std::vector<Reader> readers_;
    std::vector<FrameLayout> layouts_;
    std::vector<cv::Mat> converted_;
    Eigen::VectorXd mean_, zeros_;
    int tau_ = 0;
};

}  // namespace dytex_detail
