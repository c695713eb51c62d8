// Mixture construction, filters and classification, log-sum-exp and video conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "dytex/DytexMix.h"
#include "support/CvErrorCheck.h"
#include "support/StdoutCapture.h"
#include "support/RandomDytex.h"
#include "support/ThreadCount.h"

namespace {

const int kRows = 3, kCols = 2, kM = 6, kN = 2, kTau = 5;

DytexMix twoComponentMix(DytexOptions::Ymean_type yopt, cv::RNG& rng) {
    DytexMix mix(DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, yopt));
    mix.dt.push_back(dttest::randomDytex(dttest::orthogonalModel(kN, kM, yopt, 0.9, 1.0, 0.2, 0.05), rng));
    mix.dt.push_back(dttest::randomDytex(dttest::orthogonalModel(kN, kM, yopt, 0.5, 2.0, 0.1, 0.1), rng));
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

void expectSameMatrix(const cv::Mat& a, const cv::Mat& b, const char* what) {
    ASSERT_EQ(a.size, b.size) << what;
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << what;
}

// Equal up to rounding: relative to the larger entry of b.
void expectNear(const cv::Mat& a, const cv::Mat& b, const char* what) {
    ASSERT_EQ(a.size, b.size) << what;
    EXPECT_LE(cv::norm(a, b, cv::NORM_INF), 1e-10 * std::max(1.0, cv::norm(b, cv::NORM_INF))) << what;
}

}  // namespace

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
    EXPECT_EQ(DytexMix::logtrick(cv::Mat(1, 2, CV_64F, cv::Scalar(-3))).rows, 1);
}

TEST(DytexMixConvertmovie, PixelsColumnByColumn) {
    int sizes[3] = {2, 2, 3};
    cv::Mat v(3, sizes, CV_64F);
    for (int f = 0; f < 2; f++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 3; x++) v.at<double>(f, y, x) = 100 * f + 10 * y + x;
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

    sx = sy = sc = -7;
    EXPECT_TRUE(DytexMix::convertmovie(cv::Mat::ones(2, 2, CV_64F), sx, sy, sc, cnorm).empty());
    EXPECT_EQ(sx, -7);
}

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

// Components are numbered from 1 in messages, as the labels are.
TEST(DytexMixSetupKFB, ABlankComponentIsNamedByItsLabel) {
    cv::RNG rng(5);
    DytexMix mix = twoComponentMix(DytexOptions::ZERO_YMEAN, rng);
    mix.dt[1] = Dytex();
    EXPECT_CV_ERROR(mix.setupKFB(kTau), -1, dttest::containing("component 2 is a blank placeholder without a model"));
}

// The cached filters' log-likelihoods plus the log weights equal those of the EM
// filter-smoother run on the same sequences, for both mean modes.
TEST(DytexMixGetClasses, LogLikelihoodsMatchFilterSmoother) {
    for (auto yopt : {DytexOptions::ZERO_YMEAN, DytexOptions::NONZERO_YMEAN}) {
        cv::RNG rng(11 + yopt);
        DytexMix mix = twoComponentMix(yopt, rng);
        std::vector<cv::Mat> Y = sampleFrom(mix, 7, rng);
        mix.setupKFB(kTau);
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
            DytexKalmanFilter::dytex_kalman(cube, mix.dt[j],
                                            yopt == DytexOptions::NONZERO_YMEAN ? "y" : "", xt,
                                            Vt, Vt1, L);
            for (int i = 0; i < 7; i++)
                EXPECT_NEAR(LLm.at<double>(i, j), L.at<double>(i) + std::log(mix.alpha[j]),
                            1e-8 * std::fabs(L.at<double>(i)))
                    << "yopt=" << yopt << " i=" << i << " j=" << j;
        }
        for (int i = 0; i < 7; i++) {
            const int best = LLm.at<double>(i, 1) > LLm.at<double>(i, 0) ? 2 : 1;
            EXPECT_EQ(labels[i], best);
        }
    }
}

