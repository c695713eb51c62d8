#pragma once
// The temporary files of plover runs that were killed: the label images and the model are
// written under names with the writing process's id ("vid0_segm_034.png.<id>.tmp",
// "train.dtm.<id>.tmp"), as is the probe of the run folder (".plover-write-test.<id>" and
// its ".tmp"). A run that holds the run folder removes those of ended runs, so that after
// a run the folder holds what a run that was never interrupted leaves.
#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platInd/platInd.h"
#include "utils/staleTemporaries.h"

namespace plover {

inline bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A video's index as the image folders and names spell it: decimal, no leading zero.
inline bool isVideoIndex(const std::string& s) { return allDigits(s) && (s == "0" || s[0] != '0'); }

// A frame number as "%03d" writes it: three digits, or more without a leading zero.
inline bool isFrameNumber(const std::string& s) {
    return allDigits(s) && (s.size() == 3 || (s.size() > 3 && s[0] != '0'));
}

// The process that wrote `name` when it is the temporary of a label image in the folder of
// video `video`; -1 otherwise.
inline long imageTemporaryWriter(const std::string& name, const std::string& video) {
    const std::string head = "vid" + video + "_segm_";
    if (name.compare(0, head.size(), head) != 0) return -1;
    const size_t dot = name.find('.', head.size());
    if (dot == std::string::npos || !isFrameNumber(name.substr(head.size(), dot - head.size()))) return -1;
    return processIdBetween(name.substr(dot), ".png.", ".tmp");
}

// The process that wrote `name` when it is the temporary of the model or the folder's
// probe; -1 otherwise.
inline long runFolderTemporaryWriter(const std::string& name) {
    const long probe = processIdBetween(name, ".plover-write-test.", "");
    if (probe >= 0) return probe;
    const long probeTemporary = processIdBetween(name, ".plover-write-test.", ".tmp");
    if (probeTemporary >= 0) return probeTemporary;
    return processIdBetween(name, "train.dtm.", ".tmp");
}

// Removes the temporaries of ended processes from the image folder `name` ("<i>_segm") of
// the run folder open as `folder`, when it is a folder of video i.
inline void removeImageTemporaries(int folder, const std::string& name) {
    const std::string tail = "_segm";
    if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return;
    const std::string video = name.substr(0, name.size() - tail.size());
    if (!isVideoIndex(video)) return;
    const int images = PlatInd::openFolderIn(folder, name);
    if (images < 0) return;  // not a folder, or a link
    removeTemporariesOfEndedProcesses(images, [&video](const std::string& file) {
        return imageTemporaryWriter(file, video);
    }, TemporaryWriters::lockHolder);
    close(images);
}

// Removes the temporaries of ended runs from the run folder open as `folder` (its locked
// descriptor) and from its image folders ("<i>_segm"). Call it only while holding the
// folder's lock. A run folder that may be written but not listed (0333) has its image
// folders found by their names, 0_segm, 1_segm, ... up to the first missing one: runs write
// them in that order. Its own temporaries are left: their names hold the id of a process
// that has ended, which cannot be found without listing.
inline void removeTemporariesOfEarlierRuns(int folder) {
    removeTemporariesOfEndedProcesses(folder, runFolderTemporaryWriter, TemporaryWriters::lockHolder);
    std::vector<std::string> names;
    if (PlatInd::namesIn(folder, names) == 0) {
        for (const std::string& name : names) removeImageTemporaries(folder, name);
        return;
    }
    for (int i = 0;; i++) {
        const std::string name = std::to_string(i) + "_segm";
        struct stat st;
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        removeImageTemporaries(folder, name);
    }
}

}  // namespace plover
