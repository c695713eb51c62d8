// plover: learns a mixture of dynamic textures from the patches of one training video
// (unless a stored model exists) and segments a numbered sequence of videos with it,
// writing one label image per frame.
//
//   plover [parameter file]
//
// Exit status 0 after a complete run; 1 on a parameter error (a "CFG: " message on standard
// output); 2 on any other error (printed on standard error), a standard output that could
// not be written included.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bufferer/Bufferer.h"
#include "bufferer/StoredMixture.h"
#include "demos/common/programFailure.h"
#include "demos/common/standardOutput.h"
#include "demos/plover/paramChecks.h"
#include "demos/plover/runFolder.h"
#include "demos/plover/runLock.h"
#include "demos/plover/runMemory.h"
#include "demos/plover/vidPathPattern.h"
#include "demos/plover/vidSeqSegmParams.h"
#include "demos/plover/videoChecks.h"
#include "dytex/DytexMix.h"
#include "dytex/VidSegm.h"
#include "utils/hugePages.h"
#include "platInd/platInd.h"
#include "utils/parallelUnits.h"
#include "utils/atomicFile.h"
#include "utils/raise.h"

namespace {

VidSegm makeSegmenter(const VidSeqSegmParams& p) {
    return VidSegm(p.winxy, p.winz, p.stepxy, p.stepz, p.ntype, p.bkvar, p.K, p.n, p.reg, p.nfrm, p.bkvarf);
}

// The stored model train.dtm of the held run folder, opened once and read from that
// descriptor: a name looked at first and opened later may lead to a named pipe (whose open
// waits for a writer), a device or a link by then. Anything there but a regular file stops
// the run, named. nullptr where there is none to read: no run folder yet, no file, or one
// that cannot be opened for reading, which is learned anew (the reason is left in errno).
std::unique_ptr<Bufferer> openStoredModel(const plover::RunLock& lock, const std::string& path) {
    if (!lock.held()) {
        errno = ENOENT;
        return nullptr;
    }
    const WriteFolder folder = lock.folder();
    const int fd = PlatInd::openRegularFileIn(folder.fd(), folder.at("train.dtm"), false, false);
    if (fd >= 0) return std::make_unique<Bufferer>(fd, path);
    if (errno == ENXIO) DT_RAISE(path + " is a named pipe, a socket or a device, not a regular file");
    if (errno == EISDIR) DT_RAISE(path + " is a folder, not a regular file");
    if (errno == ELOOP) DT_RAISE(path + " is a symbolic link, not a regular file");
    return nullptr;
}

// The stored model, read from `in`. Its presence alone decides that nothing is learned, so
// a model that cannot be read, is not the model these parameters would learn, or cannot
// score patches, ends the run with the file named and the way past it.
DytexMix readStoredModel(Bufferer& in, const std::string& path, const VidSeqSegmParams& p) {
    DytexMix dtm = readStoredMixture(in, path, makeSegmenter(p).dtm.opt, p.K);
    setupStoredFilters(dtm, path, p.winz);
    return dtm;
}

int run(int argc, char** argv) {
    VidSeqSegmParams params;
    if (argc == 2)
        params.updateFromFile(argv[1]);

    // Held to the end of the run: no other run writes the folder meanwhile. A folder that
    // exists already is taken before anything in it is read.
    plover::RunLock lock;
    if (PlatInd::pathKind(params.savepath + params.savename) == PlatInd::PathKind::directory)
        lock.acquire(params.savepath + params.savename);

    const std::string trainDtmPath = params.savepath + params.savename + "/train.dtm";
    std::unique_ptr<Bufferer> stored = openStoredModel(lock, trainDtmPath);
    bool learn = !stored;
    const bool segment = params.totalvids > 0;

    // Everything that can fail is checked before any folder is made or anything is learned.
    plover::checkParams(params, learn, segment);
    if (learn)
        plover::checkTrainingVideo(params);
    plover::SequenceVideos videos;
    SequenceOptions sequence;
    const int threads = std::max(1, cv::getNumThreads());
    if (segment) {
        videos = plover::checkSequenceVideos(params);
        // A run in which not one video fits stops here; how many fit at once is known once the
        // model is there (learning leaves memory held).
        plover::videosAtOnceNow(makeSegmenter(params), params, videos, threads);
        // Each video is checked again as loaded: it may have been replaced since.
        sequence.checkLoaded = [&](int i, const std::string& path, const cv::Mat& vid) {
            plover::checkLoadedSequenceVideo(params, videos, i, path, vid);
        };
    }
    DytexMix dtm;
    if (!learn)
        dtm = readStoredModel(*stored, trainDtmPath, params);
    plover::makeRunFolder(params, lock);
    // A run that held the folder while this one was checked may have stored the model.
    if (learn) {
        stored = openStoredModel(lock, trainDtmPath);
        if (stored) {
            dtm = readStoredModel(*stored, trainDtmPath, params);
            learn = false;
        }
    }

    if (learn) {
        VidSegm tvs = makeSegmenter(params);
        tvs.learnDTM(formatVidPath(params.vidpath, params.trainvidnum), false);
        lock.checkStillHeld();
        // The container writes to a temporary file and renames it at close, so an
        // interrupted run leaves no half-written model behind. It goes into the folder
        // locked, through its descriptor.
        Bufferer buf(lock.folder(), "train.dtm", TemporaryName::perProcess);
        buf.write(tvs.dtm);
        buf.close();
        lock.modelStored();
        lock.checkStillHeld();
        // Segmentation uses the model as stored.
        stored = openStoredModel(lock, trainDtmPath);
        if (!stored) DT_RAISE("cannot open the stored model " + trainDtmPath + ": " + std::strerror(errno));
        dtm = readStoredModel(*stored, trainDtmPath, params);
    }
    // Each component describes one winxy x winxy patch.
    for (Dytex& d : dtm.dt) {
        d.vrows = params.winxy;
        d.vcols = params.winxy;
    }

    if (segment) {
        sequence.videosAtOnce = plover::videosAtOnceNow(makeSegmenter(params), params, videos, threads);
        if (sequence.videosAtOnce < threads)
            std::cerr << "plover: " << sequence.videosAtOnce << " of " << threads
                      << " threads segment videos side by side, so that the run fits in memory\n";
    }

    // The paths are formed as each video is reached: a pattern without a conversion names one
    // video for every index, and however many are asked for, nothing is held per video.
    VidSegm vs = makeSegmenter(params);
    vs.dtm = dtm;
    const std::string pattern = params.vidpath;
    vs.segmentVideoSequence(
        params.totalvids, [&pattern](int i) { return formatVidPath(pattern, i); }, params.stepxy2, params.stepz2,
        params.filtxy, params.filtz, SegmOutput{lock.folder(), [&lock] { lock.checkBeforeImages(); }}, sequence);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    applyThreadCountFromEnvironment();
    useHugePagesForLargeMatrices();
    int status = 0;
    try {
        status = run(argc, argv);
    } catch (const std::exception& e) {  // cv::Exception included
        // Its paths come from the parameter file; a video that is not found says where to run.
        status = demos::reportFailure("plover", "", e, 2);
    }
    return demos::finishStandardOutput("plover", status, 2);
}
