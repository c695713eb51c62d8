// Segmentation of one video volume.
#include <algorithm>
#include <iostream>

#include "dytex/VidSegm.h"
#include "utils/parallelUnits.h"
#include "utils/utils.h"
#include "video/MatVid.h"
#include "video/PatchWindowWalk.h"
#include "video/segmMask.h"
#include "video/vidutils.h"

namespace {

// Consecutive temporal windows labelled by one parallel unit, streamed through one extractor:
// its frame buffers are filled once per unit rather than once per window. A fixed number, so
// that the units are the same for any thread count.
constexpr int kWindowsPerUnit = 2;

// The patch cube storage of the calling thread's units, kept for the next unit.
cv::Mat& cubeStorageOfThread() {
    thread_local cv::Mat storage;
    return storage;
}

}  // namespace

cv::Mat VidSegm::segmentVideo(cv::Mat vid, int stepxy, int stepz, int filtxy, int filtz, cv::Mat& osmask) {
    timerOn();
    labelVolume(vid, stepxy, stepz, filtxy, filtz, osmask);
    cv::Mat overlay;
    colorMask(vid, osmask, overlay, 1);
    progress() << "segmentation time for cur video is: " << timerOff() << std::endl;
    return overlay;
}

void VidSegm::labelVideo(const cv::Mat& vid, int stepxy, int stepz, int filtxy, int filtz, cv::Mat& osmask,
                         bool colourTables) {
    timerOn();
    labelVolume(vid, stepxy, stepz, filtxy, filtz, osmask);
    if (colourTables) fillColorTables();
    progress() << "segmentation time for cur video is: " << timerOff() << std::endl;
}

void VidSegm::labelVolume(const cv::Mat& vid, int stepxy, int stepz, int filtxy, int filtz, cv::Mat& osmask) {
    CV_Assert(vid.dims == 3);

    allclasses.clear();
    locall.clear();
    locall_mask.clear();
    vidsize = cv::Point3i(vid.size[2], vid.size[1], vid.size[0]);

    // The segmentation step replaces the learning step for good; rebuilding the options
    // runs their value checks on it (a step of 0 would never advance).
    popt = PatchOptions(popt.win.x, popt.win.z, stepxy, stepz, popt.normopt, popt.minvar, popt.minvarf);
    const int tau = popt.win.z, m = popt.win.y * popt.win.x;

    dtm.setupKFB(tau);

    // The grid of the whole volume: window origins in x, y and time.
    PatchGrid grid = PatchWindowWalk(vid, popt).grid();
    coff = grid.coff;
    allx = grid.allx;
    ally = grid.ally;
    allz = grid.allz;
    const size_t locations = grid.locations();
    const int windows = static_cast<int>(allz.size());

    // The windows in parallel units of a few consecutive windows, each unit streaming its own
    // frames (a window is made of its win.z frames alone, wherever the stream starts) into
    // its own buffers and cube. Flags and labels are kept per unit and joined in window order.
    const int units = (windows + kWindowsPerUnit - 1) / kWindowsPerUnit;
    std::vector<std::vector<bool>> accepted(units);
    std::vector<std::vector<int>> labels(units);
    runUnitsInOrder(units, [&](int u) {
        const int w0 = u * kWindowsPerUnit, w1 = std::min(windows, w0 + kWindowsPerUnit);
        const int z0 = allz[w0], z1 = allz[w1 - 1] + tau;
        const cv::Mat frames = MatVid::subvid(vid, cv::Range(z0, z1), cv::Range::all(), cv::Range::all());
        // The thread's walk: scoring runs nested loops, but a thread waiting for them starts
        // no other unit of this loop.
        PatchWindowWalk& walk = PatchWindowWalk::ofThread(frames, popt, cv::Point3i(0, 0, z0));
        cv::Mat& storage = cubeStorageOfThread();
        while (walk.next()) {
            const int kept = walk.accepted();
            progress() << "Found Patches " << kept << "/" << locations << std::endl;
            if (kept == 0)
                continue;
            cv::Mat cube = patchCubeIn(storage, tau, m, kept);
            walk.writeAccepted(cube, 0);
            dtm.getClasses(cube, labels[u]);
        }
        accepted[u] = walk.grid().accepted;
    });

    grid.accepted.clear();
    grid.accepted.reserve(windows * locations);
    allclasses.reserve(windows * locations);
    for (int u = 0; u < units; u++) {
        grid.accepted.insert(grid.accepted.end(), accepted[u].begin(), accepted[u].end());
        allclasses.insert(allclasses.end(), labels[u].begin(), labels[u].end());
        std::vector<bool>().swap(accepted[u]);
        std::vector<int>().swap(labels[u]);
    }
    locall.reserve(grid.accepted.size());
    for (size_t i = 0; i < grid.accepted.size(); i++)
        locall.push_back(grid.corner(i));
    locall_mask = std::move(grid.accepted);

    // The vote overwrites the raw labels: one label volume is held, not two.
    osmask = segm_mask();
    voteInPlace(osmask, filtxy, filtxy, filtz, K);
}

cv::Mat VidSegm::segm_mask() {
    CV_Assert(locall_mask.size() == locall.size());
    const PatchGrid grid{popt.win, popt.step, coff, vidsize, allx, ally, allz, locall_mask};
    cv::Mat mask = segmMaskFill(grid, allclasses);
    if (allz.size() == 1)
        vidsize.z = 1;
    return mask;
}
