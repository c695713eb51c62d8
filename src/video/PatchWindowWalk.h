#pragma once
// The temporal windows of a video volume, streamed through one PatchExtractor, and the
// accepted patches of each window written into a patch cube.
//
// The first chunk is the first win.z frames, every later chunk the next step.z frames, so each
// chunk completes one window; frames after the last whole chunk are not streamed.
//
// A patch cube is the layout that learning and scoring read: a continuous win.z x m x N CV_64F
// volume (m = win.y * win.x) whose element (t, p, i) is pixel p of frame t of patch i, the
// pixels of a patch frame taken column by column (p = x * win.y + y).
#include <opencv2/core.hpp>

#include <functional>
#include <vector>

#include "video/PatchExtractor.h"
#include "video/PatchGrid.h"
#include "video/PatchOptions.h"

class PatchWindowWalk {
public:
    // vol: frames x rows x cols, single channel. origin is added to every grid coordinate
    // (the corner of vol in a larger volume it was cut from).
    PatchWindowWalk(const cv::Mat& vol, const PatchOptions& opt,
                    cv::Point3i origin = cv::Point3i(0, 0, 0));

    // Window, step and origins of every window the volume holds from the start; the accept
    // flags grow by one window with every next(). vidsize is the size of vol.
    const PatchGrid& grid() const { return grid_; }
    // Streams the chunk that completes the next window; false when no whole chunk remains,
    // and from then on (the walk no longer refers to the volume).
    bool next();
    // The extractor: patches, flags and locz of the current window.
    const PatchExtractor& extractor() const { return pe_; }
    // Accepted patches of the current window.
    int accepted() const { return accepted_; }
    // Writes the accepted patches of the current window, in grid order, into the slots
    // first, first + 1, ... of a patch cube.
    void writeAccepted(cv::Mat& cube, int first);

    // The calling thread's walk over vol, as the constructor makes it, kept from one call to
    // the next while the frame size and the options stay the same, so that parallel blocks of
    // windows reuse the frame buffers instead of making and clearing new ones. It stays valid
    // until the thread's next call: only for bodies that start no other such body meanwhile.
    static PatchWindowWalk& ofThread(const cv::Mat& vol, const PatchOptions& opt,
                                     cv::Point3i origin = cv::Point3i(0, 0, 0));

private:
    // Starts again on vol, of the frame size of the current volume.
    void restart(const cv::Mat& vol, cv::Point3i origin);
    // The grid of the current volume, its starts moved by origin.
    void layGrid(cv::Point3i origin);

    PatchOptions opt_;
    cv::Mat vol_;
    PatchExtractor pe_;
    PatchGrid grid_;
    int streamed_;                        // frames of vol_ streamed so far
    int accepted_;                        // accepted patches of the current window
    std::vector<const double*> sources_;  // first element of each accepted patch
};

// A win.z x m x N patch cube over the first elements of `storage`, which grows when it is too
// small and is otherwise reused: the cube of every window lives in the same memory.
cv::Mat patchCubeIn(cv::Mat& storage, int tau, int m, int N);

// Every temporal window of vol, streamed in parallel blocks of consecutive windows, each block
// through the calling thread's walk (ofThread) over the block's own frames (a window is made of
// its win.z frames alone): visit(w, walk) once window w is complete, walk's extractor then
// holding its patches and flags. origin is vol's corner in the volume the grid speaks of. The
// blocks are the same for any number of threads; visit must only write what window w owns.
void forEachWindow(const cv::Mat& vol, const PatchOptions& opt, cv::Point3i origin,
                   const std::function<void(int, PatchWindowWalk&)>& visit);
