#pragma once
// MATLAB-script pieces shared by the patch extractors' dumps. Positions and grid starts
// are written 0-based followed by "+1", so the script holds 1-based indices.
#include <opencv2/core.hpp>

#include <ostream>
#include <vector>

#include "video/PatchOptions.h"

namespace video_detail {

// "clear <s>;" then <s>.winsize, <s>.step and <s>.coff as [x, y, z], and <s>.xrange and
// <s>.yrange from the grid starts.
void writeMatlabGrid(std::ostream& output, const char* s, const PatchOptions& patopt,
                     const cv::Point3i& coff, const std::vector<int>& allx,
                     const std::vector<int>& ally);
// <s>.<field> = starts as a column of 32-bit integers, transposed, plus 1.
void writeMatlabRange(std::ostream& output, const char* s, const char* field,
                      const std::vector<int>& starts);
// Appends one patch and its corner (x column, y row, z frame) to <s>.ipatch and <s>.loc.
void writeMatlabPatch(std::ostream& output, const char* s, const cv::Mat& patch,
                      const cv::Point3i& corner);

}  // namespace video_detail
