#pragma once
// plover's output folders: `savepath`, and the run folder `savepath` + `savename` in it,
// which one run at a time holds through a lock.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "demos/plover/runLock.h"
#include "demos/plover/runTemporaries.h"
#include "demos/plover/vidSeqSegmParams.h"
#include "platInd/platInd.h"
#include "utils/atomicFile.h"
#include "utils/folderLink.h"
#include "utils/raise.h"

namespace plover {

// Makes both folders (either may exist already), takes the run folder's lock into `lock`
// unless held already, and writes and removes a file in it, so that a folder that cannot be
// made or written, that is a symbolic link not to be followed (folderLink.h), or that another
// run holds, is reported before learning rather than when the model is stored. Under the
// lock, removes what killed runs left half written: every temporary of a run is made while
// its run holds the folder, so none of a live run's is there to remove, whatever processes
// this one can see.
// Returns the run folder with a trailing "/".
inline std::string makeRunFolder(const VidSeqSegmParams& p, RunLock& lock) {
    const std::string folder = p.savepath + p.savename;
    for (const std::string& dir : {p.savepath, folder}) refuseForeignFolderLink(dir);
    // Either may exist already; otherwise the first that cannot be made is the cause of what
    // fails after it (a lock or write in a folder that is not there says only "no such file").
    std::string cause;
    for (const std::string& dir : {p.savepath, folder})
        if (!dir.empty() && PlatInd::makedir(dir) != 0 && errno != EEXIST && cause.empty())
            cause = "cannot make " + dir + ": " + std::strerror(errno);
    if (!cause.empty())
        DT_RAISE("cannot make or write the output folder " + folder + " (" + cause + ")");
    if (!lock.held())
        lock.acquire(folder);
    // The probe is named for this process: whatever has its name was left by an ended one.
    const std::string probe = ".plover-write-test." + std::to_string(PlatInd::processId());
    unlinkat(lock.folder().fd(), probe.c_str(), 0);
    try {
        writeFileAtomically(lock.folder(), probe, "");
    } catch (const cv::Exception& e) {
        DT_RAISE("cannot make or write the output folder " + folder + " (" + e.err + ")");
    }
    unlinkat(lock.folder().fd(), probe.c_str(), 0);
    removeTemporariesOfEarlierRuns(lock.folder().fd());
    return folder + "/";
}

}  // namespace plover
