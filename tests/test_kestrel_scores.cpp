// kestrel's arithmetic: codeword histograms, TF-IDF, the two distances, the
// nearest-neighbour votes, accuracies and the report, each against values worked out by
// hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "demos/kestrel/accuracy.h"
#include "demos/kestrel/histograms.h"
#include "demos/kestrel/nnClassify.h"
#include "demos/kestrel/tfidf.h"
#include "support/CvErrorCheck.h"

namespace {

using Vec = std::vector<double>;

TEST(KestrelHistogram, WinnerPerPatchLowestIndexOnTies) {
    const cv::Mat LLm = (cv::Mat_<double>(5, 3) << -10, -7, -9,   // 1
                         -4, -6, -5,                               // 0
                         -1, -1, -2,                               // tie: 0
                         -3, -1, -1,                               // tie: 1
                         -2, -2, -2);                              // tie: 0
    std::vector<int> Nk = {7}, patdt = {7};
    codewordHistogram(LLm, Nk, patdt);
    EXPECT_EQ(patdt, (std::vector<int>{1, 0, 0, 1, 0}));
    EXPECT_EQ(Nk, (std::vector<int>{3, 2, 0}));
}

TEST(KestrelTfidf, WeightsAreLogOfInverseDocumentFrequency) {
    // 4 training videos: codeword 0 counted by one, 1 by two, 2 by all, 3 by none.
    const std::vector<std::vector<int>> trainNk = {{5, 1, 2, 0}, {0, 3, 1, 0}, {0, 0, 9, 0}, {0, 0, 1, 0}};
    const Vec w = idfWeights(trainNk, 4);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_NEAR(w[0], 1.3862943611198906, 1e-15);  // ln 4
    EXPECT_NEAR(w[1], 0.6931471805599453, 1e-15);  // ln 2
    EXPECT_EQ(w[2], 0.0);
    EXPECT_EQ(w[3], 0.0);
}

TEST(KestrelTfidf, NormalisedFrequenciesAndProducts) {
    const Vec weights = {std::log(4.0), std::log(2.0), 0.0, 0.0};
    Vec TF, IDF;
    tfidfVectors({2, 1, 1, 0}, weights, "v", TF, IDF);
    const Vec tfWanted = {0.5, 0.25, 0.25, 0.0};
    // Products ln4/2 = ln2 and ln2/4, whose sum is 5/4 ln 2: shares 4/5 and 1/5.
    const Vec idfWanted = {0.8, 0.2, 0.0, 0.0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(TF[i], tfWanted[i]) << i;
        EXPECT_NEAR(IDF[i], idfWanted[i], 1e-15) << i;
    }
}

TEST(KestrelTfidf, RefusesAHistogramWithoutCounts) {
    const Vec weights = {std::log(4.0), 0.0, 0.0};
    Vec TF, IDF;
    EXPECT_TRUE(dttest::raisesCvError(
        [&] { tfidfVectors({0, 0, 0}, weights, "video a_b_c in trial3", TF, IDF); }, dttest::kAnyCode,
        dttest::containing("histogram of video a_b_c in trial3 has no counts")));
}

TEST(KestrelTfidf, OnlyWeightlessCodewordsGiveNaNIdfAndAWarning) {
    // Codewords 1 and 2 have weight 0: the products are 0, 0, 0 and their normalised
    // vector 0/0 in every entry. TF = (0, 3/4, 1/4), already summing to 1.
    const Vec weights = {std::log(4.0), 0.0, 0.0};
    Vec TF, IDF;
    testing::internal::CaptureStderr();
    tfidfVectors({0, 3, 1}, weights, "video a_b_c in trial3", TF, IDF);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TF, (Vec{0.0, 0.75, 0.25}));
    ASSERT_EQ(IDF.size(), 3u);
    for (double x : IDF) EXPECT_TRUE(std::isnan(x)) << x;
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
    EXPECT_EQ(warning.rfind("Warning: video a_b_c in trial3: ", 0), 0u) << warning;

