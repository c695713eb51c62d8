#pragma once
#include <string>
#include <vector>

// The experiment's fixed configuration. Every path is relative to the working directory
// and begins with the root of the data tree; trial numbers are written in decimal.
namespace kestrel {

inline const std::string rootDir = "../../testdata/BoS/ucla9c8/";

constexpr int numTrials = 20;   // trials 1 to 20
constexpr int numClasses = 9;   // class ids 1 to 9
constexpr int numMethods = 8;   // nearest-neighbour variants
constexpr int baseK = 4;        // components of a video's base mixture
constexpr int baseN = 10;       // their state dimension
constexpr double baseReg = 0.5; // their regularisation value
constexpr int codewords = 16;   // components of a reduced codebook

// Patches of the base mixtures and of the histograms.
constexpr int winxy = 5;
constexpr int winz = 75;
constexpr int stepxy = 2;
constexpr int stepz = 75;
constexpr double bkvar = -1.0;  // negative: every pixel of a kept patch must vary
constexpr int tau = 75;         // frames of a scored patch (equals winz)

inline std::string trialName(int t) { return "trial" + std::to_string(t); }

inline std::string logPath() { return rootDir + "log.txt"; }
inline std::string gtruthPath(int t) { return rootDir + "gtruth/gtruth" + std::to_string(t) + ".txt"; }
inline std::string videosDir() { return rootDir + "videos/"; }

inline std::string baseDtmDir() { return rootDir + "basedtm/"; }
inline std::string baseDtmPath(const std::string& stem) { return baseDtmDir() + stem + ".dtm"; }

// A trial's pooled codebook holds baseK components per training video; both codebook
// files are named after that count N: "N.dtm" pooled, "N-16.dtm" reduced.
inline std::string codebookDir() { return rootDir + "codebook/"; }
inline std::string codebookTrialDir(int t) { return codebookDir() + trialName(t); }
inline std::string pooledCodebookPath(int t, int N) {
    return codebookTrialDir(t) + "/" + std::to_string(N) + ".dtm";
}
inline std::string reducedCodebookPath(int t, int N) {
    return codebookTrialDir(t) + "/" + std::to_string(N) + "-" + std::to_string(codewords) + ".dtm";
}

inline std::string histogramDir() { return rootDir + "histograms"; }
inline std::string histogramTrialDir(int t) { return histogramDir() + "/" + trialName(t) + "/"; }
inline std::string histogramPath(int t, const std::string& stem) { return histogramTrialDir(t) + stem + ".hist"; }

inline std::string tfidfDir() { return rootDir + "TFIDF"; }
inline std::string tfidfTrialDir(int t) { return tfidfDir() + "/" + trialName(t) + "/"; }
inline std::string tfidfPath(int t, const std::string& stem) { return tfidfTrialDir(t) + stem + ".tfidf"; }

inline std::string nnDir() { return rootDir + "NNClassification"; }
inline std::string nnTrialDir(int t) { return nnDir() + "/" + trialName(t) + "/"; }
inline std::string nnResultPath(int t) { return nnTrialDir(t) + "nnclassrslt.bin"; }

inline std::string accuracyDir() { return rootDir + "Accuracy"; }
inline std::string accuracyTrialDir(int t) { return accuracyDir() + "/" + trialName(t) + "/"; }
inline std::string accuracyPath(int t) { return accuracyTrialDir(t) + "accuracy.bin"; }
inline std::string avgReportPath() { return accuracyDir() + "/avgaccuracy.txt"; }

// Every folder the stages write into, each after its parent.
inline std::vector<std::string> outputFolders() {
    std::vector<std::string> folders = {baseDtmDir(), codebookDir(), histogramDir(), tfidfDir(), nnDir(),
                                        accuracyDir()};
    for (int t = 1; t <= numTrials; ++t)
        for (const std::string& trialDir :
             {codebookTrialDir(t), histogramTrialDir(t), tfidfTrialDir(t), nnTrialDir(t), accuracyTrialDir(t)})
            folders.push_back(trialDir);
    return folders;
}

}  // namespace kestrel
