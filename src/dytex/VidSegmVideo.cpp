// Segmentation of one video volume.
#include <iostream>

#include "dytex/VidSegm.h"
#include "utils/utils.h"
#include "video/MatVid.h"
#include "video/PatchExtractor.h"
#include "video/segmMask.h"
#include "video/vidutils.h"

cv::Mat VidSegm::segmentVideo(cv::Mat vid, int stepxy, int stepz, int filtxy, int filtz, cv::Mat& osmask) {
    timerOn();
    CV_Assert(vid.dims == 3);
    const int frames = vid.size[0];

    allclasses.clear();
    allx.clear();
    ally.clear();
    allz.clear();
    locall.clear();
    locall_mask.clear();
    vidsize = cv::Point3i(vid.size[2], vid.size[1], frames);

    // The segmentation step replaces the learning step for good; rebuilding the options
    // runs their value checks on it (a step of 0 would never advance).
    popt = PatchOptions(popt.win.x, popt.win.z, stepxy, stepz, popt.normopt, popt.minvar, popt.minvarf);
    const int winz = popt.win.z;

    dtm.setupKFB(winz);

    PatchExtractor pe(popt, vid.size[1], vid.size[2]);
    coff = pe.coff;
    allx = pe.allx;
    ally = pe.ally;
    for (int z = 0; z <= frames - winz; z += stepz)
        allz.push_back(z);

    // The first chunk fills a whole window; each later one moves it by one step. A
    // remainder shorter than a step is not streamed.
    for (int p = 0; p < frames;) {
        const int len = p == 0 ? winz : stepz;
        if (p + len > frames)
            break;
        if (!pe.addFrames(MatVid::subvid(vid, cv::Range(p, p + len), cv::Range::all(), cv::Range::all())))
            CV_Error(cv::Error::StsBackTrace, "something wrong!");

        const std::vector<cv::Mat>& patches = pe.getPatches();
        std::vector<cv::Mat> kept;
        for (size_t i = 0; i < patches.size(); i++) {
            // The extractor's patches are views into a buffer the next chunk overwrites.
            if (pe.locyx_mask[i])
                kept.push_back(patches[i].clone());
            locall.push_back(cv::Point3i(pe.locyx[i].x, pe.locyx[i].y, pe.locz));
            locall_mask.push_back(pe.locyx_mask[i]);
        }
        std::cout << "Found Patches " << kept.size() << "/" << patches.size() << std::endl;
        if (!kept.empty())
            dtm.getClasses(kept, allclasses);
        p += len;
    }

    osmask = segm_mask();
    osmask = maxvotefilt(osmask, filtxy, filtxy, filtz, K);

    cv::Mat overlay;
    colorMask(vid, osmask, overlay, 1);

    std::cout << "segmentation time for cur video is: " << timerOff() << std::endl;
    return overlay;
}

cv::Mat VidSegm::segm_mask() {
    return segmMaskFill(locall, locall_mask, allclasses, coff, allx, ally, allz, vidsize, popt.win.x, popt.step.z);
}
