// heron: the tag annotation experiment. Takes no arguments; every path is relative to the
// working directory (see heronPaths.h).
#include "heronFiles.h"
#include "heronPaths.h"
#include "heronStages.h"
#include "utils/getTime.h"

#include <opencv2/core.hpp>

#include <exception>
#include <fstream>
#include <iostream>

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
    } catch (const cv::Exception& e) {
        std::cout.flush();
        std::cerr << "heron: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "heron: " << e.what() << std::endl;
    }
    return 1;
}
