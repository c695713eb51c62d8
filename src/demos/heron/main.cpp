// heron: the tag annotation experiment. Takes no arguments; every path is relative to the
// working directory (see heronPaths.h).
#include "heronFiles.h"
#include "heronPaths.h"
#include "heronStages.h"
#include "demos/common/experiment.h"
#include "demos/common/outputFolder.h"
#include "platInd/platInd.h"

int main(int, char**) {
    using namespace heron;
    return demos::runExperiment("heron", rootDir, logPath(), [](demos::StageLog& log) {
        // The data set is checked as a whole, and every output folder tried, before anything
        // is learned; of the videos, those whose data a unit still to do reads.
        const Experiment ex = loadExperiment(gtruthPath(), trialPath(), numlabels);
        const auto annotated = [](const std::string& video) {
            for (int t = 1; t <= numtrials; ++t)
                if (!PlatInd::fexist(annPath(t, video, ".txt"))) return false;
            return true;
        };
        checkVideoFolders(ex, videosDir(), gtruthPath(), winxy, winz, annotated);
        checkVideoList(ex, readVideoList(videoListPath()), videosDir(), videoListPath(), winxy, winz, baseDtmDir());
        for (const std::string& folder : outputFolders()) demos::probeOutputFolder(folder);

        // Each stage starts without the working buffers its predecessor's threads kept.
        const auto stage = [&log](const char* label) {
            releaseThreadScratch();
            log.stamp(label);
        };
        stage("learning base DTs: ");
        learnBaseDTM();
        stage("learning Tag DTs: ");
        learnTagDTM();
        stage("annotating videos: ");
        annotateVideos();
        stage("Computing precisionr recall: ");
        computePrecisionRecall();
        printResults();
    });
}
