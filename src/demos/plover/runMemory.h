#pragma once
// The memory of plover's segmentation, checked before anything is learned or made, and planned
// again before segmenting, with what the process holds then: each video segmented at once
// holds its volume with context, its labels and its patch positions, and the run holds a few
// things once, beside what the process holds already. As many videos as threads are segmented
// at once where that fits in the memory this process may use (PlatInd::usableMemory), fewer
// where it does not; a run in which not even one fits stops, naming the longest video. The
// results are the same for any number of videos at once.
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

// The code that the segmentation and the image encoder run for the first time after the plan
// comes into memory as it runs: about 1.6 MB on Linux x86-64, counted as 2 MiB with the
// allocator's bookkeeping.
constexpr double kCodeYetToRun = 2.0 * 1024 * 1024;

// Videos that `segmenter` may segment at once for the checked sequence `videos` within `limit`
// bytes, of which the process holds `held` already (its code, libraries, the model and
// whatever it keeps from learning), at most `threads`.
inline int videosAtOnce(const VidSegm& segmenter, const VidSeqSegmParams& p, const SequenceVideos& videos,
                        int threads, double limit, double held) {
    const VideoShape& v = videos.first;
    SequenceMemory need = segmenter.sequenceMemory(videos.longestFrames, v.rows, v.cols, v.bytes ? 1 : 8, p.stepxy2,
                                                   p.stepz2, p.filtxy, p.filtz);
    need.shared += kCodeYetToRun;
    const double fit = std::floor((limit - held - need.shared) / need.perVideo);
    if (!(fit >= 1))
        DT_RAISE(cv::format("video %s does not fit in memory for its segmentation: with its %lld frames with context "
                            "it needs %.0f bytes (%.0f of them held by the process already), more than the %.0f "
                            "bytes this process may use",
                            videos.longest.c_str(), static_cast<long long>(videos.longestFrames),
                            held + need.shared + need.perVideo, held, limit));
    return static_cast<int>(std::min<double>(threads, fit));
}

// videosAtOnce within the memory this process may use, beside what it holds now.
inline int videosAtOnceNow(const VidSegm& segmenter, const VidSeqSegmParams& p, const SequenceVideos& videos,
                           int threads) {
    return videosAtOnce(segmenter, p, videos, threads, PlatInd::usableMemory(), PlatInd::residentMemory());
}

}  // namespace plover
