#pragma once
// The shape of a video volume: its frames, their rows and columns, their channels and the
// kind of their elements. One name for what a stored video's descriptor announces and what a
// loaded volume is, so that the checks before a load and after it compare the same things.
#include <string>

#include <opencv2/core.hpp>

struct VideoShape {
    int frames = 0, rows = 0, cols = 0, channels = 0;
    bool bytes = false;  // 8-bit elements; 64-bit floats otherwise

    // The shape of a loaded frames x rows x columns volume of 8-bit or 64-bit float elements.
    static VideoShape of(const cv::Mat& vid);
    // Whether both have frames of one size, channels and element kind (their lengths may
    // differ).
    bool sameFrames(const VideoShape& o) const {
        return rows == o.rows && cols == o.cols && channels == o.channels && bytes == o.bytes;
    }
    // The OpenCV type of a volume of this shape.
    int cvType() const { return CV_MAKETYPE(bytes ? CV_8U : CV_64F, channels); }
};

// What the descriptor of the video stored at `path` announces about the volume loaddat would
// give, with the data file's size checked against it (MatVid::checkdat) and nothing read.
VideoShape readVideoShape(const std::string& path);
