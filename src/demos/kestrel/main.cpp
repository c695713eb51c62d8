// kestrel: the bag-of-systems classification experiment. Takes no arguments (any given are
// ignored); every path is relative to the working directory (see kestrelPaths.h).
#include "accuracy.h"
#include "codebook.h"
#include "demos/common/experiment.h"
#include "demos/common/outputFolder.h"
#include "gtruth.h"
#include "histograms.h"
#include "kestrelPaths.h"
#include "nnClassify.h"
#include "tfidf.h"

int main(int, char**) {
    return demos::runExperiment("kestrel", kestrel::rootDir, kestrel::logPath(), [](demos::StageLog& log) {
        // Every trial's ground truth and videos are checked, and every output folder tried,
        // before anything is learned.
        checkGtruthFiles();
        for (const std::string& folder : kestrel::outputFolders()) demos::probeOutputFolder(folder);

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
    });
}
