#pragma once
// Every spatio-temporal patch of a whole video volume, extracted in the constructor by
// streaming the volume through a PatchExtractor, optionally within a box of frames, rows
// and columns; and the per-pixel label mask built back from one label per kept patch.
#include <opencv2/core.hpp>

#include <ostream>
#include <vector>

#include "video/PatchOptions.h"

class PatchBatchExtractor {
public:
    // vid: frames x rows x cols, single channel. cv::Range::all() boxes take everything.
    PatchBatchExtractor(const cv::Mat& vid, const PatchOptions& patopt, const cv::Range& box_z,
                        const cv::Range& box_y, const cv::Range& box_x);
    ~PatchBatchExtractor();

    // Label mask from one label (0..255) per entry of `patches`, in order: see segmMaskFill.
    // Sets vidsize.z to 1 when there is a single temporal window (2-D result).
    cv::Mat segm_mask(std::vector<int> oldclasses);

    void dump(std::ostream& output) const;
    void dump_matlab(std::ostream& output) const;

    PatchOptions patopt;
    std::vector<cv::Point3i> loc;       // corners of the accepted patches (volume coordinates)
    cv::Point3i coff;                   // corner to centre: floor(win / 2)
    std::vector<int> allx;              // grid column starts
    std::vector<int> ally;              // grid row starts
    std::vector<int> allz;              // first frames of the temporal windows
    std::vector<cv::Mat> patches;       // copies of the accepted patches, parallel to loc
    std::vector<cv::Mat> patchesall;    // copies of all patches, parallel to locall
    cv::Range box_x;
    cv::Range box_y;
    cv::Range box_z;
    cv::Point3i vidsize;                // columns, rows, frames of the input volume
    std::vector<cv::Point3i> locall;    // corners of all patches
    std::vector<bool> locall_mask;      // their accept flags
};

std::ostream& operator<<(std::ostream& output, const PatchBatchExtractor& pbe);
