#pragma once
// Spatio-temporal patches of a video that arrives a few frames at a time: a sliding
// buffer of the last win.z frames, a fixed grid of patch locations, and the patches of
// each completed temporal window with their background-test flags.
#include <opencv2/core.hpp>

#include <ostream>
#include <vector>

#include "video/PatchOptions.h"

class PatchExtractor {
public:
    enum fill_type { FILL_NN = 0, FILL_NNFILL = 1, FILL_VOTE = 2 };

    PatchExtractor(const PatchOptions& patopt, int vrows, int vcols);
    // Empty extractor to be filled member by member (for example by a reader).
    PatchExtractor();
    ~PatchExtractor();

    // Restart the stream: counters to their initial values, buffers to zero.
    void reset();
    // Restart the stream with the counters alone: the buffers keep their frames until the
    // first win.z frames overwrite them, before any window is complete.
    void restart();
    // Frames still needed to complete the next temporal window.
    int framesToNextPatch() const;
    // Appends one frame (2-D) or several (3-D, frames x rows x cols); true when this call
    // completed a window, whose patches, flags and locz are then valid until the next call.
    // Refuses ("adding too many frames!") frames that would take curz past nextz + step.z.
    bool addFrames(const cv::Mat& invid);
    const std::vector<cv::Mat>& getPatches() const;
    const cv::Mat& getCenterFrame() const { return frame_center; }
    const cv::Mat& getPatchFrames() const { return frame_patches; }
    const cv::Mat& getbuf() const { return vbuf; }
    const cv::Mat& getbuf_zm() const { return vbuf_zm; }
    // One label per location (patLabels read in row-major order) painted into a
    // vrows x vcols label image, each label over the step-sized block around its centre.
    void patchLabelsToImage(const cv::Mat& patLabels, cv::Mat& imgLabels, fill_type fillMode);

    void dump(std::ostream& output) const;
    void dump_matlab_init(std::ostream& output) const;
    void dump_matlab_patches(std::ostream& output) const;

    PatchOptions patopt;
    int vrows;
    int vcols;
    std::vector<cv::Point> locyx;    // top-left corners, rows outer, columns inner
    std::vector<bool> locyx_mask;    // accepted by the background test of this window
    int locz;                        // stream index of the first frame of this window
    int curz;                        // frames added so far
    int nextz;                       // curz at which the next window is complete
    cv::Point3i coff;                // corner to centre: floor(win / 2)
    std::vector<int> allx;           // column starts of the grid
    std::vector<int> ally;           // row starts of the grid
    cv::Mat vbuf;                    // win.z x vrows x vcols, index 0 the oldest frame
    cv::Mat vbuf_zm;                 // zero-mean buffer (normopt != NORM_NONE)
    std::vector<cv::Mat> patches;    // one per location
    bool flag_zm;
    cv::Mat frame_center;            // buffer frame coff.z
    cv::Mat frame_patches;           // the step.z buffer frames this window stands for
    std::vector<double> frame_mean;  // each pixel's temporal mean over the window (scratch)

private:
    void getLoc();
    void processNextPatch();
};

std::ostream& operator<<(std::ostream& output, const PatchExtractor& pe);
