#pragma once
// Nearest-centre label fill: turns one label per accepted patch back into a per-pixel
// label mask of the video the patches came from.
#include <opencv2/core.hpp>

#include <vector>

// locall: corner (x column, y row, z first frame) of every patch in extraction order;
// locall_mask: its accept flag; classes: one label (0..255) per accepted patch, in order;
// coff: corner-to-centre offset; allx, ally, allz: the grid's column and row starts and
// the first frames of the temporal windows; vidsize: columns, rows and frames of the video;
// winxy: the (square) window width; stepz: the frames one temporal window stands for.
//
// Every pixel takes the label of the nearest accepted patch centre (in x and y) among the
// patches whose footprint (own rows and columns, stepz frames around the centre frame)
// holds it; ties go to the earlier patch; rejected patches claim nothing. Border columns,
// rows and frames that no footprint reaches copy the outermost ones reached. Writes
// "segm_mask: nn fill s/N" per ring. With a single temporal window, vidsize.z is set to 1
// and the result is a 2-D rows x cols CV_8U matrix; otherwise frames x rows x cols. With no
// temporal window (allz empty) the result is all 0.
cv::Mat segmMaskFill(const std::vector<cv::Point3i>& locall, const std::vector<bool>& locall_mask,
                     const std::vector<int>& classes, cv::Point3i coff,
                     const std::vector<int>& allx, const std::vector<int>& ally,
                     const std::vector<int>& allz, cv::Point3i& vidsize, int winxy, int stepz);
