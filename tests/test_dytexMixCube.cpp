// Learning and scoring from a training cube: the same numbers as from the list of
// sequences the cube holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dytex/DytexMix.h"
#include "support/CvErrorCheck.h"
#include "support/StdoutCapture.h"
#include "support/dytexSampling.h"

namespace {

// Each frame has kRows x kCols = 6 = kM pixels, the state has kN = 2 dimensions, and each sequence
// has kTau frames.
const int kRows = 3, kCols = 2, kM = 6, kN = 2, kTau = 5;

// Both components are drawn from the same rng, so the samples that follow depend on this call
// coming first. The weights 0.3 and 0.7 sum to 1.
DytexMix twoComponentMix(DytexOptions::Ymean_type yopt, cv::RNG& rng) {
    DytexMix mix(DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, yopt));
    mix.dt.push_back(dttest::stableDytex(kN, kM, yopt, rng, 0.9, 1.0, 0.2, 0.05));
    mix.dt.push_back(dttest::stableDytex(kN, kM, yopt, rng, 0.5, 2.0, 0.1, 0.1));
    mix.alpha = {0.3, 0.7};
    return mix;
}

// Sequence i is drawn from component i mod 2. With 9 sequences, that gives 5 from component 0 and
// 4 from component 1.
std::vector<cv::Mat> sampleFrom(const DytexMix& mix, int count, cv::RNG& rng) {
    std::vector<cv::Mat> Y;
    for (int i = 0; i < count; i++)
        Y.push_back(dttest::sampleVideo(mix.dt[i % mix.dt.size()], kTau, kRows, kCols, rng));
    return Y;
}

// Sizes are compared before cv::norm because it needs arrays of equal size. A failed ASSERT here
// returns only from this helper, not from the test.
void expectSameMatrix(const cv::Mat& a, const cv::Mat& b, const char* what) {
    ASSERT_EQ(a.size, b.size) << what;
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << what;
}

}  // namespace

// Slot (t, p, i) of the cube is pixel p of frame t of video i, with pixels in the column-by-column
// order that volumeToColumns gives.
TEST(DytexMixCube, PackedVideosFillTheirSlotsColumnByColumn) {
    cv::RNG rng(3);
    const std::vector<cv::Mat> Y = sampleFrom(twoComponentMix(DytexOptions::ZERO_YMEAN, rng), 4, rng);
    const cv::Mat cube = DytexMix::packVideos(Y);
    ASSERT_EQ(cube.dims, 3);
    EXPECT_TRUE(cube.isContinuous());
    ASSERT_EQ(cube.size[0], kTau);
    ASSERT_EQ(cube.size[1], kM);
    ASSERT_EQ(cube.size[2], 4);
    for (int i = 0; i < 4; i++) {
        const cv::Mat cols = dttest::volumeToColumns(Y[i]);  // m x tau, pixels column by column
        for (int t = 0; t < kTau; t++)
            for (int p = 0; p < kM; p++) ASSERT_EQ(cube.at<double>(t, p, i), cols.at<double>(p, t));
    }
}

TEST(DytexMixCube, LeastSquaresFromTheCubeEqualsThePerSequenceFit) {
    for (auto yopt : {DytexOptions::ZERO_YMEAN, DytexOptions::NONZERO_YMEAN}) {
        SCOPED_TRACE(yopt);
        cv::RNG rng(5 + yopt);
        DytexMix mix = twoComponentMix(yopt, rng);
        const cv::Mat cube = DytexMix::packVideos(sampleFrom(mix, 9, rng));
        std::vector<int> all;
        for (int i = 0; i < 9; i++) all.push_back(i);
        // extractY with indices 0 to 8 takes every sequence back out of the cube, so both fits see
        // the same data and must agree exactly.
        const Dytex fromList = DytexMix::initcluster_doretto(DytexMix::extractY(cube, all), mix.opt);
        const Dytex fromCube = DytexMix::initcluster_doretto(cube, mix.opt);
        expectSameMatrix(fromCube.C, fromList.C, "C");
        expectSameMatrix(fromCube.A, fromList.A, "A");
        expectSameMatrix(fromCube.mu0, fromList.mu0, "mu0");
        expectSameMatrix(fromCube.Q.mtx, fromList.Q.mtx, "Q");
        expectSameMatrix(fromCube.R.mtx, fromList.R.mtx, "R");
        expectSameMatrix(fromCube.S0.mtx, fromList.S0.mtx, "S0");
        if (yopt == DytexOptions::NONZERO_YMEAN) expectSameMatrix(fromCube.Ymean, fromList.Ymean, "Ymean");
        // The cube records only m pixels per frame, with no height or width, and the model fitted
        // from it has vrows and vcols of 0.
        EXPECT_EQ(fromCube.vrows, 0);
        EXPECT_EQ(fromCube.vcols, 0);
    }
}

