#pragma once
// plover's output folders: `savepath`, and the run folder `savepath` + `savename` in it,
// which one run at a time holds through a lock.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include "demos/plover/runLock.h"
#include "demos/plover/runTemporaries.h"
#include "demos/plover/vidSeqSegmParams.h"
#include "platInd/platInd.h"
#include "utils/atomicFile.h"
#include "utils/raise.h"

namespace plover {

// Makes both folders (either may exist already), writes and removes a file in the run
// folder and takes its lock into `lock` unless held already, so that a folder that cannot
// be made or written, or that another run holds, is reported before learning rather than
// when the model is stored. Under the lock, removes what killed runs left half written.
// Returns the run folder with a trailing "/".
inline std::string makeRunFolder(const VidSeqSegmParams& p, RunLock& lock) {
    const std::string folder = p.savepath + p.savename;
    // Either may exist already; otherwise the first that cannot be made is the cause of what
    // fails after it (a write into a folder that is not there says only "no such file").
    std::string cause;
    for (const std::string& dir : {p.savepath, folder})
        if (!dir.empty() && PlatInd::makedir(dir) != 0 && errno != EEXIST && cause.empty())
            cause = "cannot make " + dir + ": " + std::strerror(errno);
    // Named for this process: runs that meet here before the lock decides between them
    // write and remove a file each.
    const std::string probe = folder + "/.plover-write-test." + std::to_string(PlatInd::processId());
    try {
        writeFileAtomically(probe, "");
    } catch (const cv::Exception& e) {
        DT_RAISE("cannot make or write the output folder " + folder + " (" + (cause.empty() ? e.err : cause) + ")");
    }
    std::remove(probe.c_str());
    if (!lock.held())
        lock.acquire(folder);
    removeTemporariesOfEarlierRuns(folder);
    return folder + "/";
}

}  // namespace plover