    // A video that uses a weighted codeword too is sound and prints nothing.
    testing::internal::CaptureStderr();
    tfidfVectors({1, 3, 0}, weights, "video d_e_f in trial3", TF, IDF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(IDF, (Vec{1.0, 0.0, 0.0}));
}

TEST(KestrelDistances, HandWorkedValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double pi = 3.14159265358979323846;
    const struct {
        Vec a, b;
        double chi, sr;
    } cases[] = {
        // 0.5 (0.25/0.75 + 0.25/1.25) = 4/15; acos(cos 15 degrees)
        {{0.5, 0.5, 0.0}, {0.25, 0.75, 0.0}, 4.0 / 15.0, pi / 12.0},
        // disjoint supports: every term 1; Bhattacharyya coefficient 0
        {{1.0, 0.0}, {0.0, 1.0}, 1.0, pi / 2.0},
        // only the length of the first vector counts
        {{0.5, 0.5}, {0.5, 0.5, 7.0}, 0.0, 0.0},
        // a NaN sum is not skipped
        {{nan, 1.0}, {0.0, 0.0}, nan, nan},
    };
    for (auto c : cases) {
        const double chi = chiSquareDist(c.a, c.b), sr = squareRootDist(c.a, c.b);
        if (std::isnan(c.chi)) {
            EXPECT_TRUE(std::isnan(chi));
            EXPECT_TRUE(std::isnan(sr));
            continue;
        }
        EXPECT_NEAR(chi, c.chi, 1e-15);
        EXPECT_NEAR(sr, c.sr, 1e-12);
    }
}

TEST(KestrelDistances, IdenticalVectorsAreAtDistanceZero) {
    // Twenty entries of 0.05: the square roots of the products add up to just above 1.
    Vec v(20, 0.05);
    double s = 0.0;
    for (double x : v) s += std::sqrt(x * x);
    ASSERT_GT(s, 1.0);
    Vec w = v;
    EXPECT_EQ(chiSquareDist(v, w), 0.0);
    EXPECT_EQ(squareRootDist(v, w), 0.0);
    // Just below 1: a small positive angle.
    Vec t(10, 0.1), u = t;
    const double d = squareRootDist(t, u);
    EXPECT_GT(d, 0.0);
    EXPECT_LT(d, 1e-7);
}

// Training vectors (a, 1 - a) seen from (1, 0): the larger a, the nearer under both
// distances.
struct Training {
    std::vector<Vec> vecs;
    std::vector<std::string> ids;
    Training(const std::vector<double>& as, const std::vector<std::string>& classIds) : ids(classIds) {
        for (double a : as) vecs.push_back({a, 1.0 - a});
    }
};

TEST(KestrelVotes, NearestNeighbourAndMajorityOfThree) {
    Vec test = {1.0, 0.0};
    const struct {
        std::vector<double> as;
        std::vector<std::string> ids;
        int nn, wanted;
    } cases[] = {
        {{0.9, 0.8, 0.7, 0.1}, {"7", "2", "5", "1"}, 1, 7},   // nearest alone
        {{0.9, 0.8, 0.7, 0.1}, {"7", "2", "5", "1"}, 3, 2},   // three classes: lowest id
        {{0.9, 0.8, 0.7, 0.1}, {"4", "6", "6", "4"}, 3, 6},   // two votes beat the nearest
        {{0.1, 0.7, 0.9, 0.8}, {"1", "5", "7", "2"}, 1, 7},   // order of the list is irrelevant
        {{0.1, 0.7, 0.9, 0.8}, {"1", "5", "7", "2"}, 3, 2},
        {{0.5, 0.5, 0.2}, {"8", "3", "3"}, 1, 8},             // equal distances: lower index first
        {{0.5, 0.5, 0.2}, {"3", "8", "8"}, 1, 3},
        {{0.6, 0.2}, {"5", "3"}, 3, 3},                       // fewer than 3: all vote, tie to lowest
        {{0.2}, {"9"}, 3, 9},
    };
    for (const auto& c : cases) {
        Training tr(c.as, c.ids);
        for (int type : {1, 2})
            EXPECT_EQ(getClassNN(test, tr.vecs, type, c.nn, tr.ids), c.wanted)
                << "type " << type << " nn " << c.nn << " first id " << c.ids[0];
    }
}

TEST(KestrelVotes, NaNDistancesComeLast) {
    Vec test = {1.0, 0.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Vec> train = {{nan, 0.5}, {0.1, 0.9}};
    std::vector<std::string> ids = {"1", "2"};
    EXPECT_EQ(getClassNN(test, train, 1, 1, ids), 2);
    EXPECT_EQ(getClassNN(test, train, 2, 1, ids), 2);
}

TEST(KestrelVotes, AnUndefinedIdfVectorVotesInTrainingOrderAndLeavesTfAlone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Vec testTF = {1.0, 0.0}, testIDF = {nan, nan};
    std::vector<std::string> ids = {"5", "3", "2", "2"};
    std::vector<Vec> trainTF = {{0.1, 0.9}, {0.9, 0.1}, {0.8, 0.2}, {0.7, 0.3}};
    std::vector<Vec> trainIDF = trainTF;
    // TF: nearest training videos 1, 2, 3 (classes 3, 2, 2). IDF: every distance is NaN,
    // so the neighbours are the training videos 0, 1, 2 in order (classes 5, 3, 2; three
    // single votes go to the lowest class).
    EXPECT_EQ(classifyVideo(testTF, testIDF, trainTF, trainIDF, ids), (std::vector<int>{3, 2, 3, 2, 5, 2, 5, 2}));
    for (int type : {1, 2}) {
        Vec train0 = trainIDF[0];
        EXPECT_TRUE(std::isnan(type == 1 ? chiSquareDist(testIDF, train0) : squareRootDist(testIDF, train0)));
    }
}

TEST(KestrelVotes, EightMethodsInOrder) {
    Vec testTF = {1.0, 0.0}, testIDF = {1.0, 0.0};
    std::vector<std::string> ids = {"1", "2", "2", "1"};
    // TF: the nearest is class 1, the next two are class 2. IDF: the nearest is class 2,
    // the next two are class 1.
    std::vector<Vec> trainTF = {{0.9, 0.1}, {0.8, 0.2}, {0.7, 0.3}, {0.1, 0.9}};
    std::vector<Vec> trainIDF = {{0.8, 0.2}, {0.9, 0.1}, {0.1, 0.9}, {0.7, 0.3}};
    EXPECT_EQ(classifyVideo(testTF, testIDF, trainTF, trainIDF, ids), (std::vector<int>{1, 2, 1, 2, 2, 1, 2, 1}));
}

TEST(KestrelAccuracy, PercentagesPerMethod) {
    const std::vector<int> truth = {3, 1, 1, 9};
    std::vector<std::vector<int>> rslt = {
        {3, 3, 1, 3, 3, 3, 3, 3}, {1, 1, 1, 2, 2, 1, 1, 1}, {1, 1, 1, 2, 2, 1, 2, 1}, {9, 2, 1, 9, 2, 9, 9, 9}};
    EXPECT_EQ(methodAccuracy(truth, rslt, "trial1"), (std::vector<double>{100, 75, 50, 50, 25, 100, 75, 100}));

    const std::vector<double> third = methodAccuracy({1, 2, 3}, {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
                                                                {1, 1, 1, 1, 1, 1, 1, 1}},
                                                     "trial2");
    EXPECT_EQ(third[0], 33.33333333333333);  // the double nearest 1/3, times 100
}

TEST(KestrelAccuracy, RefusesMismatchedPredictions) {
    const std::vector<int> eight(8, 1);
    const struct {
        std::vector<int> truth;
        std::vector<std::vector<int>> rslt;
        const char* expected;
    } cases[] = {
        {{}, {}, "trial5 has no test video"},
        {{1, 2}, {eight}, "trial5: 1 stored predictions for 2 test videos"},
        {{1}, {eight, eight}, "trial5: 2 stored predictions for 1 test videos"},
        {{1}, {{1, 1, 1}}, "trial5: prediction 0 holds 3 entries"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(dttest::raisesCvError([&] { methodAccuracy(c.truth, c.rslt, "trial5"); }, dttest::kAnyCode,
                                          dttest::containing(c.expected)));
}

// Stored results read back are checked for what the stages can make; a file that fails is
// named with the way past it.
TEST(KestrelStoredResults, ValuesNoStageMakesAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::string advice = "; remove it so that the next run makes it anew";
    const Vec good = {0, 100, 50, 33.33333333333333, 75, 12.5, 100, 0};
    EXPECT_NO_THROW(checkAccuracies(good, "a.bin"));
    const struct {
        const char* what;
        std::function<void()> check;
        std::string message;
    } cases[] = {
        {"a percentage of 345", [&] { Vec a = good; a[2] = 345; checkAccuracies(a, "a.bin"); },
         "a.bin: the accuracy of method 3 (TF -SR-1) is 345, outside [0, 100]"},
        {"a NaN accuracy", [&] { Vec a = good; a[7] = nan; checkAccuracies(a, "a.bin"); },
         "a.bin: the accuracy of method 8 (IDF-SR-3) is nan, outside [0, 100]"},
        {"a negative accuracy", [&] { Vec a = good; a[0] = -1; checkAccuracies(a, "a.bin"); },
         "a.bin: the accuracy of method 1 (TF -CS-1) is -1, outside [0, 100]"},
        {"seven accuracies", [&] { checkAccuracies(Vec(7, 50), "a.bin"); },
         "a.bin: \"accuracy\" holds 7 entries, expected 8"},
        {"class 0 predicted", [&] { checkPredictions({{1, 2, 3, 4, 5, 6, 7, 8}, {9, 9, 9, 0, 9, 9, 9, 9}}, "r.bin"); },
         "r.bin: prediction 4 of test video 2 is class 0, not a class id from 1 to 9"},
        {"class 10 predicted", [&] { checkPredictions({{10, 1, 1, 1, 1, 1, 1, 1}}, "r.bin"); },
         "r.bin: prediction 1 of test video 1 is class 10, not a class id from 1 to 9"},
        {"a TF entry above 1", [&] { checkTfidf({0.5, 1.5}, {0.5, 0.5}, 2, "v.tfidf"); },
         "v.tfidf: TF entry 2 is 1.5, outside [0, 1]"},
        {"a NaN TF entry", [&] { checkTfidf({nan, 1}, {0.5, 0.5}, 2, "v.tfidf"); },
         "v.tfidf: TF entry 1 is nan, outside [0, 1]"},
        {"an IDF partly NaN", [&] { checkTfidf({0.5, 0.5}, {nan, 1}, 2, "v.tfidf"); },
         "v.tfidf: IDF entry 1 is nan, outside [0, 1]"},
        {"an infinite IDF entry", [&] { checkTfidf({0.5, 0.5}, {0, inf}, 2, "v.tfidf"); },
         "v.tfidf: IDF entry 2 is inf, outside [0, 1]"},
        {"a short TF", [&] { checkTfidf({1}, {0.5, 0.5}, 2, "v.tfidf"); },
         "v.tfidf: \"TF\" and \"IDF\" must hold 2 entries"},
        // Written exactly: rounded to six digits it would read as 100, inside the range.
        {"an accuracy just above 100", [&] { Vec a = good; a[1] = 100.00000000000001; checkAccuracies(a, "a.bin"); },
         "a.bin: the accuracy of method 2 (TF -CS-3) is 100.00000000000001, outside [0, 100]"},
        {"a TF entry just above 1", [&] { checkTfidf({0, 1.0000000000000002}, {0.5, 0.5}, 2, "v.tfidf"); },
         "v.tfidf: TF entry 2 is 1.0000000000000002, outside [0, 1]"},
        // Term frequencies sum to 1: a vector of ones would weigh every codeword alike.
        {"TF entries summing to 16", [&] { checkTfidf(Vec(16, 1.0), Vec(16, 1.0 / 16), 16, "v.tfidf"); },
         "v.tfidf: the TF entries sum to 16, not to 1"},
        {"TF entries summing to 0.5", [&] { checkTfidf({0.25, 0.25}, {0.5, 0.5}, 2, "v.tfidf"); },
         "v.tfidf: the TF entries sum to 0.5, not to 1"},
        {"TF entries a thousandth short of 1", [&] { checkTfidf({0.5, 0.499}, {0.5, 0.5}, 2, "v.tfidf"); },
         "v.tfidf: the TF entries sum to 0.999, not to 1"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(dttest::raisesCvError(c.check, dttest::kAnyCode, c.message + advice)) << c.what;
    // The undefined IDF vector the stage itself stores, NaN in every entry, is read as it is.
    EXPECT_NO_THROW(checkTfidf({0.25, 0.75}, {nan, nan}, 2, "v.tfidf"));
    // Frequencies as the stage computes them sum to 1 up to rounding; a video without patches
    // has none.
    const std::vector<std::vector<int>> counts = {{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                                  {7, 3, 11, 1, 0, 5, 2, 9, 13, 1, 1, 3, 17, 19, 23, 29}};
    for (const std::vector<int>& Nk : counts) {
        Vec TF, IDF;
        tfidfVectors(Nk, Vec(16, 1.0), "v", TF, IDF);
        EXPECT_NO_THROW(checkTfidf(TF, IDF, 16, "v.tfidf"));
    }
    EXPECT_NO_THROW(checkTfidf(Vec(16, 0.0), Vec(16, nan), 16, "v.tfidf"));
    EXPECT_NO_THROW(checkPredictions({{1, 9, 1, 9, 1, 9, 1, 9}}, "r.bin"));
}

TEST(KestrelReport, NineLinesWithTwoDecimals) {
    const std::vector<double> avg = {87.5, 80, 66.666666, 100.0 / 3, 0, 100, 99.999, 12.344};
    EXPECT_EQ(formatAvgReport(avg),
              "Average Results for different Methods:\n"
              "TF -CS-1: 87.50%\n"
              "TF -CS-3: 80.00%\n"
              "TF -SR-1: 66.67%\n"
              "TF -SR-3: 33.33%\n"
              "IDF-CS-1: 0.00%\n"
              "IDF-CS-3: 100.00%\n"
              "IDF-SR-1: 100.00%\n"
              "IDF-SR-3: 12.34%\n");
}

}  // namespace
