#pragma once
// The experiments cut every video into patch windows; a video that cannot hold one window,
// or that has colour channels, would fail inside the patch code after hours of learning, and
// a test video whose data is missing or short when its turn comes. The descriptors and the
// sizes of the data files are checked (the data is not read) before anything is learned.
#include <cmath>
#include <limits>
#include <string>

#include "platInd/platInd.h"
#include "utils/raise.h"
#include "video/MatVid.h"

namespace demos {

// Whether the video folder at `path` has no descriptor, found without opening it: opening a
// named pipe would wait for a writer.
inline bool descriptorMissing(const std::string& path) {
    return PlatInd::pathKind(path + "/descriptor") == PlatInd::PathKind::missing;
}

// Raises, naming the video stored at `path`, unless its descriptor gives whole positive
// sizes, one channel, at least `winz` frames and frames of at least `winxy` x `winxy` pixels,
// and its data file is a regular file that holds what the descriptor announces and fits in
// memory (MatVid::checkdat).
inline void checkVideoHoldsWindow(const std::string& path, int winxy, int winz) {
    const std::string descriptor = path + "/descriptor";
    if (descriptorMissing(path)) DT_RAISE("video " + path + " has no descriptor " + descriptor);
    const DatDescriptor d = MatVid::loaddatinfo(path, 0);
    const auto isCount = [](double v) {
        return std::isfinite(v) && v >= 1 && v <= std::numeric_limits<int>::max() && v == std::floor(v);
    };
    if (d.dimensions.size() < 2 || !isCount(d.data_sets) || !isCount(d.dimensions[0]) ||
        !isCount(d.dimensions[1]) || !isCount(d.channels))
        DT_RAISE("bad descriptor " + descriptor + ": sizes are not positive whole numbers");
    if (d.channels != 1)
        DT_RAISE(cv::format("video %s has %.0f channels; its patches are cut from single-channel videos",
                            path.c_str(), d.channels));
    if (d.data_sets < winz || d.dimensions[0] < winxy || d.dimensions[1] < winxy)
        DT_RAISE(cv::format("video %s has %.0f frames of %.0f x %.0f pixels; a patch window needs %d frames of "
                            "%d x %d",
                            path.c_str(), d.data_sets, d.dimensions[0], d.dimensions[1], winz, winxy, winxy));
    MatVid::checkdat(path);
}

}  // namespace demos
