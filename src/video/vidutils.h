#pragma once
// Label masks made visible: tinting of grey images or volumes by label, label outlines,
// and the two-dimensional image montage.
#include <opencv2/core.hpp>

#include <vector>

// Multipliers of red, green and blue for each of the 12 colour indices.
extern const double g_rgbtable[12][3];
// Per colour index and palette column (red, green, blue): 1 x 256 CV_8U lookup table with
// entry k = floor(k * multiplier). Filled by the first colorMask call.
extern cv::Mat g_mask_lut[12][3];

// Fills g_mask_lut unless its first table is filled already; the call that fills it prints
// "\n** building RGB tables **\n" (to progress(), parallelUnits.h).
void fillColorTables();

// oimg = img (8-bit grey, 2-D or a volume) tinted by the labels of mask (CV_8UC1, 2-D or
// the volume's size; a 2-D mask applies to every frame), with white outlines of width
// `border` when border > 0. oimg is 8-bit BGR with the dimensions of img.
void colorMask(const cv::Mat& img, const cv::Mat& mask, cv::Mat& oimg, int border);

// 255 on the rings just outside the regions of the labels flagged in mask_flag[256]
// (2 x 2 element for border 1, else an ellipse of 2*border+1), 0 elsewhere.
cv::Mat mask2Border(const cv::Mat& mask, int border, unsigned char* mask_flag);

// Tiles 2-D images into a grid of sizex columns of cells of the largest image size;
// empty images leave their cell at `fill`.
cv::Mat imgmontage(const std::vector<cv::Mat>& imgs, int sizex, int spacing,
                   const cv::Scalar& fill, int border);
