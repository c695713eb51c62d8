// Mixture construction, filters and classification, log-sum-exp and video conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "dytex/DytexMix.h"
#include "support/CvErrorCheck.h"
#include "support/dytexSampling.h"

namespace {

const int kRows = 3, kCols = 2, kM = 6, kN = 2, kTau = 5;

DytexMix twoComponentMix(DytexOptions::Ymean_type yopt, cv::RNG& rng) {
    DytexMix mix(DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, yopt));
    mix.dt.push_back(dttest::stableDytex(kN, kM, yopt, rng, 0.9, 1.0, 0.2, 0.05));
    mix.dt.push_back(dttest::stableDytex(kN, kM, yopt, rng, 0.5, 2.0, 0.1, 0.1));
    mix.alpha = {0.3, 0.7};
    return mix;
}

std::vector<cv::Mat> sampleFrom(const DytexMix& mix, int count, cv::RNG& rng) {
    std::vector<cv::Mat> Y;
    for (int i = 0; i < count; i++)
        Y.push_back(dttest::sampleVideo(mix.dt[i % mix.dt.size()], kTau, kRows, kCols, rng));
    return Y;
}

// tau x m x N cube of the sequences, as the EM filter-smoother takes them.
cv::Mat cubeOf(const std::vector<cv::Mat>& Y) {
    int sizes[3] = {kTau, kM, static_cast<int>(Y.size())};
    cv::Mat cube(3, sizes, CV_64F);
    for (size_t i = 0; i < Y.size(); i++) {
        cv::Mat cols = dttest::volumeToColumns(Y[i]);
        for (int t = 0; t < kTau; t++)
            for (int p = 0; p < kM; p++) cube.at<double>(t, p, static_cast<int>(i)) = cols.at<double>(p, t);
    }
    return cube;
}

const char* const kNoFilters =
    "getClasses: the mixture has no filters for its components (call setupKFB first)";

}  // namespace

// Column 0 sums two zeros: log(1 + 1) = log 2. In column 1, exp(-1e300) is 0 next to exp(0) = 1,
// so the result is exactly 0. Column 2 is all -inf, and the test expects NaN there. Column 3 adds
// two exp(1000), each beyond the double range, yet 1000 + log 2 comes out.
TEST(DytexMixLogtrick, EdgeColumns) {
    const double inf = std::numeric_limits<double>::infinity();
    cv::Mat lA = (cv::Mat_<double>(2, 4) << 0, -1e300, -inf, 1000,  //
                  0, 0, -inf, 1000);
    cv::Mat r = DytexMix::logtrick(lA);
    ASSERT_EQ(r.rows, 1);
    ASSERT_EQ(r.cols, 4);
    EXPECT_NEAR(r.at<double>(0), std::log(2.0), 1e-15);
    EXPECT_EQ(r.at<double>(1), 0.0);
    EXPECT_TRUE(std::isnan(r.at<double>(2)));
    // Naive exp overflows here; the shifted sum does not.
    EXPECT_NEAR(r.at<double>(3), 1000 + std::log(2.0), 1e-12);
}

// Entries drawn from [-20, 5] keep every exp(x) well inside the double range, so a plain sum of
// exponentials is an exact enough reference at 1e-13.
TEST(DytexMixLogtrick, MatchesDirectSumOnModerateValues) {
    cv::RNG rng(7);
    cv::Mat lA(5, 3, CV_64F);
    rng.fill(lA, cv::RNG::UNIFORM, -20, 5);
    cv::Mat r = DytexMix::logtrick(lA);
    for (int c = 0; c < 3; c++) {
        double s = 0;
        for (int i = 0; i < 5; i++) s += std::exp(lA.at<double>(i, c));
        EXPECT_NEAR(r.at<double>(c), std::log(s), 1e-13);
    }
    // A single-row input still gives one row, one log-sum-exp per column.
    EXPECT_EQ(DytexMix::logtrick(cv::Mat(1, 2, CV_64F, cv::Scalar(-3))).rows, 1);
}

