// heron: the tag annotation experiment. Takes no arguments; every path is relative to the
// working directory (see heronPaths.h).
#include "heronFiles.h"
#include "heronPaths.h"
#include "heronStages.h"
#include "demos/programFailure.h"
#include "utils/getTime.h"

#include <exception>
#include <fstream>

int main(int, char**) {
    try {
        using namespace heron;
        std::ofstream log(logPath(), std::ios::out | std::ios::trunc);
        log << "Experiment Started: " << getTime() << std::endl;
        // The data set is checked as a whole before anything is learned.
        checkVideoFolders(loadExperiment(gtruthPath(), trialPath(), numlabels), videosDir(), gtruthPath());

        log << "learning base DTs: " << getTime() << std::endl;
        learnBaseDTM();
        log << "learning Tag DTs: " << getTime() << std::endl;
        learnTagDTM();
        log << "annotating videos: " << getTime() << std::endl;
        annotateVideos();
        log << "Computing precisionr recall: " << getTime() << std::endl;
        computePrecisionRecall();
        printResults();
        log << "Experiment Finish: " << getTime() << std::endl;
        return 0;
    } catch (const std::exception& e) {  // cv::Exception included
        return demos::reportFailure("heron", heron::rootDir, e);
    }
}
