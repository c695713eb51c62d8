#pragma once
// Value checks of plover's parameters, made before any folder, file or learning. A value
// that would overflow or fail deep inside the library ends the program here with a "CFG: "
// message naming the key and the values it may take, like every other parameter file error.
// Values a run does not use are not checked: the learning values only when a model is
// learned, the segmentation values only when videos are segmented.
#include <cstdint>
#include <limits>
#include <string>

#include "demos/plover/vidSeqSegmParams.h"
#include "utils/utils.h"

namespace plover {

// Pixels of one frame of a winxy x winxy patch: the observation size m of every component.
inline std::int64_t patchPixels(const VidSeqSegmParams& p) { return std::int64_t(p.winxy) * p.winxy; }

// Ends the program unless lo <= value <= hi; `meaning` says what the key is for.
inline void requireRange(const std::string& key, std::int64_t value, std::int64_t lo, std::int64_t hi,
                         const std::string& meaning) {
    if (value < lo || value > hi)
        exitWithError("CFG: " + key + " = " + std::to_string(value) + " is outside " + std::to_string(lo) + " to " +
                      std::to_string(hi) + " (" + meaning + ")\n");
}

// Values every run hands to the segmenter.
inline void checkSegmenterParams(const VidSeqSegmParams& p) {
    const int intMax = std::numeric_limits<int>::max();
    // The largest window whose winxy x winxy pixels still count as an int.
    const int maxWinxy = 46340;
    requireRange("winxy", p.winxy, 1, maxWinxy, "patch width and height in pixels");
    requireRange("winz", p.winz, 1, intMax, "patch depth in frames");
    requireRange("stepxy", p.stepxy, 1, intMax, "patch step in x and y");
    requireRange("stepz", p.stepz, 1, intMax, "patch step in frames");
    requireRange("K", p.K, 1, 255, "number of labels, stored in 8 bits beside 0 for no label");
    requireRange("n", p.n, 1, patchPixels(p), "state size, at most the winxy x winxy pixels of a patch frame");
}

// Values of the patch extraction, in learning and in segmentation alike.
inline void checkPatchParams(const VidSeqSegmParams& p) {
    requireRange("ntype", p.ntype, 0, 2, "0 none, 1 zero mean, 2 zero mean and unit variance");
    // The variance test leaves bkvarf frames out at each end of a window and needs one
    // frame between them; without the test (bkvar 0) the value is not used.
    if (p.bkvar != 0)
        requireRange("bkvarf", p.bkvarf, 0, (p.winz - 1) / 2,
                     "frames left out at each end of a window of winz frames in the variance test");
}

inline void checkLearningParams(const VidSeqSegmParams& p) {
    requireRange("winz", p.winz, 2, std::numeric_limits<int>::max(),
                 "patch depth in frames; learning needs two frames to see a motion");
    // A longer step would skip frames between windows, which the patch extraction refuses.
    requireRange("stepz", p.stepz, 1, p.winz, "patch step in frames while learning, at most winz");
    if (!(p.reg >= 0))
        exitWithError("CFG: reg = " + Convert::T_to_string(p.reg) +
                      " is negative (regularisation value of the covariances)\n");
    requireRange("nfrm", p.nfrm, 0, std::numeric_limits<int>::max(), "training frames used; 0 uses all");
}

inline void checkSegmentationParams(const VidSeqSegmParams& p) {
    requireRange("stepxy2", p.stepxy2, 1, std::numeric_limits<int>::max(), "patch step in x and y while segmenting");
    requireRange("stepz2", p.stepz2, 1, p.winz, "patch step in frames while segmenting, at most winz");
}

// Every check above that applies to a run that learns a model (`learn`) and segments
// videos (`segment`).
inline void checkParams(const VidSeqSegmParams& p, bool learn, bool segment) {
    checkSegmenterParams(p);
    if (learn || segment)
        checkPatchParams(p);
    if (learn)
        checkLearningParams(p);
    if (segment)
        checkSegmentationParams(p);
}

}  // namespace plover