// v holds 2 frames of 2 rows x 3 columns, with each value encoding its frame, row and column as
// 100f + 10y + x.
TEST(DytexMixConvertmovie, PixelsColumnByColumn) {
    int sizes[3] = {2, 2, 3};
    cv::Mat v(3, sizes, CV_64F);
    for (int f = 0; f < 2; f++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 3; x++) v.at<double>(f, y, x) = 100 * f + 10 * y + x;
    // The out-parameters start at -1 so the checks below show that convertmovie wrote each one.
    int sx = -1, sy = -1, sc = -1, cnorm = -1;
    cv::Mat out = DytexMix::convertmovie(v, sx, sy, sc, cnorm);
    ASSERT_EQ(out.rows, 6);
    ASSERT_EQ(out.cols, 2);
    EXPECT_EQ(sx, 3);
    EXPECT_EQ(sy, 2);
    EXPECT_EQ(sc, 1);
    EXPECT_EQ(cnorm, 0);
    for (int f = 0; f < 2; f++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 3; x++) EXPECT_EQ(out.at<double>(x * 2 + y, f), v.at<double>(f, y, x));
    EXPECT_EQ(out.at<double>(5, 1), 112.0);  // frame 1, row 1, column 2

    // A 2-D matrix is not a video: convertmovie returns an empty matrix and leaves the size
    // outputs as they were.
    sx = sy = sc = -7;
    EXPECT_TRUE(DytexMix::convertmovie(cv::Mat::ones(2, 2, CV_64F), sx, sy, sc, cnorm).empty());
    EXPECT_EQ(sx, -7);
}

// A newly built mixture has no components, weights, classes or filters, so setupKFB has nothing to
// build and kfb stays empty.
TEST(DytexMix, IsGT2AndConstruction) {
    EXPECT_FALSE(DytexMix::IsGT2(2));
    EXPECT_TRUE(DytexMix::IsGT2(3));
    DytexMix mix(DytexOptions(10, 49, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                              DytexOptions::NONZERO_YMEAN));
    EXPECT_EQ(mix.opt.n, 10);
    EXPECT_EQ(mix.opt.m, 49);
    EXPECT_EQ(mix.opt.Ropt, CovMatrix::COV_IID);
    EXPECT_EQ(mix.opt.Sopt, CovMatrix::COV_DIAG);
    EXPECT_EQ(mix.opt.Yopt, DytexOptions::NONZERO_YMEAN);
    EXPECT_TRUE(mix.dt.empty() && mix.alpha.empty() && mix.classes.empty() && mix.kfb.empty());
    mix.setupKFB(5);
    EXPECT_TRUE(mix.kfb.empty());
}

// The cached filters' log-likelihoods plus the log weights equal those of the EM
// filter-smoother run on the same sequences, for both mean modes.
TEST(DytexMixGetClasses, LogLikelihoodsMatchFilterSmoother) {
    for (auto yopt : {DytexOptions::ZERO_YMEAN, DytexOptions::NONZERO_YMEAN}) {
        // The seed depends on the mean mode, so each mode samples its own mixture and sequences.
        cv::RNG rng(11 + yopt);
        DytexMix mix = twoComponentMix(yopt, rng);
        std::vector<cv::Mat> Y = sampleFrom(mix, 7, rng);
        mix.setupKFB(kTau);
        // LLm starts as 1 x 1 CV_8U, and getClasses must replace it with a 7 x 2 CV_64F matrix:
        // one row per sequence, one column per component.
        cv::Mat LLm(1, 1, CV_8U);
        mix.getClasses(Y, LLm);
        ASSERT_EQ(LLm.rows, 7);
        ASSERT_EQ(LLm.cols, 2);
        ASSERT_EQ(LLm.type(), CV_64F);

        const cv::Mat cube = cubeOf(Y);
        std::vector<int> labels;
        mix.getClasses(Y, labels);
        ASSERT_EQ(labels.size(), 7u);
        for (int j = 0; j < 2; j++) {
            std::vector<cv::Mat> xt;
            cv::Mat Vt, Vt1, L;
            // The nonzero-mean mode passes "y" as the filter-smoother's flag string and the
            // zero-mean mode passes an empty one. L gets one log-likelihood per sequence in the
            // cube.
            DytexKalmanFilter::dytex_kalman(cube, mix.dt[j],
                                            yopt == DytexOptions::NONZERO_YMEAN ? "y" : "", xt,
                                            Vt, Vt1, L);
            for (int i = 0; i < 7; i++)
                EXPECT_NEAR(LLm.at<double>(i, j), L.at<double>(i) + std::log(mix.alpha[j]),
                            1e-8 * std::fabs(L.at<double>(i)))
                    << "yopt=" << yopt << " i=" << i << " j=" << j;
        }
        for (int i = 0; i < 7; i++) {
            // Labels count from 1. Label 2 is chosen only when column 1 is strictly larger, so a
            // tie goes to label 1.
            const int best = LLm.at<double>(i, 1) > LLm.at<double>(i, 0) ? 2 : 1;
            EXPECT_EQ(labels[i], best);
        }
    }
}

