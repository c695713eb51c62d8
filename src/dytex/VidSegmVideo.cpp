// Segmentation of one video volume.
#include <iostream>

#include "dytex/VidSegm.h"
#include "utils/utils.h"
#include "video/MatVid.h"
#include "video/PatchWindowWalk.h"
#include "video/segmMask.h"
#include "video/vidutils.h"

cv::Mat VidSegm::segmentVideo(cv::Mat vid, int stepxy, int stepz, int filtxy, int filtz, cv::Mat& osmask) {
    timerOn();
    labelVolume(vid, stepxy, stepz, filtxy, filtz, osmask);
    cv::Mat overlay;
    colorMask(vid, osmask, overlay, 1);
    std::cout << "segmentation time for cur video is: " << timerOff() << std::endl;
    return overlay;
}

void VidSegm::labelVideo(const cv::Mat& vid, int stepxy, int stepz, int filtxy, int filtz, cv::Mat& osmask) {
    timerOn();
    labelVolume(vid, stepxy, stepz, filtxy, filtz, osmask);
    std::cout << "segmentation time for cur video is: " << timerOff() << std::endl;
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

    PatchWindowWalk walk(vid, popt);
    const PatchGrid& grid = walk.grid();
    coff = grid.coff;
    allx = grid.allx;
    ally = grid.ally;
    allz = grid.allz;
    const size_t locations = grid.locations();
    locall.reserve(allz.size() * locations);
    locall_mask.reserve(allz.size() * locations);
    allclasses.reserve(allz.size() * locations);

    // One window of accepted patches at a time, in storage that every window reuses.
    cv::Mat storage;
    while (walk.next()) {
        const PatchExtractor& pe = walk.extractor();
        for (size_t i = 0; i < locations; i++) {
            locall.push_back(cv::Point3i(pe.locyx[i].x, pe.locyx[i].y, pe.locz));
            locall_mask.push_back(pe.locyx_mask[i]);
        }
        const int kept = walk.accepted();
        std::cout << "Found Patches " << kept << "/" << locations << std::endl;
        if (kept == 0)
            continue;
        cv::Mat cube = patchCubeIn(storage, tau, m, kept);
        walk.writeAccepted(cube, 0);
        dtm.getClasses(cube, allclasses);
    }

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
