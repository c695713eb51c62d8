// The filter-smoother of EM against the posterior of the joint Gaussian of states and frames.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "support/CvErrorCheck.h"
#include "support/LdsOracle.h"
#include "support/NaiveLinAlg.h"
#include "support/RandomDytex.h"
#include "video/MatVid.h"

using dttest::block;
using dttest::denseModel;
using dttest::maxAbsDiff;

namespace {


// The forms the prior covariance S0 takes: emptied by zeroCovariance, diagonal, full, or diagonal
// with its first variance set to exactly 0.
enum class Prior { Zero, Diag, Full, SingularDiag };

// One combination of the prior's form, a rank-deficient Q, and whether the model carries a frame
// mean that the "y" option removes.
struct Case {
    Prior S0;
    bool rankDeficientQ;
    bool withMean;
};

// Draws a model with a single-variance R, since dytex_kalman refuses any other R (see Errors). The
// rank-deficient Q is the 3 x 3 product v v' of a 3 x 2 factor, so that option fits only n = 3.
Dytex makeModel(const Case& c, int n, int m, uint64_t seed) {
    const auto S = c.S0 == Prior::Full ? CovMatrix::COV_FULL : CovMatrix::COV_DIAG;
    const auto Y = c.withMean ? DytexOptions::NONZERO_YMEAN : DytexOptions::ZERO_YMEAN;
    Dytex dt = dttest::randomDytex(DytexOptions(n, m, CovMatrix::COV_IID, S, Y), seed);
    if (c.S0 == Prior::Zero) dttest::zeroCovariance(dt.S0);
    if (c.S0 == Prior::SingularDiag) dt.S0.mtx.at<double>(0, 0) = 0.0;
    if (c.rankDeficientQ) {
        cv::Mat v = (cv::Mat_<double>(3, 2) << 1, 0.5, -2, 1, 0.5, 0);
        dt.Q.mtx = v * v.t();  // rank 2 of 3
    }
    return dt;
}

}  // namespace

// Smoothed means, covariances and lag-one covariances equal the posterior of the stacked
// states given all frames; the log-likelihoods equal the dense Gaussian and the cached filter.
TEST(KalmanSmoother, MatchesJointGaussianPosterior) {
    const int n = 3, m = 5, N = 3;
    std::vector<Case> cases;
    // 4 priors x 2 forms of Q x 2 mean settings give 16 cases, each run at tau 2 and 5.
    for (auto S : {Prior::Zero, Prior::Diag, Prior::Full, Prior::SingularDiag})
        for (bool q : {false, true})
            for (bool y : {false, true}) cases.push_back({S, q, y});
    for (int tau : {2, 5}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("tau=" + std::to_string(tau) + " S0=" + std::to_string(int(c.S0)) +
                         " rankDefQ=" + std::to_string(c.rankDeficientQ) +
                         " mean=" + std::to_string(c.withMean));
            // The same seeds are used for every case, so two cases differ only in the options
            // changed by makeModel.
            Dytex dt = makeModel(c, n, m, 21);
            cv::RNG rng(4);
            std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, N, tau, rng);
            std::vector<cv::Mat> xt;
            cv::Mat Vt, Vt1, L;
            // Vt and Vt1 are single cubes shared by all N sequences. The loop below checks them
            // against each sequence's posterior covariance, which depends on the model and not on
            // the frames.
            DytexKalmanFilter::dytex_kalman(dttest::sequenceCube(seqs), dt, c.withMean ? "y" : "", xt, Vt, Vt1, L);
            ASSERT_EQ(static_cast<int>(xt.size()), N);
            ASSERT_EQ(Vt.size[0], tau);
            ASSERT_EQ(Vt1.size[0], tau - 1);
            const dttest::LdsDense lds = denseModel(dt);
            DytexKalmanFilter kf(dt, tau);
            cv::Mat lik;
            kf.loglike(seqs, lik, false);
            for (int i = 0; i < N; i++) {
                cv::Mat mean, cov;
                // The mean is the stacked n*tau vector of states, and the covariance is its full
                // joint matrix. block picks state t, or the (t, s) block of that matrix.
                dttest::statePosterior(lds, seqs[i], mean, cov);
                ASSERT_EQ(xt[i].size(), cv::Size(tau, n));
                for (int t = 0; t < tau; t++) {
                    EXPECT_LT(maxAbsDiff(xt[i].col(t), block(mean, n, t)), 1e-9);
                    EXPECT_LT(maxAbsDiff(MatVid::frame(Vt, t), block(cov, n, t, t)), 1e-9);
                    if (t > 0) {
                        // Frame t-1 of Vt1 holds the covariance of x_t with x_{t-1}, the block
                        // just below the diagonal.
                        EXPECT_LT(maxAbsDiff(MatVid::frame(Vt1, t - 1), block(cov, n, t, t - 1)), 1e-9);
                    }
                }
                const double expected = dttest::logDensity(lds, seqs[i]);
                EXPECT_NEAR(L.at<double>(i), expected, 1e-9 * std::abs(expected));
                EXPECT_NEAR(L.at<double>(i), lik.at<double>(i), 1e-10 * std::abs(expected));
            }
        }
    }
}