TEST(DytexMixGetClasses, TiesZeroWeightsAndAppending) {
    cv::RNG rng(3);
    DytexMix mix = twoComponentMix(DytexOptions::ZERO_YMEAN, rng);
    // Both components are identical and equally weighted, so every sequence scores a tie.
    mix.dt[1] = mix.dt[0];
    mix.alpha = {0.5, 0.5};
    std::vector<cv::Mat> Y = sampleFrom(mix, 4, rng);
    mix.setupKFB(kTau);

    // getClasses appends to labels. The entry 9 survives an empty input, and two calls on 4
    // sequences add 8 labels.
    std::vector<int> labels = {9};
    mix.getClasses(std::vector<cv::Mat>(), labels);
    EXPECT_EQ(labels, std::vector<int>{9});
    mix.getClasses(Y, labels);
    mix.getClasses(Y, labels);
    EXPECT_EQ(labels, (std::vector<int>{9, 1, 1, 1, 1, 1, 1, 1, 1}));  // ties go to the lower label

    // A weight of 0 makes log(0) = -inf in column 0 even though the dynamics match, so every
    // sequence goes to component 2.
    mix.alpha = {0.0, 1.0};
    cv::Mat LLm;
    mix.getClasses(Y, LLm);
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(std::isinf(LLm.at<double>(i, 0)) && LLm.at<double>(i, 0) < 0);
        EXPECT_TRUE(std::isfinite(LLm.at<double>(i, 1)));
    }
    // Cleared first because getClasses only appends.
    labels.clear();
    mix.getClasses(Y, labels);
    EXPECT_EQ(labels, (std::vector<int>{2, 2, 2, 2}));
}

TEST(DytexMixGetClasses, NeedsFiltersOfItsOwnComponents) {
    cv::RNG rng(5);
    DytexMix mix = twoComponentMix(DytexOptions::ZERO_YMEAN, rng);
    std::vector<cv::Mat> Y = sampleFrom(mix, 3, rng);
    cv::Mat LLm;
    // getClasses raises with code -1 when setupKFB has not been called.
    EXPECT_CV_ERROR(mix.getClasses(Y, LLm), -1, kNoFilters);

    mix.setupKFB(kTau);
    cv::Mat expected;
    mix.getClasses(Y, expected);

    // A copy must not use filters that refer to the source's components.
    DytexMix copy(mix);
    // Both the copy constructor and copy assignment leave kfb empty. After its own setupKFB, the
    // copy scores bit for bit like the source.
    EXPECT_TRUE(copy.kfb.empty());
    EXPECT_CV_ERROR(copy.getClasses(Y, LLm), -1, kNoFilters);
    DytexMix assigned;
    assigned = mix;
    EXPECT_TRUE(assigned.kfb.empty());
    copy.setupKFB(kTau);
    copy.getClasses(Y, LLm);
    EXPECT_EQ(cv::norm(LLm, expected, cv::NORM_INF), 0.0);

    // A moved mixture keeps working filters.
    DytexMix moved(std::move(mix));
    // A mixture made by moving keeps filters that work without another setupKFB.
    moved.getClasses(Y, LLm);
    EXPECT_EQ(cv::norm(LLm, expected, cv::NORM_INF), 0.0);

    // Growing the component list leaves the filters stale.
    moved.dt.push_back(moved.dt[0]);
    // With filters built for two components, a third component, even one of weight 0, makes
    // getClasses refuse.
    moved.alpha.push_back(0.0);
    EXPECT_CV_ERROR(moved.getClasses(Y, LLm), -1, kNoFilters);
}
