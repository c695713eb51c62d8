#pragma once
// 8-bit grey images encoded as PNG files in memory, with libpng alone: programs that write only
// such images need not load OpenCV's image codecs and the many libraries they bring.
#include <opencv2/core.hpp>

#include <vector>

// `grey` (8-bit, one channel, not empty; any row stride) as the bytes of a PNG file, written to
// `png` (its old contents replaced). The encoder settings are those cv::imencode(".png", ...)
// uses by default, so that the bytes are the same as that call's. Raises an error naming what
// failed when the image is of another type or libpng fails.
void encodeGreyPng(const cv::Mat& grey, std::vector<uchar>& png);
