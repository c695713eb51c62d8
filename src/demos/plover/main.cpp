// plover: learns a mixture of dynamic textures from the patches of one training video
// (unless a stored model exists) and segments a numbered sequence of videos with it,
// writing one label image per frame.
//
//   plover [parameter file]
//
// Exit status 0 after a complete run; 1 on a parameter file error; 2 when the library
// reports an error (printed on standard error).
#include <iostream>
#include <string>
#include <vector>

#include "bufferer/Bufferer.h"
#include "demos/plover/vidPathPattern.h"
#include "demos/plover/vidSeqSegmParams.h"
#include "dytex/DytexMix.h"
#include "dytex/VidSegm.h"
#include "platInd/hugePages.h"
#include "platInd/platInd.h"

namespace {

VidSegm makeSegmenter(const VidSeqSegmParams& p) {
    return VidSegm(p.winxy, p.winz, p.stepxy, p.stepz, p.ntype, p.bkvar, p.K, p.n, p.reg, p.nfrm, p.bkvarf);
}

// A stored model is reused only when it describes the patches and labels this run asks for;
// otherwise it would segment with a model of other patches or other labels.
void checkStoredModel(const DytexMix& dtm, const VidSeqSegmParams& p, const std::string& path) {
    const DytexOptions::Ymean_type ymean =
        p.ntype == PatchOptions::NORM_NONE ? DytexOptions::NONZERO_YMEAN : DytexOptions::ZERO_YMEAN;
    std::string why;
    if (static_cast<int>(dtm.dt.size()) != p.K)
        why = "it has " + std::to_string(dtm.dt.size()) + " components, K is " + std::to_string(p.K);
    else
        for (const Dytex& d : dtm.dt) {
            if (d.dtopt.m != p.winxy * p.winxy) {
                why = "its observation size is " + std::to_string(d.dtopt.m) + ", winxy^2 is " +
                      std::to_string(p.winxy * p.winxy);
                break;
            }
            if (d.dtopt.Yopt != ymean) {
                why = "its mean mode does not match ntype " + std::to_string(static_cast<int>(p.ntype));
                break;
            }
        }
    if (!why.empty())
        CV_Error(cv::Error::StsBackTrace,
                 "stored model " + path + " does not fit the parameters: " + why + "; remove it to learn anew");
}

int run(int argc, char** argv) {
    VidSeqSegmParams params;
    if (argc == 2)
        params.updateFromFile(argv[1]);

    const std::string trainVidPath = formatVidPath(params.vidpath, params.trainvidnum);
    const std::string trainDtmPath = params.savepath + params.savename + "/train.dtm";

    PlatInd::makedir(params.savepath);
    PlatInd::makedir(params.savepath + params.savename);

    if (!PlatInd::fexist(trainDtmPath)) {
        VidSegm tvs = makeSegmenter(params);
        tvs.learnDTM(trainVidPath, false);
        // The container writes to a temporary file and renames it at close, so an
        // interrupted run leaves no half-written model behind.
        Bufferer buf(trainDtmPath, std::ios::out | std::ios::binary);
        buf.write(tvs.dtm);
        buf.close();
    }

    std::vector<std::string> paths;
    for (int i = 0; i < params.totalvids; i++)
        paths.push_back(formatVidPath(params.vidpath, i));
    const std::string vidPath2 = params.savepath + params.savename + "/";

    DytexMix dtm;
    try {
        Bufferer buf(trainDtmPath, std::ios::in | std::ios::binary);
        buf.read(dtm);
        buf.close();
    } catch (const cv::Exception& e) {
        // Its presence alone decides that nothing is learned, so say how to get past it.
        CV_Error(cv::Error::StsBackTrace,
                 "stored model " + trainDtmPath + " cannot be read (" + e.err + "); remove it to learn anew");
    }
    checkStoredModel(dtm, params, trainDtmPath);
    // Each component describes one winxy x winxy patch.
    for (Dytex& d : dtm.dt) {
        d.vrows = params.winxy;
        d.vcols = params.winxy;
    }

    VidSegm vs = makeSegmenter(params);
    vs.dtm = dtm;
    vs.segmentVideoSequence(paths, params.stepxy2, params.stepz2, params.filtxy, params.filtz, vidPath2);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    useHugePagesForLargeMatrices();
    try {
        return run(argc, argv);
    } catch (const cv::Exception& e) {
        std::cerr << "plover: " << (e.func.empty() ? std::string() : e.func + ": ") << e.err << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "plover: " << e.what() << std::endl;
    }
    return 2;
}
