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

        // Each stage starts without the working buffers its predecessor's threads kept.
        const auto stage = [&log](const char* label) {
            releaseThreadScratch();
            log.stamp(label);
        };
        stage("learning base DTs: ");
        learnBaseDTM();
        stage("Generating Base Codebook: ");
        generateBaseCodebook();
        stage("Reducing Codebook: ");
        reduceCodebook();
        stage("Generating Histograms: ");
        generateHistogramns();
        stage("Generating TFIDF: ");
        generateTFIDF();
        stage("NN classification: ");
        doNNClassification();
        stage("Calculating accuracy: ");
        calculateAccuracy();
        printAvgAccuracy();
    });
}
