#pragma once
// The lock that makes a run folder one run's alone: two runs writing the same folder would
// leave label images and a model from both. A second run stops at once, naming the folder.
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
            PlatInd::unlockFile(handle_);
    }

    // Locks the file ".plover.lock" in `folder` until this object goes (or the process
    // ends, however it ends); the file itself stays, empty.
    void acquire(const std::string& folder) {
        const std::string path = folder + "/.plover.lock";
        const int handle = PlatInd::lockFile(path);
        if (handle == -1)
            DT_RAISE("the output folder " + folder + " is in use by another plover run (it holds " + path +
                     "); wait for that run to end or choose another savepath or savename");
        if (handle < 0)
            DT_RAISE("cannot make or write the output folder " + folder + " (cannot lock " + path + ": " +
                     std::strerror(errno) + ")");
        handle_ = handle;
    }

    bool held() const { return handle_ >= 0; }

private:
    int handle_ = -1;
};

}  // namespace plover
