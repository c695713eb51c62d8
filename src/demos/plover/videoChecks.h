#pragma once
// Checks of plover's videos against the parameters, made before any folder, file or
// learning and from the descriptors alone: every video is there, its frames hold a patch
// window, the videos of the sequence share one frame size and type, and each holds the
// context frames its neighbours borrow. The videos are checked one at a time, so a huge
// `totalvids` ends at the first missing video without any list of paths being built.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <opencv2/core.hpp>

#include "demos/plover/vidPathPattern.h"
#include "demos/plover/vidSeqSegmParams.h"
#include "platInd/platInd.h"
#include "utils/raise.h"
#include "utils/utils.h"
#include "video/MatVid.h"

namespace plover {

// What the descriptor of a stored video says about the volume loaddat would give.
struct VideoShape {
    int frames, rows, cols, channels;
    bool bytes;  // 8-bit elements; 64-bit floats otherwise

    bool sameFrames(const VideoShape& o) const {
        return rows == o.rows && cols == o.cols && channels == o.channels && bytes == o.bytes;
    }
};

// Reads the descriptor of the video stored at `path`, not its data.
inline VideoShape readVideoShape(const std::string& path) {
    const std::string descriptor = path + "/descriptor";
    for (const std::string& file : {descriptor, path + "/data"})
        if (!PlatInd::fexist(file)) {
            std::string message = "cannot find video " + path + " (no file " + file + ")";
            // Running from another folder is the usual cause: the default paths and the
            // examples start with "../../".
            if (path[0] != '/')
                message += "; relative paths start from the working folder, and the programs run from build/bin";
            DT_RAISE(message);
        }
    const DatDescriptor d = MatVid::loaddatinfo(path, 0);
    const auto isCount = [](double v) {
        return std::isfinite(v) && v >= 1 && v <= std::numeric_limits<int>::max() && v == std::floor(v);
    };
    if (d.dimensions.size() < 2 || !isCount(d.data_sets) || !isCount(d.dimensions[0]) ||
        !isCount(d.dimensions[1]) || !isCount(d.channels))
        DT_RAISE("bad descriptor " + descriptor + ": sizes are not positive whole numbers");
    return VideoShape{static_cast<int>(d.data_sets), static_cast<int>(d.dimensions[0]),
                      static_cast<int>(d.dimensions[1]), static_cast<int>(d.channels), d.data_type == "unsigned_1"};
}

// The patch extraction needs single-channel frames at least one window wide and high.
inline void checkFramesHoldWindow(const VidSeqSegmParams& p, const VideoShape& v, const std::string& path) {
    if (v.channels != 1)
        DT_RAISE("video " + path + " has " + std::to_string(v.channels) +
                 " channels; plover segments single-channel videos");
    if (p.winxy > v.rows || p.winxy > v.cols)
        exitWithError("CFG: winxy = " + std::to_string(p.winxy) + " is larger than the " + std::to_string(v.rows) +
                      " x " + std::to_string(v.cols) + " frames of " + path + "\n");
}

inline void checkTrainingVideo(const VidSeqSegmParams& p) {
    const std::string path = formatVidPath(p.vidpath, p.trainvidnum);
    const VideoShape v = readVideoShape(path);
    checkFramesHoldWindow(p, v, path);
    if (p.nfrm > v.frames)
        exitWithError("CFG: nfrm = " + std::to_string(p.nfrm) + " is more than the " + std::to_string(v.frames) +
                      " frames of the training video " + path + "\n");
}

// Videos 0 to totalvids - 1, one at a time.
inline void checkSequenceVideos(const VidSeqSegmParams& p) {
    // Frames a video lends to each neighbour: consecutive windows overlap by winz - stepz2.
    const int context = p.totalvids > 1 ? std::max(0, p.winz - p.stepz2) : 0;
    // A pattern without a conversion names one video for every index: it is read once.
    const bool oneVideo = formatVidPath(p.vidpath, 0) == formatVidPath(p.vidpath, 1);
    const int videos = oneVideo ? 1 : p.totalvids;
    VideoShape first{};
    for (int i = 0; i < videos; i++) {
        const std::string path = formatVidPath(p.vidpath, i);
        const VideoShape v = readVideoShape(path);
        if (i == 0) {
            checkFramesHoldWindow(p, v, path);
            first = v;
        } else if (!v.sameFrames(first)) {
            DT_RAISE("video " + path + " differs from the first video of the sequence in frame size or type");
        }
        if (v.frames < context)
            exitWithError("CFG: winz = " + std::to_string(p.winz) + " and stepz2 = " + std::to_string(p.stepz2) +
                          " make each video lend " + std::to_string(context) + " frames to its neighbours, but " +
                          path + " has " + std::to_string(v.frames) + " frames\n");
    }
}

}  // namespace plover