TEST(DytexMixCube, ScoresAndLabelsEqualThoseOfTheSequenceList) {
    for (auto yopt : {DytexOptions::ZERO_YMEAN, DytexOptions::NONZERO_YMEAN}) {
        SCOPED_TRACE(yopt);
        cv::RNG rng(21 + yopt);
        DytexMix mix = twoComponentMix(yopt, rng);
        const std::vector<cv::Mat> Y = sampleFrom(mix, 11, rng);
        mix.setupKFB(kTau);
        cv::Mat fromList, fromCube;
        mix.getClasses(Y, fromList);
        mix.getClasses(DytexMix::packVideos(Y), fromCube);
        ASSERT_EQ(fromCube.rows, 11);
        ASSERT_EQ(fromCube.cols, 2);
        // Scores may differ only by 1e-9 times the largest magnitude among the list's scores.
        EXPECT_LE(cv::norm(fromCube, fromList, cv::NORM_INF), 1e-9 * cv::norm(fromList, cv::NORM_INF));
        // Both label vectors start with 7, and each call appends the 11 labels after it.
        std::vector<int> listLabels{7}, cubeLabels{7};
        mix.getClasses(Y, listLabels);
        mix.getClasses(DytexMix::packVideos(Y), cubeLabels);
        EXPECT_EQ(cubeLabels, listLabels) << "appended after the existing entry";
    }
}

TEST(DytexMixCube, LearningFromTheCubeEqualsLearningFromTheVideos) {
    cv::RNG rng(8);
    const std::vector<cv::Mat> Y = sampleFrom(twoComponentMix(DytexOptions::NONZERO_YMEAN, rng), 24, rng);
    const DytexRegOptions reg(CovMatrix::COV_REG_MIN, 1e-4, 1e-4, 1e-4);
    const EMOptions em(2, reg, 1e-5, EMOptions::QUITE);
    const DytexOptions opt(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    DytexMix fromVideos(opt), fromCube(opt);
    // Swallows what learning prints, so the test output stays clean.
    dttest::StdoutCapture quiet;
    fromVideos.learnWithSplitting(Y, em);
    fromCube.learnWithSplitting(DytexMix::packVideos(Y), em);
    ASSERT_EQ(fromCube.dt.size(), 2u);
    // The weights and classes must match exactly, and so must C and A for each learned component.
    EXPECT_EQ(fromCube.alpha, fromVideos.alpha);
    EXPECT_EQ(fromCube.classes, fromVideos.classes);
    for (int j = 0; j < 2; j++) {
        expectSameMatrix(fromCube.dt[j].C, fromVideos.dt[j].C, "C");
        expectSameMatrix(fromCube.dt[j].A, fromVideos.dt[j].A, "A");
    }
    ASSERT_EQ(fromCube.kfb.size(), 2u) << "filters for the training length";
    // The filters are built for the training length, with a first dimension of kTau = 5.
    EXPECT_EQ(fromCube.kfb[0].cache_Kt.size[0], kTau);
}

TEST(DytexMixCube, RefusesWhatIsNotATrainingCube) {
    const EMOptions em(1, DytexRegOptions(CovMatrix::COV_REG_MIN, 1e-4, 1e-4, 1e-4), 1e-5, EMOptions::QUITE);
    const DytexOptions opt(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN);
    const char* notACube = "runEM: the training sequences are not a continuous tau x m x N CV_64F cube";
    const int sizes[3] = {kTau, kM, 8};
    const cv::Mat cube(3, sizes, CV_64F, cv::Scalar(1.0));
    const cv::Range all = cv::Range::all();
    // Keeping sequences 0 to 3 of 8 along the last axis leaves gaps, so this view of the cube is
    // not continuous.
    const cv::Range part[3] = {all, all, cv::Range(0, 4)};
    const int oneFrame[3] = {1, kM, 8};
    struct Case {
        const char* what;
        cv::Mat Y;
        std::string err;
    };
    const Case cases[] = {
        {"not continuous", cube(part), notACube},
        {"float elements", cv::Mat(3, sizes, CV_32F, cv::Scalar(1.0)), notACube},
        {"a matrix", cv::Mat(kM, kTau, CV_64F, cv::Scalar(1.0)), notACube},
        {"one frame", cv::Mat(3, oneFrame, CV_64F, cv::Scalar(1.0)), "runEM: videos need at least 2 frames, got 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DytexMix mix(opt);
        EXPECT_CV_ERROR(mix.runEM(c.Y, em), -1, c.err);
        // Each refusal happens before any component is added.
        EXPECT_TRUE(mix.dt.empty());
    }
}
