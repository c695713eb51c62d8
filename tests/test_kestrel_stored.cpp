// The stages reuse or use a stored mixture only when it fits the experiment's settings: a
// base mixture or codebook made with others (here on 7 x 7 patches, m = 49, where the
// experiment's are 5 x 5, m = 25, or with another number of components) stops the run with
// the file named, before anything is made from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <fstream>

#include "bufferer/Bufferer.h"
#include "demos/kestrel/accuracy.h"
#include "demos/kestrel/codebook.h"
#include "demos/kestrel/histograms.h"
#include "demos/kestrel/kestrelPaths.h"
#include "support/RecordBytes.h"
#include "support/StoredMixtureFile.h"
#include "support/TempDir.h"
#include "support/WorkingDir.h"
#include "video/MatVid.h"

namespace fs = std::filesystem;
using namespace dttest;

namespace {

const char kAdvice[] = "; remove it so that the next run makes it anew";
const std::string kBase = "basedtm/c1_v1_clip.dtm";  // the one training video's base mixture
const int kPooled = kestrel::baseK;                   // one training video per trial

std::string pooledFile(int t) { return "codebook/trial" + std::to_string(t) + "/4.dtm"; }
std::string reducedFile(int t) { return "codebook/trial" + std::to_string(t) + "/4-16.dtm"; }

std::string misfit(const std::string& file, const std::string& why) {
    return "stored mixture " + kestrel::rootDir + file + " was made with other settings: " + why + kAdvice;
}

// Every trial trains on one video and tests on another. The stages run from run/here, two
// folders below the tree's testdata/.
class KestrelStoredModels : public ::testing::Test {
protected:
    TempDir tmp;
    std::string root;

    void SetUp() override {
        fs::create_directories(tmp.file("run/here"));
        root = tmp.file("testdata/BoS/ucla9c8/");
        fs::create_directories(root + "gtruth");
        for (int t = 1; t <= kestrel::numTrials; ++t)
            std::ofstream(root + "gtruth/gtruth" + std::to_string(t) + ".txt") << "1,0,1,c1,v1,clip\n1,0,2,c1,v2,clip\n";
    }

    // Plants a mixture of K components on winxy x winxy patches at `file` under the tree.
    void plant(const std::string& file, int winxy, int K) { plantMixture(root + file, winxy, K); }

    // Runs a stage in the working folder; returns the message of the error that stops it.
    std::string errorOf(void (*stage)()) { return stageErrorIn(tmp.file("run/here"), stage); }
};

}  // namespace

TEST_F(KestrelStoredModels, BaseMixtureOfOtherPatchesStopsTheRunBeforeItIsPooled) {
    plant(kBase, 7, kestrel::baseK);
    const std::string expected = misfit(kBase, "its observation size m is 49, expected 25");
    // Found where the base stage skips the video, and where the pooling reads it.
    EXPECT_EQ(errorOf(learnBaseDTM), expected);
    EXPECT_EQ(errorOf(generateBaseCodebook), expected);
    EXPECT_FALSE(fs::exists(root + pooledFile(1)));
}

TEST_F(KestrelStoredModels, CodebooksThatDoNotFitStopTheRunWhereTheyAreSkippedOrRead) {
    // A pooled codebook of another size, where its stage skips it and where it is reduced.
    plant(pooledFile(1), 5, 2 * kPooled);
    EXPECT_EQ(errorOf(generateBaseCodebook), misfit(pooledFile(1), "it has 8 components, expected 4"));
    EXPECT_EQ(errorOf(reduceCodebook), misfit(pooledFile(1), "it has 8 components, expected 4"));
    EXPECT_FALSE(fs::exists(root + reducedFile(1)));

    // A reduced codebook of other patches, where its stage skips it and where the
    // histograms use it.
    plant(reducedFile(1), 7, kestrel::codewords);
    EXPECT_EQ(errorOf(reduceCodebook), misfit(reducedFile(1), "its observation size m is 49, expected 25"));
    EXPECT_EQ(errorOf(generateHistogramns), misfit(reducedFile(1), "its observation size m is 49, expected 25"));
    EXPECT_FALSE(fs::exists(root + "histograms/trial1/c1_v1_clip.hist"));
}