TEST(DytexMixGetClasses, TiesZeroWeightsAndAppending) {
    cv::RNG rng(3);
    DytexMix mix = twoComponentMix(DytexOptions::ZERO_YMEAN, rng);
    mix.dt[1] = mix.dt[0];
    mix.alpha = {0.5, 0.5};
    std::vector<cv::Mat> Y = sampleFrom(mix, 4, rng);
    mix.setupKFB(kTau);

    std::vector<int> labels = {9};
    mix.getClasses(std::vector<cv::Mat>(), labels);
    EXPECT_EQ(labels, std::vector<int>{9});
    mix.getClasses(Y, labels);
    mix.getClasses(Y, labels);
    EXPECT_EQ(labels, (std::vector<int>{9, 1, 1, 1, 1, 1, 1, 1, 1}));  // ties go to the lower label

    mix.alpha = {0.0, 1.0};
    cv::Mat LLm;
    mix.getClasses(Y, LLm);
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(std::isinf(LLm.at<double>(i, 0)) && LLm.at<double>(i, 0) < 0);
        EXPECT_TRUE(std::isfinite(LLm.at<double>(i, 1)));
    }
    labels.clear();
    mix.getClasses(Y, labels);
    EXPECT_EQ(labels, (std::vector<int>{2, 2, 2, 2}));
}

// A sequence that no component can explain (each gives it log-likelihood -inf) has no label:
// its posteriors would be 0/0. The labelling stops, naming the mixture's file and the
// sequence. One component at -inf only loses (above).
TEST(DytexMixGetClasses, SequenceThatNoComponentExplainsStopsTheLabelling) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::vector<double> LL;  // 3 sequences x 2 components
        int first;
    } cases[] = {
        {{-1, -2, -3, -4, -5, -6}, -1},
        {{-inf, -2, -3, -inf, -1e300, -inf}, -1},
        {{-1, -2, -inf, -inf, -inf, -inf}, 1},
        {{-inf, -inf, -1, -2, -inf, -inf}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(DytexMix::firstUnexplained(cv::Mat(c.LL, true).reshape(1, 3)), c.first);

    cv::RNG rng(3);
    DytexMix mix = twoComponentMix(DytexOptions::ZERO_YMEAN, rng);
    std::vector<cv::Mat> Y = sampleFrom(mix, 4, rng);
    mix.setupKFB(kTau);
    mix.alpha = {0.0, 0.0};
    mix.source = "../out/train.dtm";
    std::vector<int> labels;
    EXPECT_CV_ERROR(mix.getClasses(Y, labels), dttest::kAnyCode,
                    "no component of the mixture ../out/train.dtm can explain sequence 1 of 4: every component gives "
                    "it log-likelihood -inf");
    EXPECT_TRUE(labels.empty());
}

TEST(DytexMixGetClasses, NeedsFiltersOfItsOwnComponents) {
    cv::RNG rng(5);
    DytexMix mix = twoComponentMix(DytexOptions::ZERO_YMEAN, rng);
    std::vector<cv::Mat> Y = sampleFrom(mix, 3, rng);
    cv::Mat LLm;
    EXPECT_CV_ERROR(mix.getClasses(Y, LLm), -1, kNoFilters);

    mix.setupKFB(kTau);
    cv::Mat expected;
    mix.getClasses(Y, expected);

    // A copy must not use filters that refer to the source's components.
    DytexMix copy(mix);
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
    moved.getClasses(Y, LLm);
    EXPECT_EQ(cv::norm(LLm, expected, cv::NORM_INF), 0.0);

    // Growing the component list leaves the filters stale.
    moved.dt.push_back(moved.dt[0]);
    moved.alpha.push_back(0.0);
    EXPECT_CV_ERROR(moved.getClasses(Y, LLm), -1, kNoFilters);
}

// Learning and scoring from a training cube: the same numbers as from the list of
// sequences the cube holds.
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
    // The cube's fit sums over frames instead of forming the data matrix: the same model up
    // to rounding. A 2-state model of 6 pixels has well separated principal directions, so
    // the signs of C's columns agree. A single sequence of 5 frames (its first state is mu0, S0
    // is zero) is decomposed from the 6 x 5 data matrix by the per-sequence fit and from the
    // 6 x 6 scatter by the cube's: a state's sign may flip, with its column of C and its entries
    // of A, mu0, Q and S0.
    for (int count : {1, 9})
        for (auto yopt : {DytexOptions::ZERO_YMEAN, DytexOptions::NONZERO_YMEAN})
            for (CovMatrix::cov_type ropt : {CovMatrix::COV_IID, CovMatrix::COV_FULL}) {
            SCOPED_TRACE(testing::Message() << count << " " << yopt << " " << ropt);
            cv::RNG rng(5 + yopt);
            DytexMix mix = twoComponentMix(yopt, rng);
            const cv::Mat cube = DytexMix::packVideos(sampleFrom(mix, count, rng));
            std::vector<int> all;
            for (int i = 0; i < count; i++) all.push_back(i);
            DytexOptions opt = mix.opt;
            opt.Ropt = ropt;
            const Dytex fromList = DytexMix::initcluster_doretto(DytexMix::extractY(cube, all), opt);
            Dytex fromCube = DytexMix::initcluster_doretto(cube, opt);
            cv::Mat S = cv::Mat::eye(kN, kN, CV_64F);
            for (int j = 0; j < kN; j++)
                if (fromCube.C.col(j).dot(fromList.C.col(j)) < 0) S.at<double>(j, j) = -1;
            if (count == 9) {
                EXPECT_EQ(cv::countNonZero(S > 0), kN);  // many sequences: no flip
            }
            expectNear(fromCube.C * S, fromList.C, "C");
            expectNear(S * fromCube.A * S, fromList.A, "A");
            expectNear(S * fromCube.mu0, fromList.mu0, "mu0");
            expectNear(S * fromCube.Q.mtx * S, fromList.Q.mtx, "Q");
            expectNear(fromCube.R.mtx, fromList.R.mtx, "R");
            expectNear(fromCube.S0.mtx, fromList.S0.mtx, "S0");
            if (count == 1) {
                EXPECT_EQ(cv::countNonZero(fromCube.S0.mtx), 0);
            }
            if (yopt == DytexOptions::NONZERO_YMEAN) expectNear(fromCube.Ymean, fromList.Ymean, "Ymean");
            EXPECT_EQ(fromCube.vrows, 0);
            EXPECT_EQ(fromCube.vcols, 0);
        }
}

