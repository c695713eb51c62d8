// Segmenter construction and model learning.
#include <ctime>
#include <iostream>
#include <string>

#include "utils/parallelUnits.h"
#include "dytex/DytexRegOptions.h"
#include "dytex/EMOptions.h"
#include "dytex/VidSegm.h"
#include "utils/raise.h"
#include "utils/utils.h"
#include "video/MatVid.h"
#include "video/PatchSequences.h"
#include "video/segmMask.h"
#include "video/vidutils.h"

VidSegm::VidSegm(int winxy, int winz, int stepxy, int stepz, PatchOptions::norm_type nt, double bkv, int K,
                 int n, double reg, int nf, int bkvf)
    // Patches that are not made zero-mean are modelled with a mean.
    : dtm(DytexOptions(n, winxy * winxy, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                       nt == PatchOptions::NORM_NONE ? DytexOptions::NONZERO_YMEAN : DytexOptions::ZERO_YMEAN)),
      popt(winxy, winz, stepxy, stepz, nt, bkv, bkvf),
      K(K),
      n(n),
      regV(reg),
      nfrm(nf),
      coff(0, 0, 0),
      vidsize(0, 0, 0) {
    // Labels live in 8-bit images where 0 means "no label".
    CV_Assert(K >= 1 && K <= 255);
}

void VidSegm::learnDTM(std::string vpath, bool dosegm) {
    cv::Mat vid = MatVid::loaddat(vpath, "t");
    if (nfrm != 0)
        vid = MatVid::subvid(vid, cv::Range(0, nfrm), cv::Range::all(), cv::Range::all());
    progress() << "Training video size: " << vid.size[0] << " " << vid.size[1] << " " << vid.size[2] << std::endl;

    // The patches are cut from the video block by block as learning reads them: no cube of
    // them all is made.
    const PatchSequences patches(vid, popt);
    progress() << "Found Patches: " << patches.count() << std::endl;
    // EM cannot start from nothing; say why rather than fail somewhere inside it.
    if (patches.count() == 0)
        DT_RAISE("no patches to learn from in " + vpath + " (" + std::to_string(vid.size[0]) +
                 " frames used, window depth " + std::to_string(popt.win.z) +
                 "; every patch rejected by the variance test or the video shorter than the window)");

    const DytexRegOptions regopt(CovMatrix::COV_REG_MIN, regV, CovMatrix::COV_REG_MIN, regV, CovMatrix::COV_REG_MIN,
                                 regV);
    const EMOptions emopt(K, regopt, 0.0001, EMOptions::COMPACT);

    // CPU time of the learning alone, whether it shares the process with other units or not,
    // in seconds to the microsecond.
    const long long start = cpuMicroseconds();
    try {
        dtm.learnWithSplitting(patches, emopt);
    } catch (const cv::Exception& e) {
        // A failure deep in EM names a component and a sequence of patches; which video and
        // which regularisation value led there is what a user can change.
        raiseAgain(e, cv::format("learning from the patches of %s with reg = %g: ", vpath.c_str(), regV) + e.err);
    }
    progress() << "Total Time Taken :" << (cpuMicroseconds() - start) / 1000000.0 << std::endl;

    if (dosegm) {
        const cv::Mat labels = maxvotefilt(segmMaskFill(patches.grid(), dtm.classes), 5, 5, 5, K);
        colorMask(vid, labels, initSegm, 1);
    }
}
