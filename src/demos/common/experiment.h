#pragma once
// The frame of an experiment program that runs its stages one after another.
#include <exception>
#include <string>

#include "demos/common/programFailure.h"
#include "demos/common/stageLog.h"
#include "demos/common/standardOutput.h"
#include "utils/parallelUnits.h"

namespace demos {

// Takes the thread count from the environment, stamps "Experiment Started: " in the stage
// log at `logPath`, runs stages(log) and stamps "Experiment Finish: "; returns 0. An error
// that ends the run is reported as program `name`'s (reportFailure, `dataFolder` its data
// folder) and gives status 1, and so does a standard output that could not be written.
template <class Stages>
int runExperiment(const std::string& name, const std::string& dataFolder, const std::string& logPath,
                  Stages&& stages) {
    applyThreadCountFromEnvironment();
    int status = 0;
    try {
        StageLog log(logPath);
        log.stamp("Experiment Started: ");
        stages(log);
        log.stamp("Experiment Finish: ");
    } catch (const std::exception& e) {  // cv::Exception included
        status = reportFailure(name, dataFolder, e);
    }
    return finishStandardOutput(name, status);
}

}  // namespace demos