// Sequences beyond one processing block get the same results as alone, the caller's cube is
// left unchanged by the mean removal, and "y" is found among other option letters.
TEST(KalmanSmoother, ManySequencesAndOptions) {
    Dytex dt = makeModel({Prior::Diag, false, true}, 3, 6, 5);
    cv::RNG rng(9);
    std::vector<cv::Mat> base = dttest::sampleSequences(dt, 3, 4, rng);
    std::vector<cv::Mat> many;
    // Sequence i repeats base[i % 3], so its results must match the three-sequence run at i % 3.
    for (int i = 0; i < 1100; i++) many.push_back(base[i % 3]);
    cv::Mat cube = dttest::sequenceCube(many);
    const cv::Mat before = cube.clone();

    std::vector<cv::Mat> xtFew, xtMany;
    cv::Mat Vt, Vt1, Lfew, Lmany;
    DytexKalmanFilter::dytex_kalman(dttest::sequenceCube(base), dt, "y", xtFew, Vt, Vt1, Lfew);
    // "xyz" must behave like "y". This call overwrites Vt and Vt1, so only xt and L are compared.
    DytexKalmanFilter::dytex_kalman(cube, dt, "xyz", xtMany, Vt, Vt1, Lmany);
    // An exact zero: the mean removal must work on a copy, not on the caller's cube.
    EXPECT_EQ(cv::norm(cube, before, cv::NORM_INF), 0.0);
    for (int i = 0; i < 1100; i++) {
        EXPECT_LT(maxAbsDiff(xtMany[i], xtFew[i % 3]), 1e-12);
        EXPECT_NEAR(Lmany.at<double>(i), Lfew.at<double>(i % 3), 1e-10);
    }
    // Without "y" the frames are taken as they are: a different likelihood.
    std::vector<cv::Mat> xt;
    cv::Mat L;
    DytexKalmanFilter::dytex_kalman(dttest::sequenceCube(base), dt, "", xt, Vt, Vt1, L);
    // The model has a nonzero Ymean, so frames left uncentred give a log-likelihood differing by
    // more than 1e-3.
    EXPECT_GT(std::abs(L.at<double>(0) - Lfew.at<double>(0)), 1e-3);
}

