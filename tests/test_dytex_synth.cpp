// Synthesis: shapes, reproducibility, display, and a model recovered from its own samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "dytex/Dytex.h"
#include "support/CvErrorCheck.h"
#include "support/NaiveLinAlg.h"
#include "utils/eigc.h"
#include "video/MatVid.h"

using dttest::maxAbsDiff;

// The font library of the offscreen window system keeps a few allocations until exit;
// they are not this library's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

// n = 2 model with A a rotation by `angle` scaled by `radius`, orthonormal C.
Dytex rotationModel(int m, double radius, double angle, DytexOptions::Ymean_type Y) {
    Dytex dt(DytexOptions(2, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG, Y));
    dt.A = (cv::Mat_<double>(2, 2) << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle)) * radius;
    cv::Mat w, U, Vt;
    cv::SVD::compute(dttest::randomNormal(m, 2, 3), w, U, Vt);
    U.copyTo(dt.C);
    dt.mu0 = (cv::Mat_<double>(2, 1) << 1.0, -0.5);
    dt.Q.mtx = (cv::Mat_<double>(2, 2) << 0.1, 0.0, 0.0, 0.05);
    dt.S0.mtx = (cv::Mat_<double>(2, 1) << 0.2, 0.3);
    dt.R.mtx.setTo(0.01);
    if (Y == DytexOptions::NONZERO_YMEAN) dttest::randomNormal(m, 1, 4).copyTo(dt.Ymean);
    return dt;
}

}  // namespace

TEST(Synthesis, ShapesAndReproducibility) {
    Dytex dt = rotationModel(6, 0.9, 0.4, DytexOptions::NONZERO_YMEAN);
    dt.vrows = 2;
    dt.vcols = 3;
    cv::RNG rng(1);
    EXPECT_EQ(dt.synthesize(rng, 0, false, false, 25, 1, 0).size(), cv::Size(0, 6));
    EXPECT_EQ(rng.state, cv::RNG(1).state);  // nothing drawn

    cv::RNG r1(42), r2(42);
    const cv::Mat frames = dt.synthesize(r1, 5, false, false, 25, 1, 0);
    const cv::Mat video = dt.synthesize(r2, 5, true, false, 25, 1, 0);
    ASSERT_EQ(frames.size(), cv::Size(5, 6));
    ASSERT_EQ(video.dims, 3);
    EXPECT_EQ(video.size[0], 5);
    EXPECT_EQ(cv::norm(MatVid::vectorize(video, true), frames, cv::NORM_INF), 0.0);

    // The frames follow the state equation: y_t - Ymean lies in the span of C.
    for (int t = 0; t < 5; t++) {
        cv::Mat y = frames.col(t) - dt.Ymean;
        EXPECT_LT(maxAbsDiff(dt.C * (dt.C.t() * y), y), 1e-12);
    }

    // With a zero initial covariance every sequence starts exactly at C mu0 + Ymean (a new
    // model: a covariance keeps the square root of its first draw).
    Dytex still = rotationModel(6, 0.9, 0.4, DytexOptions::NONZERO_YMEAN);
    still.S0.mtx.setTo(0.0);
    cv::RNG r3(7);
    const cv::Mat start = still.synthesize(r3, 1, false, false, 25, 1, 0);
    EXPECT_LT(maxAbsDiff(start, still.C * still.mu0 + still.Ymean), 1e-12);
}

TEST(Synthesis, Errors) {
    Dytex dt = rotationModel(6, 0.9, 0.4, DytexOptions::ZERO_YMEAN);
    cv::RNG rng(1);
    EXPECT_CV_ERROR(dt.synthesize(rng, -1, false, false, 25, 1, 0), cv::Error::StsAssert, "tau>=0");
    EXPECT_CV_ERROR(dt.synthesize(rng, 3, true, false, 25, 1, 0), cv::Error::StsAssert,
                    "vrows != 0 && vcols != 0");
    EXPECT_CV_ERROR(dt.synthesize(rng, 3, false, true, 25, 1, 0), cv::Error::StsAssert,
                    "vrows != 0 && vcols != 0");
    dt.vrows = 2;
    dt.vcols = 3;
    EXPECT_CV_ERROR(dt.synthesize(rng, 3, false, true, 0, 1, 0), cv::Error::StsAssert, "fps > 0");
    EXPECT_CV_ERROR(dt.synthesize(rng, 3, false, true, -5, 1, 0), cv::Error::StsAssert, "fps > 0");
}

// Display shows the frames and returns nothing; a very high rate still waits 1 ms per frame.
TEST(Synthesis, Display) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    Dytex dt = rotationModel(6, 0.9, 0.4, DytexOptions::ZERO_YMEAN);
    dt.vrows = 2;
    dt.vcols = 3;
    cv::RNG rng(1);
    EXPECT_TRUE(dt.synthesize(rng, 3, true, true, 1e6, 50, 128).empty());
}

// A long sample learned back gives the spectrum of A, the state noise and the observation
// noise within sampling error. Observation noise is added here (synthesis draws none).
TEST(Synthesis, LearnedBackFromSamples) {
    const int m = 20, T = 4000;
    const double radius = 0.95, angle = 0.3, r = 1e-4;
    Dytex dt = rotationModel(m, radius, angle, DytexOptions::ZERO_YMEAN);
    cv::RNG rng(5);
    cv::Mat Y = dt.synthesize(rng, T, false, false, 25, 1, 0);
    cv::Mat noise(m, T, CV_64F);
    rng.fill(noise, cv::RNG::NORMAL, 0, std::sqrt(r));
    Y += noise;

    Dytex learned(DytexOptions(2, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN));
    learned.learnLeastSquares(Y);
    cv::Mat eig = eigc(learned.A);
    for (int i = 0; i < 2; i++) {
        const double re = eig.at<double>(i, 0), im = eig.at<double>(i, 1);
        EXPECT_NEAR(std::hypot(re, im), radius, 0.02);
        EXPECT_NEAR(std::abs(std::atan2(im, re)), angle, 0.03);
    }
    // The learned basis is a rotation of the true one: compare Q's eigenvalues.
    cv::Mat qEig;
    cv::eigen(learned.Q.mtx, qEig);
    EXPECT_NEAR(qEig.at<double>(0), 0.1, 0.01);
    EXPECT_NEAR(qEig.at<double>(1), 0.05, 0.005);
    // Principal components remove the noise along the n state directions.
    EXPECT_NEAR(learned.R.mtx.at<double>(0), r * (m - 2) / m, 0.05 * r);
}
