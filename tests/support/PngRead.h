#pragma once
// The label images, read with libpng alone: a test program that links OpenCV's image codecs
// loads some 140 more shared libraries at every start.
#include <opencv2/core.hpp>

#include <string>

namespace dttest {

// The 8-bit one-channel PNG file at `path` as a CV_8UC1 image (as cv::imread with
// cv::IMREAD_UNCHANGED reads it); an empty image when the file is missing, unreadable or of
// another kind (colour, alpha, another bit depth), so that a test expecting a grey image fails.
cv::Mat readGreyPng(const std::string& path);

}  // namespace dttest
