/*
 * Builds a VideoShape either from a loaded volume or from a stored video's descriptor, without
 * reading any frame data.
 */
#include "video/VideoShape.h"

#include "video/MatVid.h"

VideoShape VideoShape::of(const cv::Mat& vid) {
    CV_Assert(vid.dims == 3 && (vid.depth() == CV_8U || vid.depth() == CV_64F));
    return VideoShape{vid.size[0], vid.size[1], vid.size[2], vid.channels(), vid.depth() == CV_8U};
}

VideoShape readVideoShape(const std::string& path) {
    // checkdat refuses sizes that are not whole counts up to INT_MAX.
    const DatDescriptor d = MatVid::checkdat(path);
    // Elements count as bytes only for the "unsigned_1" type; any other type is taken as 64-bit
    // floats.
    return VideoShape{static_cast<int>(d.data_sets), static_cast<int>(d.dimensions[0]),
                      static_cast<int>(d.dimensions[1]), static_cast<int>(d.channels), d.data_type == "unsigned_1"};
}
