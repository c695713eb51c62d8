#pragma once
// The raw "data" file of a volume directory read into a new volume, blocks of frames in
// parallel.
#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>
#include <string>

class DatDescriptor;

namespace video_detail {

// Bytes of one stored element: 8-bit for "unsigned_1", 64-bit floating point otherwise.
size_t datElementBytes(const DatDescriptor& d);

// The frames that `d` announces, read from filename + "/data": frames x rows x columns with the
// stored channels, 8-bit when the data type is "unsigned_1" and keep8 is set, 64-bit reals
// otherwise. `d` must have passed MatVid::checkdat. Raises "Unable to read data file <path>"
// when the file ends before a frame does, and names the frame when floating-point data holds a
// NaN or an infinity; when several frames fail, the error is the lowest-numbered one's, as a
// frame-by-frame read would report it. The file is opened once and every frame is read from
// that open file, so the volume is one file's contents even when the file is replaced or
// removed meanwhile; `opened`, when given, is called right after the opening (a test's way to
// replace the file then).
cv::Mat readDatFrames(const std::string& filename, const DatDescriptor& d, bool keep8,
                      const std::function<void()>& opened = nullptr);

}  // namespace video_detail