// A zero prior: the first filtered mean is mu0 and the first step contributes the density
// of y_0 under N(C mu0, r I).
TEST(KalmanSmoother, ZeroPriorFirstStep) {
    Dytex dt = makeModel({Prior::Zero, false, false}, 2, 4, 8);
    cv::RNG rng(1);
    std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, 1, 2, rng);
    std::vector<cv::Mat> xt;
    cv::Mat Vt, Vt1, L;
    DytexKalmanFilter::dytex_kalman(dttest::sequenceCube(seqs), dt, "", xt, Vt, Vt1, L);
    // With an iid R the single variance sits at (0, 0).
    const double r = dt.R.mtx.at<double>(0, 0);
    cv::Mat e0 = seqs[0].col(0) - dt.C * dt.mu0;
    // log N(e0; 0, r I) with m = 4 terms: -0.5 (4 ln r + |e0|^2 / r) - 2 ln 2 pi.
    const double step0 = -0.5 * (4 * std::log(r) + e0.dot(e0) / r) - 0.5 * 4 * std::log(2 * CV_PI);
    // Remaining step: y_1 ~ N(C A mu0, C Q C' + r I) given x_0 = mu0.
    dttest::LdsDense one = denseModel(dt);
    // A zero prior fixes x_0 = mu0, so x_1 ~ N(A mu0, Q). Scoring one frame under a dense model
    // with that prior gives the second step's term.
    one.mu0 = dt.A * dt.mu0;
    one.S0 = dt.Q.mtx.clone();
    const double step1 = dttest::logDensity(one, seqs[0].col(1));
    EXPECT_NEAR(L.at<double>(0), step0 + step1, 1e-9 * std::abs(step0 + step1));
    // Exact equality: a zero prior must leave the first smoothed covariance exactly zero, not zero
    // only to rounding.
    EXPECT_EQ(maxAbsDiff(MatVid::frame(Vt, 0), cv::Mat::zeros(2, 2, CV_64F)), 0.0);
    EXPECT_LT(maxAbsDiff(xt[0].col(0), dt.mu0), 1e-12);
}

TEST(KalmanSmoother, Errors) {
    Dytex dt = makeModel({Prior::Diag, false, false}, 2, 4, 3);
    cv::RNG rng(1);
    const cv::Mat cube = dttest::sequenceCube(dttest::sampleSequences(dt, 2, 3, rng));
    // Each output is preset to a 1 x 1 sentinel, so untouched() can check that every refused call
    // returned before resizing or filling any output.
    std::vector<cv::Mat> xt(1, cv::Mat::ones(1, 1, CV_64F));
    cv::Mat Vt = cv::Mat::ones(1, 1, CV_64F), Vt1 = Vt.clone(), L = Vt.clone();
    auto untouched = [&] {
        return xt.size() == 1 && Vt.total() == 1 && Vt1.total() == 1 && L.total() == 1;
    };

    // Full and diagonal R are both refused with the same message; only a single-variance R passes.
    Dytex full = dttest::randomDytex(
        DytexOptions(2, 4, CovMatrix::COV_FULL, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN), 3);
    EXPECT_CV_ERROR(DytexKalmanFilter::dytex_kalman(cube, full, "", xt, Vt, Vt1, L),
                    cv::Error::StsBackTrace, "TO DO");
    Dytex diag = dttest::randomDytex(
        DytexOptions(2, 4, CovMatrix::COV_DIAG, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN), 3);
    EXPECT_CV_ERROR(DytexKalmanFilter::dytex_kalman(cube, diag, "", xt, Vt, Vt1, L),
                    cv::Error::StsBackTrace, "TO DO");
    // An iid S0 is refused, while the diagonal and full priors of the first test pass.
    Dytex iidS0 = dttest::randomDytex(
        DytexOptions(2, 4, CovMatrix::COV_IID, CovMatrix::COV_IID, DytexOptions::ZERO_YMEAN), 3);
    EXPECT_CV_ERROR(DytexKalmanFilter::dytex_kalman(cube, iidS0, "", xt, Vt, Vt1, L),
                    cv::Error::StsBackTrace, "bad Sopt");
    // A cube whose frames hold 5 pixels against the model's m = 4.
    const cv::Mat wrongPixels = MatVid::create(3, 5, 2, CV_64F);
    EXPECT_CV_ERROR(DytexKalmanFilter::dytex_kalman(wrongPixels, dt, "", xt, Vt, Vt1, L),
                    cv::Error::StsBackTrace, "frames have 5 pixels, the model m=4");
    // Mean removal needs a mean.
    EXPECT_CV_ERROR(DytexKalmanFilter::dytex_kalman(cube, dt, "y", xt, Vt, Vt1, L), cv::Error::StsAssert,
                    "dt.Ymean.rows == m && dt.Ymean.cols == 1 && dt.Ymean.type() == CV_64F");
    EXPECT_TRUE(untouched());
}
