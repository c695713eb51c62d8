// kestrel: the bag-of-systems classification experiment. Takes no arguments (any given are
// ignored); every path is relative to the working directory (see kestrelPaths.h).
#include "accuracy.h"
#include "codebook.h"
#include "demos/common/programFailure.h"
#include "demos/common/stageLog.h"
#include "gtruth.h"
#include "histograms.h"
#include "kestrelPaths.h"
#include "nnClassify.h"
#include "tfidf.h"
#include "utils/parallelUnits.h"

#include <exception>

int main(int, char**) {
    applyThreadCountFromEnvironment();
    try {
        demos::StageLog log(kestrel::logPath());
        log.stamp("Experiment Started: ");
        // Every trial's ground truth is checked before anything is learned.
        checkGtruthFiles();

        log.stamp("learning base DTs: ");
        learnBaseDTM();
        log.stamp("Generating Base Codebook: ");
        generateBaseCodebook();
        log.stamp("Reducing Codebook: ");
        reduceCodebook();
        log.stamp("Generating Histograms: ");
        generateHistogramns();
        log.stamp("Generating TFIDF: ");
        generateTFIDF();
        log.stamp("NN classification: ");
        doNNClassification();
        log.stamp("Calculating accuracy: ");
        calculateAccuracy();
        printAvgAccuracy();
        log.stamp("Experiment Finish: ");
        return 0;
    } catch (const std::exception& e) {  // cv::Exception included
        return demos::reportFailure("kestrel", kestrel::rootDir, e);
    }
}