TEST_F(KestrelStoredModels, FittingMixturesAreSkippedAsDone) {
    plant(kBase, 5, kestrel::baseK);
    plant("basedtm/c1_v2_clip.dtm", 5, kestrel::baseK);
    for (int t = 1; t <= kestrel::numTrials; ++t) {
        plant(pooledFile(t), 5, kPooled);
        plant(reducedFile(t), 5, kestrel::codewords);
    }
    EXPECT_EQ(errorOf(learnBaseDTM), "");
    EXPECT_EQ(errorOf(generateBaseCodebook), "");
    EXPECT_EQ(errorOf(reduceCodebook), "");
}

// A stored base mixture or codebook of the right shape holding values no learning gives
// stops every stage that reads it, with the file, the component and the matrix named.
TEST_F(KestrelStoredModels, MixturesWithBadValuesStopTheStagesThatReadThem) {
    for (const ModelDamage& d : modelDamages()) {
        SCOPED_TRACE(d.what);
        const auto refusal = [&](const std::string& file) {
            return d.fault + " (file " + kestrel::rootDir + file + "): not a readable stored mixture" + kAdvice;
        };
        plantMixture(root + kBase, 5, kestrel::baseK, 10, d.damage);
        EXPECT_EQ(errorOf(generateBaseCodebook), refusal(kBase));
        EXPECT_FALSE(fs::exists(root + pooledFile(1)));

        plantMixture(root + pooledFile(1), 5, kPooled, 10, d.damage);
        EXPECT_EQ(errorOf(reduceCodebook), refusal(pooledFile(1)));
        EXPECT_FALSE(fs::exists(root + reducedFile(1)));

        plantMixture(root + reducedFile(1), 5, kestrel::codewords, 10, d.damage);
        EXPECT_EQ(errorOf(generateHistogramns), refusal(reducedFile(1)));
        fs::remove_all(root + "codebook");
    }
}

// A reduced codebook of finite values that carry the filters past the double range would
// label every patch by a NaN or an infinity: the histogram stage stops where it builds the
// codebook's filters, naming the file and the component, before any histogram. A codeword
// whose exact log-likelihoods are -inf (R = 0) is kept: the stage goes on to the videos.
TEST_F(KestrelStoredModels, CodebookThatCannotScorePatchesStopsTheHistograms) {
    for (const RangeDamage& d : rangeDamages()) {
        SCOPED_TRACE(d.what);
        plantMixture(root + reducedFile(1), 5, kestrel::codewords, 10, d.damage);
        const std::string err = errorOf(generateHistogramns);
        if (d.loses) {
            EXPECT_EQ(err.find("finite log-likelihood"), std::string::npos) << err;
            EXPECT_NE(err, "");  // the videos this tree lacks
            continue;
        }
        EXPECT_EQ(err.rfind("stored mixture " + kestrel::rootDir + reducedFile(1) + " cannot score sequences: " +
                                rangeFault(kestrel::tau),
                            0),
                  0u)
            << err;
        EXPECT_NE(err.find(kAdvice), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(root + "histograms/trial1/c1_v1_clip.hist"));
    }
}

// Stored accuracies out of range would be reported as "nan%" or "345.00%": the report stage
// stops naming the file, and the report of an earlier run stays as it was.
TEST_F(KestrelStoredModels, AccuraciesOutOfRangeStopTheReport) {
    const auto writeAccuracy = [&](int t, double value) {
        fs::create_directories(root + "Accuracy/trial" + std::to_string(t));
        Bufferer out(root + "Accuracy/trial" + std::to_string(t) + "/accuracy.bin", std::ios::out | std::ios::binary);
        out.write("accuracy", std::vector<double>{50, 50, 50, 50, value, 50, 50, 50});
        out.close();
    };
    for (int t = 1; t <= kestrel::numTrials; ++t) writeAccuracy(t, 75);
    std::ofstream(root + "Accuracy/avgaccuracy.txt") << "an earlier report\n";
    const struct { double value; const char* shown; } cases[] = {{std::nan(""), "nan"}, {345, "345"}, {-25, "-25"}};
    for (const auto& c : cases) {
        writeAccuracy(12, c.value);
        EXPECT_EQ(errorOf(printAvgAccuracy), kestrel::accuracyPath(12) + ": the accuracy of method 5 (IDF-CS-1) is " +
                                                 c.shown + ", outside [0, 100]" + kAdvice);
    }
    std::ifstream report(root + "Accuracy/avgaccuracy.txt");
    std::string first;
    std::getline(report, first);
    EXPECT_EQ(first, "an earlier report");
}

