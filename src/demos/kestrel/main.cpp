// kestrel: the bag-of-systems classification experiment. Takes no arguments (any given are
// ignored); every path is relative to the working directory (see kestrelPaths.h).
#include "accuracy.h"
#include "codebook.h"
#include "demos/programFailure.h"
#include "utils/getTime.h"
#include "gtruth.h"
#include "histograms.h"
#include "kestrelPaths.h"
#include "nnClassify.h"
#include "tfidf.h"

#include <exception>
#include <fstream>

namespace {

// Takes a timestamp (printed on its own line) and logs it after the stage's label.
void stamp(std::ofstream& log, const char* label) {
    const std::string now = getTime();
    log << label << now << std::endl;
}

}  // namespace

int main(int, char**) {
    try {
        std::ofstream log(kestrel::logPath(), std::ios::out | std::ios::trunc);
        stamp(log, "Experiment Started: ");
        // Every trial's ground truth is checked before anything is learned.
        checkGtruthFiles();

        stamp(log, "learning base DTs: ");
        learnBaseDTM();
        stamp(log, "Generating Base Codebook: ");
        generateBaseCodebook();
        stamp(log, "Reducing Codebook: ");
        reduceCodebook();
        stamp(log, "Generating Histograms: ");
        generateHistogramns();
        stamp(log, "Generating TFIDF: ");
        generateTFIDF();
        stamp(log, "NN classification: ");
        doNNClassification();
        stamp(log, "Calculating accuracy: ");
        calculateAccuracy();
        printAvgAccuracy();
        stamp(log, "Experiment Finish: ");
        return 0;
    } catch (const std::exception& e) {  // cv::Exception included
        return demos::reportFailure("kestrel", kestrel::rootDir, e);
    }
}
