#pragma once
#include <string>
#include <vector>

// The experiment's fixed configuration: every path is relative to the working directory
// and begins with the root of the data tree.
namespace heron {

inline const std::string rootDir = "../../testdata/DERAZI/dyntex337/";

constexpr int numlabels = 35;  // tags of the vocabulary
constexpr int numtrials = 5;   // training/test splits

// Patches of the base mixtures and of the annotation.
constexpr int winxy = 7;
constexpr int winz = 20;
constexpr int stepxy = 4;
constexpr int stepz = 10;
constexpr double bkvar = -5.0;  // negative: every pixel of a kept patch must vary
constexpr int tau = 20;         // frames of a scored sequence (equals winz)

// Base mixture per video.
constexpr int baseK = 16;
constexpr int baseN = 10;
constexpr double baseReg = 0.5;

// Tag mixtures reduced by HEM.
constexpr int tagK = 8;

inline std::string videosDir() { return rootDir + "videos/"; }
inline std::string gtruthPath() { return videosDir() + "dyntexgtruth.txt"; }
inline std::string trialPath() { return videosDir() + "dyntexExperimentalSetup.txt"; }
inline std::string videoListPath() { return videosDir() + "list.vec"; }
inline std::string videoPath(const std::string& name) { return videosDir() + name; }

inline std::string baseDtmDir() { return rootDir + "basedtm/"; }
inline std::string baseDtmPath(const std::string& name) { return baseDtmDir() + name + ".dtm"; }

inline std::string tagDtmDir() { return rootDir + "tagdtm/"; }
inline std::string tagDtmTrialDir(int t) { return tagDtmDir() + "trial" + std::to_string(t); }
inline std::string tagDtmPath(int t, const std::string& tag) {
    return tagDtmTrialDir(t) + "/" + tag + ".dtm";
}

inline std::string annDir() { return rootDir + "ann/"; }
inline std::string annTrialDir(int t) { return annDir() + "trial" + std::to_string(t); }
// `ext` is ".bin" (ranking container) or ".txt" (readable annotation and completion mark).
inline std::string annPath(int t, const std::string& video, const std::string& ext) {
    return annTrialDir(t) + "/" + video + ext;
}

inline std::string resultsDir() { return rootDir + "results/"; }
inline std::string resultsTrialDir(int t) { return resultsDir() + "trial" + std::to_string(t); }
inline std::string rsltPath(int t) { return resultsTrialDir(t) + "/rslt.bin"; }
inline std::string resultsTxtPath() { return resultsDir() + "results.txt"; }

inline std::string logPath() { return rootDir + "log.txt"; }

// Every folder the stages write into, each after its parent.
inline std::vector<std::string> outputFolders() {
    std::vector<std::string> folders = {baseDtmDir(), tagDtmDir(), annDir(), resultsDir()};
    for (int t = 1; t <= numtrials; ++t) {
        folders.push_back(tagDtmTrialDir(t));
        folders.push_back(annTrialDir(t));
        folders.push_back(resultsTrialDir(t));
    }
    return folders;
}

}  // namespace heron