// Whoever can write in the tree can plant a link at the report's temporary file, leading to a
// file of another user's: the report is written in its place, and that file is untouched.
// A report that is itself a link is replaced by the report, and what it led to is untouched.
TEST_F(KestrelStoredModels, ReportFollowsNoPlantedLink) {
    for (int t = 1; t <= kestrel::numTrials; ++t) {
        fs::create_directories(root + "Accuracy/trial" + std::to_string(t));
        Bufferer out(root + "Accuracy/trial" + std::to_string(t) + "/accuracy.bin", std::ios::out | std::ios::binary);
        out.write("accuracy", std::vector<double>(8, 50));
        out.close();
    }
    const std::string victim = tmp.file("victim"), report = root + "Accuracy/avgaccuracy.txt";
    std::ofstream(victim) << "a file of another user's";
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    const auto victimText = [&] {
        std::ifstream in(victim);
        std::string text;
        std::getline(in, text);
        return text;
    };
    fs::create_symlink(victim, report + ".tmp");
    EXPECT_EQ(errorOf(printAvgAccuracy), "");
    EXPECT_EQ(victimText(), "a file of another user's");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(report)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(report + ".tmp")));

    const std::string written = dttest::readFileBytes(report);
    fs::remove(report);
    fs::create_symlink(victim, report);
    EXPECT_EQ(errorOf(printAvgAccuracy), "");
    EXPECT_EQ(victimText(), "a file of another user's");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(report)));
    EXPECT_EQ(dttest::readFileBytes(report), written);
}

// A patch that no codeword can explain (every one gives it log-likelihood -inf, as R = 0 does
// with fewer states than pixels) has no nearest codeword: the histogram stage stops naming the
// codebook, the patch and the video, before that video's histogram. One codeword at -inf only
// loses, and the histograms are made.
TEST_F(KestrelStoredModels, PatchThatNoCodewordExplainsStopsTheHistograms) {
    // 75 frames of 7 x 7 noise: four 5 x 5 x 75 patches, each pixel varying.
    cv::Mat vid = MatVid::create(kestrel::tau, 7, 7, CV_8UC1);
    cv::RNG(3).fill(vid, cv::RNG::UNIFORM, 0, 256);
    for (const char* v : {"v1", "v2"}) {
        fs::create_directories(root + "videos/c1/" + v);
        MatVid::savedat(root + "videos/c1/" + v + "/clip", vid, "unsigned_1", "", "");
    }
    const struct {
        const char* what;
        std::vector<int> silenced;  // codewords given R = 0
    } cases[] = {{"one codeword at -inf", {3}}, {"every codeword at -inf", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root + "histograms");
        const bool all = c.silenced.empty();
        for (int t = 1; t <= kestrel::numTrials; ++t)
            plantMixture(root + reducedFile(t), 5, kestrel::codewords, 10, [&](DytexMix& m) {
                for (int k = 0; k < kestrel::codewords; ++k)
                    if (all || std::count(c.silenced.begin(), c.silenced.end(), k))
                        m.dt[k].R.mtx.setTo(0.0);
            });
        const std::string err = errorOf(generateHistogramns);
        if (!all) {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(fs::exists(root + "histograms/trial1/c1_v1_clip.hist"));
            continue;
        }
        EXPECT_EQ(err, "no codeword of the codebook " + kestrel::rootDir + reducedFile(1) +
                           " can explain patch 1 of 4 of video " + kestrel::rootDir +
                           "videos/c1/v1/clip: every codeword gives it log-likelihood -inf");
        EXPECT_FALSE(fs::exists(root + "histograms/trial1/c1_v1_clip.hist"));
    }
}
