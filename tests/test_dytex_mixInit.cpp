// The summary component of a mixture and the extraction of sequences from a data cube.
#include <gtest/gtest.h>

#include <vector>

#include "dytex/DytexMix.h"
#include "support/NaiveLinAlg.h"
#include "support/RandomDytex.h"

using dttest::maxAbsDiff;

namespace {

const int kN = 3, kM = 8;


Dytex randomComponent(cv::RNG& rng, const cv::Mat& C) {
    Dytex d = dttest::randomDytex(dttest::orthogonalModel(kN, kM, DytexOptions::NONZERO_YMEAN), rng);
    if (!C.empty()) d.C = C.clone();
    cv::Mat G(kN, kN, CV_64F);
    rng.fill(G, cv::RNG::NORMAL, 0, 1);
    d.Q.mtx = G * G.t() + cv::Mat::eye(kN, kN, CV_64F);
    rng.fill(d.S0.mtx, cv::RNG::UNIFORM, 0.1, 2.0);
    d.R.mtx.at<double>(0) = rng.uniform(0.1, 1.0);
    return d;
}

}  // namespace

TEST(DytexMixExtractY, SequencesInIndexOrder) {
    int sizes[3] = {4, 5, 3};  // tau x dy x N
    cv::Mat cube(3, sizes, CV_64F);
    for (int t = 0; t < 4; t++)
        for (int p = 0; p < 5; p++)
            for (int i = 0; i < 3; i++) cube.at<double>(t, p, i) = 100 * i + 10 * t + p;
    std::vector<cv::Mat> Y = DytexMix::extractY(cube, {2, 0});
    ASSERT_EQ(Y.size(), 2u);
    const int seq[2] = {2, 0};
    for (int s = 0; s < 2; s++) {
        ASSERT_EQ(Y[s].rows, 5);
        ASSERT_EQ(Y[s].cols, 4);
        ASSERT_EQ(Y[s].type(), CV_64F);
        for (int p = 0; p < 5; p++)
            for (int t = 0; t < 4; t++) EXPECT_EQ(Y[s].at<double>(p, t), cube.at<double>(t, p, seq[s]));
    }
    Y[0].at<double>(0, 0) = -1;
    EXPECT_EQ(cube.at<double>(0, 0, 2), 200.0);  // no shared data
    EXPECT_TRUE(DytexMix::extractY(cube, {}).empty());
}

// One component with a full-rank C: the summary is the same process in another state basis,
// with only the diagonal of the mapped initial covariance kept.
TEST(DytexMixInitMultiple, SingleComponentIsTheSameProcess) {
    cv::RNG rng(1);
    DytexMix mix(DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                              DytexOptions::NONZERO_YMEAN));
    mix.dt.push_back(randomComponent(rng, cv::Mat()));
    mix.alpha.push_back(1.0);
    const Dytex& d = mix.dt[0];
    const Dytex s = mix.init_multiple_dt();

    EXPECT_FALSE(s.isempty);
    EXPECT_FALSE(s.isCvs);
    EXPECT_LE(maxAbsDiff(s.C.t() * s.C, cv::Mat::eye(kN, kN, CV_64F)), 1e-12);
    const cv::Mat F = s.C.t() * d.C;
    EXPECT_LE(maxAbsDiff(s.C * F, d.C), 1e-12);
    EXPECT_LE(maxAbsDiff(s.A, F * d.A * F.inv()), 1e-12);
    EXPECT_LE(maxAbsDiff(s.Q.mtx, F * d.Q.mtx * F.t()), 1e-12);
    EXPECT_LE(maxAbsDiff(s.mu0, F * d.mu0), 1e-12);
    EXPECT_LE(maxAbsDiff(s.S0.mtx, cv::Mat((F * cv::Mat::diag(d.S0.mtx) * F.t()).diag())), 1e-12);
    EXPECT_LE(maxAbsDiff(s.R.mtx, d.R.mtx), 0.0);
    EXPECT_LE(maxAbsDiff(s.Ymean, d.Ymean), 0.0);
    // The spectrum of A is basis independent.
    EXPECT_NEAR(cv::trace(s.A)[0], cv::trace(d.A)[0], 1e-12);
    EXPECT_NEAR(cv::determinant(s.A), cv::determinant(d.A), 1e-12);
}

// Components sharing one observation matrix map through one F; everything is a plain average.
TEST(DytexMixInitMultiple, IdenticalObservationMatricesAverage) {
    cv::RNG rng(2);
    cv::Mat H(kM, kN, CV_64F);
    rng.fill(H, cv::RNG::NORMAL, 0, 1);
    DytexMix mix(DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                              DytexOptions::NONZERO_YMEAN));
    for (int i = 0; i < 3; i++) {  // n * Kb > m: the summary comes from Call * Call'
        mix.dt.push_back(randomComponent(rng, H));
        mix.alpha.push_back(i == 0 ? 0.9 : 0.05);  // weights play no part
    }
    const Dytex s = mix.init_multiple_dt();
    const cv::Mat F = s.C.t() * H;
    cv::Mat A = cv::Mat::zeros(kN, kN, CV_64F), Q = A.clone(), mu0 = cv::Mat::zeros(kN, 1, CV_64F),
            S0 = mu0.clone(), Ym = cv::Mat::zeros(kM, 1, CV_64F);
    double r = 0;
    for (const Dytex& d : mix.dt) {
        A += F * d.A * F.inv() / 3;
        Q += F * d.Q.mtx * F.t() / 3;
        mu0 += F * d.mu0 / 3;
        S0 += cv::Mat((F * cv::Mat::diag(d.S0.mtx) * F.t()).diag()) / 3;
        Ym += d.Ymean / 3;
        r += d.R.mtx.at<double>(0) / 3;
    }
    EXPECT_LE(maxAbsDiff(s.C * F, H), 1e-12);
    EXPECT_LE(maxAbsDiff(s.A, A), 1e-11);
    EXPECT_LE(maxAbsDiff(s.Q.mtx, Q), 1e-11);
    EXPECT_LE(maxAbsDiff(s.mu0, mu0), 1e-12);
    EXPECT_LE(maxAbsDiff(s.S0.mtx, S0), 1e-12);
    EXPECT_LE(maxAbsDiff(s.Ymean, Ym), 1e-15);
    EXPECT_NEAR(s.R.mtx.at<double>(0), r, 1e-15);
}

TEST(DytexMixInitMultiple, ZeroMeanModeAveragesTheMeans) {
    cv::RNG rng(3);
    DytexMix mix(DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                              DytexOptions::ZERO_YMEAN));
    for (int i = 0; i < 2; i++) {
        Dytex d = randomComponent(rng, cv::Mat());
        d.dtopt.Yopt = DytexOptions::ZERO_YMEAN;
        mix.dt.push_back(d);
        mix.alpha.push_back(0.5);
    }
    mix.dt[1].Ymean = cv::Mat();  // an absent mean counts as zero
    const Dytex s = mix.init_multiple_dt();
    ASSERT_EQ(s.Ymean.rows, kM);
    EXPECT_LE(maxAbsDiff(s.Ymean, mix.dt[0].Ymean / 2), 1e-15);
}
