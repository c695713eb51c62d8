#pragma once
// Brute-force majority vote over label volumes, the reference for the tiled vote.
#include <opencv2/core.hpp>

namespace dttest {

// For each voxel of the 2-D or 3-D 8-bit labels I, counts the labels 0..numclass in the box
// from v - (s - 1 - s/2) to v + s/2 on each axis (sx rows, sy columns, sz frames; an extent
// below 1 counts as 1), cut at the borders; the most frequent label wins, ties to the lower
// label. A volume of one frame gives a 2-D result.
cv::Mat oracleVote(const cv::Mat& I, int sx, int sy, int sz, int numclass);

}  // namespace dttest
