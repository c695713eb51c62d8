#pragma once
// The lock that makes a run folder one run's alone: two runs writing the same folder would
// leave label images and a model from both. A second run stops at once, naming the folder.
// The lock is on the folder itself, which cannot be removed while it holds anything; a lock
// file in it could be deleted during a run and let a second run in.
#include <cerrno>
#include <cstring>
#include <string>

#include "platInd/platInd.h"
#include "utils/raise.h"

namespace plover {

class RunLock {
public:
    RunLock() = default;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock() {
        if (handle_ >= 0)
            PlatInd::unlockFolder(handle_);
    }

    // Locks the existing folder `folder` until this object goes (or the process ends,
    // however it ends). Nothing is written for it.
    void acquire(const std::string& folder) {
        const int handle = PlatInd::lockFolder(folder);
        if (handle == -1)
            DT_RAISE("the output folder " + folder +
                     " is in use by another plover run; wait for that run to end or choose another savepath or "
                     "savename");
        if (handle < 0)
            DT_RAISE("cannot make or write the output folder " + folder + " (cannot lock it: " +
                     std::strerror(errno) + ")");
        handle_ = handle;
        folder_ = folder;
    }

    bool held() const { return handle_ >= 0; }

    // A new run folder stays empty while the model is learned, and an empty folder can be
    // removed and made anew by another run: the model is not stored into a folder this run
    // does not hold.
    void checkStillHeld() const {
        if (!PlatInd::lockedFolderIsAt(handle_, folder_))
            DT_RAISE("the output folder " + folder_ +
                     " was removed or replaced during the run; nothing was stored in it, run again");
    }

private:
    int handle_ = -1;
    std::string folder_;
};

}  // namespace plover
