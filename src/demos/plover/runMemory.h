#pragma once
// The memory of plover's segmentation, checked before anything is learned or made: each video
// segmented at once holds its volume with context, its labels and its patch positions, and the
// run holds a few things once. As many videos as threads are segmented at once where that fits
// in the memory this process may use (PlatInd::usableMemory), fewer where it does not; a run in
// which not even one fits stops, naming the longest video. The results are the same for any
// number of videos at once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "demos/plover/vidSeqSegmParams.h"
#include "demos/plover/videoChecks.h"
#include "dytex/VidSegm.h"
#include "platInd/platInd.h"
#include "utils/raise.h"

namespace plover {

// Videos that `segmenter` may segment at once for the checked sequence `videos` within `limit`
// bytes, at most `threads`.
inline int videosAtOnce(const VidSegm& segmenter, const VidSeqSegmParams& p, const SequenceVideos& videos,
                        int threads, double limit) {
    const VideoShape& v = videos.first;
    const SequenceMemory need = segmenter.sequenceMemory(videos.longestFrames, v.rows, v.cols, v.bytes ? 1 : 8,
                                                         p.stepxy2, p.stepz2);
    const double fit = std::floor((limit - need.shared) / need.perVideo);
    if (!(fit >= 1))
        DT_RAISE(cv::format("video %s does not fit in memory for its segmentation: with its %lld frames with context "
                            "it needs %.0f bytes, more than the %.0f bytes this process may use",
                            videos.longest.c_str(), static_cast<long long>(videos.longestFrames),
                            need.shared + need.perVideo, limit));
    return static_cast<int>(std::min<double>(threads, fit));
}

}  // namespace plover
