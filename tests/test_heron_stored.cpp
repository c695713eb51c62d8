// The stages reuse or use a stored mixture only when it fits the experiment's settings: one
// learned with others (here on 5 x 5 patches, m = 25, where the experiment's are 7 x 7,
// m = 49) stops the run with the file named, before anything is learned from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <cmath>
#include <fstream>

#include "bufferer/Bufferer.h"
#include "demos/heron/heronPaths.h"
#include "demos/heron/heronStages.h"
#include "demos/heron/precisionRecall.h"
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

// A stored mixture of the right shape holding values no learning gives stops every stage
// that reads it, with the file, the component and the matrix named.
TEST_F(HeronStoredModels, MixturesWithBadValuesStopTheStagesThatReadThem) {
    for (const ModelDamage& d : modelDamages()) {
        SCOPED_TRACE(d.what);
        const std::string base = heron::baseDtmPath("v1"), tag = heron::tagDtmPath(1, tagName(7));
        const auto refusal = [&](const std::string& path) {
            return d.fault + " (file " + path + "): not a readable stored mixture" + kAdvice;
        };
        plantMixture(root + "basedtm/v1.dtm", 7, heron::baseK, 10, d.damage);
        plant("basedtm/v2.dtm", 7, heron::baseK);
        EXPECT_EQ(errorOf(learnBaseDTM), refusal(base));
        for (int k = 0; k < heron::numlabels; ++k) plant("tagdtm/trial1/" + tagName(k) + ".dtm", 7, heron::tagK);
        plantMixture(root + "tagdtm/trial1/" + tagName(7) + ".dtm", 7, heron::tagK, 10, d.damage);
        EXPECT_EQ(errorOf(annotateVideos), refusal(tag));
        EXPECT_FALSE(holdsFiles("ann"));
        fs::remove_all(root + "tagdtm");
        fs::remove_all(root + "ann");
    }
}

// A tag mixture of finite values that carry the filters past the double range would rank the
// tags of every video by a NaN or an infinity: the annotation stops where it builds the tag
// models' filters, naming the file and the component, before any annotation. A component
// whose exact log-likelihoods are -inf (R = 0) is kept: the stage goes on to the videos.
TEST_F(HeronStoredModels, TagMixtureThatCannotScorePatchesStopsTheAnnotation) {
    const std::string tag = heron::tagDtmPath(1, tagName(7));
    for (const RangeDamage& d : rangeDamages()) {
        SCOPED_TRACE(d.what);
        for (int k = 0; k < heron::numlabels; ++k) plant("tagdtm/trial1/" + tagName(k) + ".dtm", 7, heron::tagK);
        plantMixture(root + "tagdtm/trial1/" + tagName(7) + ".dtm", 7, heron::tagK, 10, d.damage);
        const std::string err = errorOf(annotateVideos);
        EXPECT_FALSE(holdsFiles("ann"));
        fs::remove_all(root + "tagdtm");
        fs::remove_all(root + "ann");
        if (d.loses) {
            // Used: the stage stops only at the videos this tree lacks.
            EXPECT_EQ(err.find("finite log-likelihood"), std::string::npos) << err;
            EXPECT_NE(err, "");
            continue;
        }
        const std::string head = "stored mixture " + tag + " cannot score sequences: " + rangeFault(heron::tau);
        EXPECT_EQ(err.rfind(head, 0), 0u) << err;
        EXPECT_NE(err.find(kAdvice), std::string::npos) << err;
    }
}

// A trial whose videos are all annotated needs no tag mixture: its models are not read and
// their filters not built, so that a tag mixture that cannot score stops the annotation only
// once a video of its trial still needs it.
TEST_F(HeronStoredModels, AnnotatedTrialsLeaveTheirTagMixturesUnread) {
    for (int k = 0; k < heron::numlabels; ++k) plant("tagdtm/trial1/" + tagName(k) + ".dtm", 7, heron::tagK);
    plantMixture(root + "tagdtm/trial1/" + tagName(7) + ".dtm", 7, heron::tagK, 10,
                 [](DytexMix& m) { m.dt[1].A.setTo(1e200); });
    for (int t = 1; t <= heron::numtrials; ++t) {
        const std::string dir = root + "ann/trial" + std::to_string(t) + "/";
        fs::create_directories(dir);
        for (const char* video : {"v1", "v2"}) std::ofstream(dir + video + ".txt") << "done\n";
    }
    EXPECT_EQ(errorOf(annotateVideos), "");

    fs::remove(root + "ann/trial1/v2.txt");
    const std::string err = errorOf(annotateVideos);
    EXPECT_EQ(err.rfind("stored mixture " + heron::tagDtmPath(1, tagName(7)) + " cannot score sequences: ", 0), 0u)
        << err;
    EXPECT_FALSE(fs::exists(root + "ann/trial1/v2.txt"));
}

// Stored precision, recall and F-measure tables out of range would go into the report as
// they are: the report stage stops naming the file before it replaces the report.
TEST_F(HeronStoredModels, ResultTablesOutOfRangeStopTheReport) {
    const auto writeTables = [&](int t, double value) {
        LevelTable table(heron::numlabels, std::vector<double>(heron::numlabels, 0.5));
        table[2][4] = value;
        fs::create_directories(root + "results/trial" + std::to_string(t));
        Bufferer out(root + "results/trial" + std::to_string(t) + "/rslt.bin", std::ios::out | std::ios::binary);
        out.write("precision", LevelTable(heron::numlabels, std::vector<double>(heron::numlabels, 0.25)));
        out.write("recall", table);
        out.write("fmeasure", LevelTable(heron::numlabels, std::vector<double>(heron::numlabels, 0.25)));
        out.close();
    };
    for (int t = 1; t <= heron::numtrials; ++t) writeTables(t, 0.5);
    std::ofstream(root + "results/results.txt") << "an earlier report\n";
    const struct { double value; const char* shown; } cases[] = {{std::nan(""), "nan"}, {50, "50"}, {-0.5, "-0.5"}};
    for (const auto& c : cases) {
        writeTables(4, c.value);
        EXPECT_EQ(errorOf(printResults), heron::rsltPath(4) + ": recall of tag 5 at level 3 is " + c.shown +
                                             ", outside [0, 1]" + kAdvice);
    }
    std::ifstream report(root + "results/results.txt");
    std::string first;
    std::getline(report, first);
    EXPECT_EQ(first, "an earlier report");
}
