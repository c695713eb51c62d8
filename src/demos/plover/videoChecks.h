#pragma once
// Checks of plover's videos against the parameters, made before any folder, file or
// learning and without reading any video's frames: every video is there as regular files
// whose data holds what the descriptor announces, its frames hold a patch window and its
// volume, with the context frames of its neighbours, one temporal window, the videos of
// the sequence share one frame size and type, and each holds the context frames its
// neighbours borrow. The videos are checked one at a time, so a huge `totalvids` ends at the
// first missing video without any list of paths being built. Sizes are compared in 64 bits.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "demos/plover/vidPathPattern.h"
#include "demos/plover/vidSeqSegmParams.h"
#include "platInd/platInd.h"
#include "utils/raise.h"
#include "utils/utils.h"
#include "video/VideoShape.h"

namespace plover {

// Raises, naming the file, unless both files of the video stored at `path` are there. A file
// that is there but cannot be reached (a name too long, a folder that may not be entered) is
// reported with the system's reason.
inline void requireVideoFiles(const std::string& path) {
    for (const std::string& file : {path + "/descriptor", path + "/data"})
        if (PlatInd::pathKind(file) == PlatInd::PathKind::missing) {
            if (errno != ENOENT)
                DT_RAISE("cannot find video " + path + " (" + file + ": " + std::strerror(errno) + ")");
            std::string message = "cannot find video " + path + " (no file " + file + ")";
            // Running from another folder is the usual cause: the default paths and the
            // examples start with "../../".
            if (path[0] != '/')
                message += "; relative paths start from the working folder, and the programs run from build/bin";
            DT_RAISE(message);
        }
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

// How a check of a video ends the run: before anything is made, a parameter error ("CFG: ",
// exit status 1); on a video being segmented, which was replaced after it was checked, an
// error naming it.
inline void failVideoCheck(const std::string& message, bool loaded, bool parameters = true) {
    if (loaded)
        DT_RAISE(message + " (the video changed after it was checked)");
    if (!parameters)
        DT_RAISE(message);
    exitWithError("CFG: " + message + "\n");
}

// A volume of fewer frames than one temporal window has no window to label: every image
// would be "no label".
inline void checkHoldsOneWindow(const VidSeqSegmParams& p, std::int64_t frames, const std::string& what,
                                bool loaded = false) {
    if (frames < p.winz)
        failVideoCheck("winz = " + std::to_string(p.winz) + " is more than the " + std::to_string(frames) + " " +
                           what + ", which cannot hold one window",
                       loaded);
}

inline void checkTrainingVideo(const VidSeqSegmParams& p) {
    const std::string path = formatVidPath(p.vidpath, p.trainvidnum);
    requireVideoFiles(path);
    const VideoShape v = readVideoShape(path);
    checkFramesHoldWindow(p, v, path);
    if (p.nfrm > v.frames)
        exitWithError("CFG: nfrm = " + std::to_string(p.nfrm) + " is more than the " + std::to_string(v.frames) +
                      " frames of the training video " + path + "\n");
    if (p.nfrm > 0)
        checkHoldsOneWindow(p, p.nfrm, "training frames (nfrm) of " + path);
    else
        checkHoldsOneWindow(p, v.frames, "frames of the training video " + path);
}

// The videos of a sequence as checked: what every video must share with the first, and the
// longest volume segmented (a video with the frames its neighbours lend it).
struct SequenceVideos {
    VideoShape first{};
    std::int64_t longestFrames = 0;
    std::string longest;
    // The frames of each video; one count when one video is named for every index.
    std::vector<std::int64_t> frames;
};

// Frames a video lends to each neighbour: consecutive windows overlap by winz - stepz2.
inline std::int64_t lentFrames(const VidSeqSegmParams& p) {
    return p.totalvids > 1 ? std::max(0, p.winz - p.stepz2) : 0;
}

// The checks of video i of the sequence, whose shape is `v`, against the first video's shape
// `first`. `loaded`: made on the video as loaded.
inline void checkSequenceVideo(const VidSeqSegmParams& p, int i, const std::string& path, const VideoShape& v,
                               const VideoShape& first, bool loaded) {
    if (i == 0 && !loaded)
        checkFramesHoldWindow(p, v, path);
    else if (!v.sameFrames(first))
        failVideoCheck("video " + path + " differs from the first video of the sequence in frame size or type",
                       loaded, false);
    const std::int64_t context = lentFrames(p);
    if (v.frames < context)
        failVideoCheck("winz = " + std::to_string(p.winz) + " and stepz2 = " + std::to_string(p.stepz2) +
                           " make each video lend " + std::to_string(context) + " frames to its neighbours, but " +
                           path + " has " + std::to_string(v.frames) + " frames",
                       loaded);
    // The volume segmented is the video with the frames its neighbours lend it.
    const std::int64_t borrowed = (i > 0 ? context : 0) + (i + 1 < p.totalvids ? context : 0);
    if (borrowed == 0)
        checkHoldsOneWindow(p, v.frames, "frames of " + path, loaded);
    else
        checkHoldsOneWindow(p, v.frames + borrowed,
                            "frames segmented for " + path + " (its " + std::to_string(v.frames) + " and " +
                                std::to_string(borrowed) + " lent by its neighbours)",
                            loaded);
}

// Videos 0 to totalvids - 1, one at a time. A pattern without a conversion names one video
// for every index: it is checked once, as the shortest volume it is segmented in.
inline SequenceVideos checkSequenceVideos(const VidSeqSegmParams& p) {
    const bool oneVideo = formatVidPath(p.vidpath, 0) == formatVidPath(p.vidpath, 1);
    const int videos = oneVideo ? std::min(p.totalvids, 1) : p.totalvids;
    SequenceVideos checked;
    for (int i = 0; i < videos; i++) {
        const std::string path = formatVidPath(p.vidpath, i);
        requireVideoFiles(path);
        const VideoShape v = readVideoShape(path);
        if (i == 0)
            checked.first = v;
        checkSequenceVideo(p, i, path, v, checked.first, false);
        checked.frames.push_back(v.frames);
        // One video named for every index is segmented with context on both sides, at most.
        const int neighbours = oneVideo ? std::min(p.totalvids - 1, 2) : (i > 0) + (i + 1 < p.totalvids);
        const std::int64_t frames = v.frames + neighbours * lentFrames(p);
        if (frames > checked.longestFrames) {
            checked.longestFrames = frames;
            checked.longest = path;
        }
    }
    return checked;
}

// The checks of checkSequenceVideos again, on video i as it is loaded for its segmentation:
// a video replaced after those checks stops the run, named. Its frames are those checked too:
// the memory of the run was planned for them.
inline void checkLoadedSequenceVideo(const VidSeqSegmParams& p, const SequenceVideos& checked, int i,
                                     const std::string& path, const cv::Mat& vid) {
    const VideoShape v = VideoShape::of(vid);
    checkSequenceVideo(p, i, path, v, checked.first, true);
    const std::int64_t before = checked.frames[checked.frames.size() == 1 ? 0 : static_cast<size_t>(i)];
    if (v.frames != before)
        failVideoCheck("video " + path + " has " + std::to_string(v.frames) + " frames, where the checks before the "
                           "run found " + std::to_string(before),
                       true, false);
}

}  // namespace plover
