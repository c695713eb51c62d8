#pragma once
// Every spatio-temporal patch of a whole video volume, extracted in the constructor by
// streaming the volume through a PatchExtractor, optionally within a box of frames, rows
// and columns; and the per-pixel label mask built back from one label per kept patch.
//
// The accepted patches are kept in one patch cube (see PatchWindowWalk.h), the layout the
// learners and scorers read. The per-patch lists `patches` and `patchesall` are copies made
// only when asked for (WITH_PATCH_LISTS).
#include <opencv2/core.hpp>

#include <ostream>
#include <vector>

#include "video/PatchOptions.h"

class PatchBatchExtractor {
public:
    // Whether the constructor also fills `patches` and `patchesall`.
    enum patch_lists { CUBE_ONLY = 0, WITH_PATCH_LISTS = 1 };

    // vid: frames x rows x cols, single channel. cv::Range::all() boxes take everything.
    PatchBatchExtractor(const cv::Mat& vid, const PatchOptions& patopt, const cv::Range& box_z,
                        const cv::Range& box_y, const cv::Range& box_x,
                        patch_lists lists = WITH_PATCH_LISTS);
    ~PatchBatchExtractor();

    // Label mask from one label (0..255) per accepted patch, in order: see segmMaskFill.
    // Sets vidsize.z to 1 when there is a single temporal window (2-D result).
    cv::Mat segm_mask(std::vector<int> oldclasses);
    // A copy of accepted patch i (win.z x win.y x win.x), taken from the cube.
    cv::Mat patch(int i) const;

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
    cv::Mat Ycube;                      // patch cube of the accepted patches, parallel to loc;
                                        // empty when no patch was accepted
};

std::ostream& operator<<(std::ostream& output, const PatchBatchExtractor& pbe);
