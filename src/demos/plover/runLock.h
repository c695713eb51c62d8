#pragma once
// The lock that makes a run folder one run's alone: two runs writing the same folder would
// leave label images and a model from both. A second run stops at once, naming the folder.
// The lock is on the folder itself, which cannot be removed while it holds anything; a lock
// file in it could be deleted during a run and let a second run in. A folder that cannot be
// opened for reading (one that can be written but not listed), or whose file system locks
// only files open for writing (a network file system), is locked through the file
// ".plover-lock" in it instead, which is made once and never removed. The run checks before
// each thing it stores that it still holds the folder, so that a deleted lock file, like a
// removed or replaced folder, stops it there.
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "platInd/platInd.h"
#include "utils/atomicFile.h"
#include "utils/raise.h"

namespace plover {

// The lock file of a folder that cannot be locked itself.
inline const char* lockFileName() { return ".plover-lock"; }

class RunLock {
public:
    RunLock() = default;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock() {
        if (file_ >= 0) PlatInd::unlockFolder(file_);
        if (folderFd_ >= 0) PlatInd::unlockFolder(folderFd_);
    }

    // Locks the existing folder `folder` until this object goes (or the process ends,
    // however it ends).
    void acquire(const std::string& folder) {
        const int handle = PlatInd::lockFolder(folder);
        if (handle == -1) raiseInUse(folder);
        if (handle >= 0) {
            folderFd_ = handle;
            // A user who cannot list the folder locks its lock file instead: it is locked
            // here too, made where the folder's mode lets some user write it without
            // listing it, and locked wherever it is there.
            const int file = PlatInd::lockFileIn(handle, lockFileName(), writableUnlisted(handle));
            if (file == -1) raiseInUse(folder);
            file_ = file >= 0 ? file : -1;
        } else {
            const std::string folderReason = std::strerror(errno);
            folderFd_ = PlatInd::openFolderForNames(folder);
            if (folderFd_ < 0)
                DT_RAISE("cannot make or write the output folder " + folder + " (cannot open it: " +
                         std::strerror(errno) + ")");
            file_ = PlatInd::lockFileIn(folderFd_, lockFileName(), true);
            if (file_ == -1) raiseInUse(folder);
            if (file_ < 0)
                DT_RAISE("cannot lock the output folder " + folder + ": the folder itself cannot be locked (" +
                         folderReason + "), nor can its lock file " + folder + "/" + lockFileName() +
                         " be made and locked (" + lockFileFailure() +
                         "); a run needs a folder it can open for reading, or one it can make that file in");
        }
        folder_ = folder;
    }

    bool held() const { return folderFd_ >= 0; }

    // The held folder, written through its descriptor: what is stored goes into the folder
    // that was locked, even when another now has its name.
    WriteFolder folder() const { return WriteFolder(folderFd_, folder_ + "/"); }

    // A new run folder stays empty while the model is learned, and an empty folder can be
    // removed and made anew by another run, as can a lock file be deleted: nothing is stored
    // into a folder this run does not hold any more. The message says what the run stored in
    // the folder it held, and where that folder is now.
    void checkStillHeld() const {
        if (!PlatInd::lockedFolderIsAt(folderFd_, folder_) ||
            (file_ >= 0 && !PlatInd::lockedFileIsAt(file_, folderFd_, lockFileName())))
            DT_RAISE("the output folder " + folder_ + " was removed or replaced during the run; " + storedSoFar() +
                     ", run again");
    }

    // The model has been stored in the held folder.
    void modelStored() { modelStored_ = true; }

    // checkStillHeld before the label images of the next video of the sequence (0, 1, ... in
    // turn), which are written after it: the images of every earlier video were.
    void checkBeforeImages() {
        checkStillHeld();
        videosWritten_++;
    }

private:
    // Whether the folder's mode lets the owner, the group or the others write and enter the
    // folder but not list it.
    static bool writableUnlisted(int folder) {
        struct stat st;
        if (fstat(folder, &st) != 0) return false;
        const mode_t classes[3][3] = {
            {S_IRUSR, S_IWUSR, S_IXUSR}, {S_IRGRP, S_IWGRP, S_IXGRP}, {S_IROTH, S_IWOTH, S_IXOTH}};
        for (const auto& c : classes)
            if (!(st.st_mode & c[0]) && (st.st_mode & c[1]) && (st.st_mode & c[2])) return true;
        return false;
    }

    // Why the lock file could not be made and locked, from errno as lockFileIn left it.
    static std::string lockFileFailure() {
        return errno == ENXIO ? "it is a named pipe, a socket or a device, not a regular file" : std::strerror(errno);
    }

    // What the run stored in the held folder, and where that folder is now.
    std::string storedSoFar() const {
        std::string what = modelStored_ ? "the model train.dtm" : "";
        if (videosWritten_ > 0) {
            const std::string last = std::to_string(videosWritten_ - 1);
            what += std::string(what.empty() ? "" : " and ") +
                    (videosWritten_ == 1 ? "the label images of video 0 (in 0_segm)"
                                         : "the label images of videos 0 to " + last + " (in 0_segm to " + last +
                                               "_segm)");
        }
        if (what.empty()) return "nothing was stored in it";
        const std::string now = PlatInd::heldFolderPath(folderFd_), removed = " (deleted)";
        std::string where = "now " + now;
        if (now.empty())
            where = "which has another name now";
        else if (now.size() > removed.size() && now.compare(now.size() - removed.size(), removed.size(), removed) == 0)
            where = "which has been removed";
        return what + (videosWritten_ > 0 ? " were" : " was") + " stored in the folder the run held, " + where;
    }

    [[noreturn]] static void raiseInUse(const std::string& folder) {
        DT_RAISE("the output folder " + folder +
                 " is in use by another plover run; wait for that run to end or choose another savepath or "
                 "savename");
    }

    int folderFd_ = -1;  // the folder: locked itself, or through file_
    int file_ = -1;      // its lock file, when locked
    std::string folder_;
    bool modelStored_ = false;  // by this run
    int videosWritten_ = 0;     // videos 0 to videosWritten_ - 1, whose images this run wrote
};

}  // namespace plover
