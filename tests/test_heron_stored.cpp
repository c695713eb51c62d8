// The stages reuse or use a stored mixture only when it fits the experiment's settings: one
// learned with others (here on 5 x 5 patches, m = 25, where the experiment's are 7 x 7,
// m = 49) stops the run with the file named, before anything is learned from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bufferer/Bufferer.h"
#include "demos/heron/heronPaths.h"
#include "demos/heron/heronStages.h"
#include "support/StoredMixtureFile.h"
#include "support/TempDir.h"
#include "support/WorkingDir.h"

namespace fs = std::filesystem;
using namespace dttest;

namespace {

const char kAdvice[] = "; remove it so that the next run makes it anew";

std::string tagName(int k) { return "tag" + std::to_string(k); }

// A data tree of two videos that both carry every tag; every trial trains on the first.
// The stages run from a/b, two folders below the tree's testdata/.
class HeronStoredModels : public ::testing::Test {
protected:
    TempDir tmp;
    std::string root;

    void SetUp() override {
        fs::create_directories(tmp.file("a/b"));
        root = tmp.file("testdata/DERAZI/dyntex337/");
        fs::create_directories(root + "videos");
        std::string vocab, gtruth = "videos\n";
        for (int k = 0; k < heron::numlabels; ++k) vocab += (k ? ", " : "") + tagName(k);
        gtruth += "{" + vocab + "}\n\n1 v1:{" + vocab + "}\n2 v2:{" + vocab + "}\n";
        std::ofstream(root + "videos/dyntexgtruth.txt") << gtruth;
        std::ofstream trials(root + "videos/dyntexExperimentalSetup.txt");
        for (int t = 1; t <= heron::numtrials; ++t) trials << "Trial-" << t << ":\nTraining: {1}\nTest: {2}\n";
        Bufferer list(root + "videos/list.vec", std::ios::out | std::ios::binary);
        list.write("list", std::vector<std::string>{"v1", "v2"});
        list.close();
    }

    // Plants a mixture of K components on winxy x winxy patches at `path` under the tree.
    void plant(const std::string& path, int winxy, int K) { plantMixture(root + path, winxy, K); }

    // Runs a stage in the working folder; returns the message of the error that stops it.
    std::string errorOf(void (*stage)()) { return stageErrorIn(tmp.file("a/b"), stage); }

    bool holdsFiles(const std::string& dir) {
        if (!fs::exists(root + dir)) return false;
        for (const auto& e : fs::recursive_directory_iterator(root + dir))
            if (e.is_regular_file()) return true;
        return false;
    }
};

}  // namespace

TEST_F(HeronStoredModels, BaseMixtureOfOtherPatchesStopsTheRunBeforeTagsAreLearnedFromIt) {
    plant("basedtm/v1.dtm", 5, heron::baseK);
    const std::string misfit = "stored mixture " + heron::baseDtmPath("v1") +
                               " was made with other settings: its observation size m is 25, expected 49" + kAdvice;
    // Found where the base stage skips the video, and where the tag stage reads it.
    EXPECT_EQ(errorOf(learnBaseDTM), misfit);
    EXPECT_EQ(errorOf(learnTagDTM), misfit);
    EXPECT_FALSE(holdsFiles("tagdtm")) << "a tag mixture was learned from it";
}

TEST_F(HeronStoredModels, TagMixtureOfOtherPatchesStopsTheRunBeforeAnyAnnotation) {
    for (int k = 0; k < heron::numlabels; ++k) plant("tagdtm/trial1/" + tagName(k) + ".dtm", 7, heron::tagK);
    plant("tagdtm/trial1/" + tagName(34) + ".dtm", 5, heron::tagK);
    const std::string misfit = "stored mixture " + heron::tagDtmPath(1, tagName(34)) +
                               " was made with other settings: its observation size m is 25, expected 49" + kAdvice;
    EXPECT_EQ(errorOf(annotateVideos), misfit);
    EXPECT_FALSE(holdsFiles("ann"));
    // The tag stage finds it where it skips the tag.
    EXPECT_EQ(errorOf(learnTagDTM), misfit);

    // A tag mixture of the experiment's patches with the components of a base mixture.
    plant("tagdtm/trial1/" + tagName(34) + ".dtm", 7, heron::baseK);
    EXPECT_EQ(errorOf(learnTagDTM), "stored mixture " + heron::tagDtmPath(1, tagName(34)) +
                                        " was made with other settings: it has 16 components, expected 8" + kAdvice);
}

TEST_F(HeronStoredModels, FittingMixturesAreSkippedAsDone) {
    plant("basedtm/v1.dtm", 7, heron::baseK);
    plant("basedtm/v2.dtm", 7, heron::baseK);
    for (int t = 1; t <= heron::numtrials; ++t)
        for (int k = 0; k < heron::numlabels; ++k)
            plant("tagdtm/trial" + std::to_string(t) + "/" + tagName(k) + ".dtm", 7, heron::tagK);
    EXPECT_EQ(errorOf(learnBaseDTM), "");
    EXPECT_EQ(errorOf(learnTagDTM), "");
}