// A cube of several thousand sequences is summed in blocks of sequences on several threads:
// the model has the same bits for any thread count and is the per-sequence fit up to rounding.
TEST(DytexMixCube, LeastSquaresOverManyBlocksIsTheSameForAnyThreadCount) {
    for (auto yopt : {DytexOptions::ZERO_YMEAN, DytexOptions::NONZERO_YMEAN}) {
        SCOPED_TRACE(yopt);
        cv::RNG rng(41 + yopt);
        DytexMix mix = twoComponentMix(yopt, rng);
        const std::vector<cv::Mat> Y = sampleFrom(mix, 5000, rng);
        const cv::Mat cube = DytexMix::packVideos(Y);
        const Dytex fromList = DytexMix::initcluster_doretto(Y, mix.opt);
        Dytex one(mix.opt);
        for (int threads : {1, 2, 4}) {
            dttest::ThreadCount tc(threads);
            const Dytex fit = DytexMix::initcluster_doretto(cube, mix.opt);
            if (threads == 1) {
                one = fit;
                expectNear(fit.C, fromList.C, "C");
                expectNear(fit.A, fromList.A, "A");
                expectNear(fit.Q.mtx, fromList.Q.mtx, "Q");
                expectNear(fit.R.mtx, fromList.R.mtx, "R");
                expectNear(fit.S0.mtx, fromList.S0.mtx, "S0");
                if (yopt == DytexOptions::NONZERO_YMEAN) expectNear(fit.Ymean, fromList.Ymean, "Ymean");
                continue;
            }
            expectSameMatrix(fit.C, one.C, "C");
            expectSameMatrix(fit.A, one.A, "A");
            expectSameMatrix(fit.mu0, one.mu0, "mu0");
            expectSameMatrix(fit.Q.mtx, one.Q.mtx, "Q");
            expectSameMatrix(fit.R.mtx, one.R.mtx, "R");
            expectSameMatrix(fit.S0.mtx, one.S0.mtx, "S0");
        }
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
        EXPECT_LE(cv::norm(fromCube, fromList, cv::NORM_INF), 1e-9 * cv::norm(fromList, cv::NORM_INF));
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
    dttest::StdoutCapture quiet;
    fromVideos.learnWithSplitting(Y, em);
    fromCube.learnWithSplitting(DytexMix::packVideos(Y), em);
    ASSERT_EQ(fromCube.dt.size(), 2u);
    EXPECT_EQ(fromCube.alpha, fromVideos.alpha);
    EXPECT_EQ(fromCube.classes, fromVideos.classes);
    for (int j = 0; j < 2; j++) {
        expectSameMatrix(fromCube.dt[j].C, fromVideos.dt[j].C, "C");
        expectSameMatrix(fromCube.dt[j].A, fromVideos.dt[j].A, "A");
    }
    ASSERT_EQ(fromCube.kfb.size(), 2u) << "filters for the training length";
    EXPECT_EQ(fromCube.kfb[0].cachedLength(), kTau);
}

// Every entry point that takes a cube of sequences refuses what is not one by the same rule,
// with code -1 and its own name.
TEST(DytexMixCube, EntryPointsShareTheCubeCheck) {
    const EMOptions em(1, DytexRegOptions(CovMatrix::COV_REG_MIN, 1e-4, 1e-4, 1e-4), 1e-5, EMOptions::QUITE);
    const DytexOptions opt(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN);
    Dytex scored = dttest::randomDytex(opt, 4);
    const int sizes[3] = {kTau, kM, 8}, none[3] = {kTau, kM, 0};
    const cv::Mat cube(3, sizes, CV_64F, cv::Scalar(1.0));
    const cv::Range part[3] = {cv::Range::all(), cv::Range::all(), cv::Range(0, 4)};
    const std::pair<const char*, cv::Mat> bad[] = {
        {"not continuous", cube(part)},
        {"float elements", cv::Mat(3, sizes, CV_32F, cv::Scalar(1.0))},
        {"a matrix", cv::Mat(kM, kTau, CV_64F, cv::Scalar(1.0))},
        {"no sequence", cv::Mat(3, none, CV_64F)},
    };
    const std::pair<std::string, std::function<void(const cv::Mat&)>> entries[] = {
        {"getClasses", [&](const cv::Mat& Y) { DytexMix mix(opt); cv::Mat LL; mix.getClasses(Y, LL); }},
        {"learnWithSplitting", [&](const cv::Mat& Y) { DytexMix mix(opt); mix.learnWithSplitting(Y, em); }},
        {"learnLeastSquaresCube", [&](const cv::Mat& Y) { Dytex d(opt); d.learnLeastSquaresCube(Y); }},
        {"CubeSequences", [&](const cv::Mat& Y) { CubeSequences s(Y); }},
        {"runEM", [&](const cv::Mat& Y) { DytexMix mix(opt); mix.runEM(Y, em); }},
        {"loglikeCubeAll", [&](const cv::Mat& Y) { DytexKalmanFilter kf(scored, kTau); cv::Mat l; kf.loglikeCube(Y, l, false); }},
    };
    for (const auto& e : entries)
        for (const auto& b : bad) {
            SCOPED_TRACE(e.first + ", " + b.first);
            EXPECT_CV_ERROR(e.second(b.second), -1,
                            e.first + ": the sequences are not a continuous tau x m x N CV_64F cube");
        }
}

// What is a cube but holds a single frame has no transition to learn from; nothing is learned.
TEST(DytexMixCube, RefusesACubeOfOneFrame) {
    const EMOptions em(1, DytexRegOptions(CovMatrix::COV_REG_MIN, 1e-4, 1e-4, 1e-4), 1e-5, EMOptions::QUITE);
    const DytexOptions opt(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN);
    const int oneFrame[3] = {1, kM, 8};
    DytexMix mix(opt);
    EXPECT_CV_ERROR(mix.runEM(cv::Mat(3, oneFrame, CV_64F, cv::Scalar(1.0)), em), -1,
                    "runEM: videos need at least 2 frames, got 1");
    EXPECT_TRUE(mix.dt.empty());
}
