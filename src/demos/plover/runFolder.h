#pragma once
// plover's output folders: `savepath`, and the run folder `savepath` + `savename` in it.
#include <cstdio>
#include <string>

#include <opencv2/core.hpp>

#include "demos/plover/vidSeqSegmParams.h"
#include "platInd/platInd.h"
#include "utils/atomicFile.h"
#include "utils/raise.h"

namespace plover {

// Makes both folders (either may exist already) and writes and removes a file in the run
// folder, so that a folder that cannot be made or written is reported before learning
// rather than when the model is stored. Returns the run folder with a trailing "/".
inline std::string makeRunFolder(const VidSeqSegmParams& p) {
    const std::string folder = p.savepath + p.savename;
    PlatInd::makedir(p.savepath);
    PlatInd::makedir(folder);
    const std::string probe = folder + "/.plover-write-test";
    try {
        writeFileAtomically(probe, "");
    } catch (const cv::Exception& e) {
        DT_RAISE("cannot make or write the output folder " + folder + " (" + e.err + ")");
    }
    std::remove(probe.c_str());
    return folder + "/";
}

}  // namespace plover
