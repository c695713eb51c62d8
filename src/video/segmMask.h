#pragma once
// Nearest-centre label fill: turns one label per accepted patch back into a per-pixel
// label mask of the video the patches came from.
#include <opencv2/core.hpp>

#include <vector>

#include "video/PatchGrid.h"

// grid: the patch grid of the video (its accept flags say which patches carry a label);
// classes: one label (0..255) per accepted patch, in extraction order. The window must be
// square (win.x = win.y); a temporal window stands for step.z frames.
//
// Every pixel takes the label of the nearest accepted patch centre (in x and y) among the
// patches whose footprint (own rows and columns, step.z frames around the centre frame)
// holds it; ties go to the earlier patch; rejected patches claim nothing. Border columns,
// rows and frames that no footprint reaches copy the outermost ones reached. Writes
// "segm_mask: nn fill s/N" per ring. With a single temporal window the result is a 2-D
// rows x cols CV_8U matrix standing for every frame; otherwise frames x rows x cols. With
// no temporal window (allz empty) the result is all 0.
cv::Mat segmMaskFill(const PatchGrid& grid, const std::vector<int>& classes);
// The same into `mask`, whose memory is reused when it already has the result's shape.
void segmMaskFill(const PatchGrid& grid, const std::vector<int>& classes, cv::Mat& mask);
