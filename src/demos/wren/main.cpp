// wren: reduces one stored mixture of dynamic textures to 4 components by hierarchical EM,
// growing the reduced mixture through 1, 2 and 4 components, and prints the weights.
// Takes no arguments; the mixture is read from a path relative to the working directory.
// Exit status 0 after a complete run; 1 when the mixture cannot be read or reduced, or the
// weights could not be written to standard output (the reason on standard error).
#include <exception>
#include <iomanip>
#include <iostream>
#include <string>

#include <opencv2/core.hpp>

#include "bufferer/Bufferer.h"
#include "bufferer/StoredMixture.h"
#include "demos/common/getTime.h"
#include "demos/common/programFailure.h"
#include "demos/common/standardOutput.h"
#include "dytex/DytexMix.h"
#include "dytex/DytexRegOptions.h"
#include "dytex/HEMOptions.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace {

int run() {
    const std::string fpath = "../../testdata/HEM/47fa110.dtm";
    // What the program is doing, for the message when a library error ends it.
    std::string stage = "starting";
    try {
        const std::string start = getTime();
        std::cout << "Experiment Started: " << start << std::endl;

        stage = "reading the mixture " + fpath;
        DytexMix dtm;
        Bufferer in(fpath, std::ios::in | std::ios::binary);
        in.read(dtm);
        in.close();
        // The reduction indexes every matrix by the state and observation sizes and whitens
        // by the observation noise variance.
        const std::string fault = mixtureFormFault(dtm);
        if (!fault.empty()) DT_RAISE(fault + " (file " + fpath + ")");

        stage = "reducing the mixture " + fpath;
        const DytexRegOptions ropt(CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_MIN, 0.01,
                                   CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_ADD, 0.999);
        HEMOptions hopt(4, ropt, 0.0001, DytexOptions::NONZERO_YMEAN, HEMOptions::COMPACT);
        for (int k = 1; k <= hopt.K; k *= 2) hopt.splitOpt.sched.push_back(k);
        const DytexMix emout = dtm.reduceWithSplitting(hopt);

        std::cout << std::fixed << std::setprecision(14);
        for (size_t j = 0; j < emout.alpha.size(); j++)
            std::cout << "Alpha " << j + 1 << " is " << emout.alpha[j] << std::endl;

        const std::string finish = getTime();
        std::cout << "Experiment Finish: " << finish << std::endl;
        return 0;
    } catch (const std::exception& e) {  // cv::Exception included
        return demos::reportFailure("wren", "../../testdata/HEM/",
                                    "failed while " + stage + ": " + demos::errorMessage(e));
    }
}

}  // namespace

int main(int, char**) {
    applyThreadCountFromEnvironment();
    // The printed weights are the run's only result.
    return demos::finishStandardOutput("wren", run());
}
