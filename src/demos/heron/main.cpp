// heron: the tag annotation experiment. Takes no arguments; every path is relative to the
// working directory (see heronPaths.h).
#include "heronFiles.h"
#include "heronPaths.h"
#include "heronStages.h"
#include "demos/common/programFailure.h"
#include "demos/common/stageLog.h"
#include "utils/parallelUnits.h"

#include <exception>

int main(int, char**) {
    applyThreadCountFromEnvironment();
    try {
        using namespace heron;
        demos::StageLog log(logPath());
        log.stamp("Experiment Started: ");
        // The data set is checked as a whole before anything is learned.
        checkVideoFolders(loadExperiment(gtruthPath(), trialPath(), numlabels), videosDir(), gtruthPath());

        log.stamp("learning base DTs: ");
        learnBaseDTM();
        log.stamp("learning Tag DTs: ");
        learnTagDTM();
        log.stamp("annotating videos: ");
        annotateVideos();
        log.stamp("Computing precisionr recall: ");
        computePrecisionRecall();
        printResults();
        log.stamp("Experiment Finish: ");
        return 0;
    } catch (const std::exception& e) {  // cv::Exception included
        return demos::reportFailure("heron", heron::rootDir, e);
    }
}
