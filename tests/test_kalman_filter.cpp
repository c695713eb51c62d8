// The cached Kalman filter against the dense Gaussian of the stacked frames.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "dytex/detail/KalmanCore.h"
#include "support/CvErrorCheck.h"
#include "support/LdsOracle.h"
#include "support/RandomDytex.h"
#include "video/MatVid.h"

using dttest::denseModel;
using dttest::randomDytex;

namespace {

enum class Prior { Zero, Diag, Full, SingularDiag };

struct Case {
    CovMatrix::cov_type R;
    Prior S0;
    DytexOptions::Ymean_type Y;
};

std::string name(const Case& c) {
    const char* priors[] = {"zero", "diag", "full", "singular-diag"};
    return CovMatrix::cov_type_to_string(c.R) + "/" + priors[static_cast<int>(c.S0)] + "/" +
           (c.Y == DytexOptions::NONZERO_YMEAN ? "mean" : "nomean");
}

Dytex makeModel(const Case& c, int n, int m, uint64_t seed) {
    const CovMatrix::cov_type S =
        c.S0 == Prior::Full ? CovMatrix::COV_FULL : CovMatrix::COV_DIAG;
    Dytex dt = randomDytex(DytexOptions(n, m, c.R, S, c.Y), seed);
    if (c.S0 == Prior::Zero) dttest::zeroCovariance(dt.S0);
    if (c.S0 == Prior::SingularDiag) dt.S0.mtx.at<double>(1, 0) = 0.0;
    return dt;
}

double relErr(double a, double b) { return std::abs(a - b) / std::max(1.0, std::abs(b)); }

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (auto R : {CovMatrix::COV_FULL, CovMatrix::COV_DIAG, CovMatrix::COV_IID})
        for (auto S : {Prior::Zero, Prior::Diag, Prior::Full, Prior::SingularDiag})
            for (auto Y : {DytexOptions::ZERO_YMEAN, DytexOptions::NONZERO_YMEAN})
                cases.push_back({R, S, Y});
    return cases;
}

}  // namespace

// Log-likelihood and Mahalanobis sum of every sequence equal the dense Gaussian of its
// stacked frames, for every R kind, prior and mean mode; the cached, uncached and old
// routines and the cached scoring of a cube of raw observations (frame t, pixel p, sequence
// i) agree, also on sequences shorter than the cached length.
TEST(KalmanFilter, MatchesDenseGaussian) {
    const int n = 3, m = 5, tau = 6, N = 3;
    for (const Case& c : allCases()) {
        SCOPED_TRACE(name(c));
        Dytex dt = makeModel(c, n, m, 7);
        cv::RNG rng(11);
        std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, N, tau, rng);
        const dttest::LdsDense lds = denseModel(dt);
        DytexKalmanFilter kf(dt, tau);
        for (int len : {tau, 2}) {
            std::vector<cv::Mat> cut;
            for (const cv::Mat& s : seqs) cut.push_back(s.colRange(0, len).clone());
            cv::Mat cube = MatVid::create(len, m, N, CV_64F);
            for (int i = 0; i < N; i++)
                for (int t = 0; t < len; t++)
                    for (int p = 0; p < m; p++) cube.at<double>(t, p, i) = cut[i].at<double>(p, t);
            const cv::Mat cubeBefore = cube.clone();
            cv::Mat lik, mahal, likStatic, mahalStatic, likOld, mahalOld, likCube, mahalCube;
            kf.loglike(cut, lik, false);
            kf.loglike(cut, mahal, true);
            kf.loglikeCube(cube, likCube, false);
            kf.loglikeCube(cube, mahalCube, true);
            EXPECT_EQ(cv::norm(cube, cubeBefore, cv::NORM_INF), 0.0);
            DytexKalmanFilter::loglike(dt, cut, likStatic, false);
            DytexKalmanFilter::loglike(dt, cut, mahalStatic, true);
            DytexKalmanFilter::loglike_old(dt, cut, likOld, false);
            DytexKalmanFilter::loglike_old(dt, cut, mahalOld, true);
            ASSERT_EQ(lik.size(), cv::Size(N, 1));
            for (int i = 0; i < N; i++) {
                EXPECT_LT(relErr(lik.at<double>(i), dttest::logDensity(lds, cut[i])), 1e-9);
                EXPECT_LT(relErr(mahal.at<double>(i), dttest::mahalanobis(lds, cut[i])), 1e-9);
                EXPECT_EQ(likCube.at<double>(i), lik.at<double>(i));
                EXPECT_EQ(mahalCube.at<double>(i), mahal.at<double>(i));
                EXPECT_DOUBLE_EQ(likStatic.at<double>(i), lik.at<double>(i));
                EXPECT_DOUBLE_EQ(mahalStatic.at<double>(i), mahal.at<double>(i));
                EXPECT_EQ(likOld.at<double>(i), likStatic.at<double>(i));
                EXPECT_EQ(mahalOld.at<double>(i), mahalStatic.at<double>(i));
                // One sequence alone: the products run on one column, so only rounding differs.
                EXPECT_LT(relErr(kf.loglike(cut[i], false), lik.at<double>(i)), 1e-13);
                EXPECT_LT(relErr(DytexKalmanFilter::loglike(dt, cut[i], true), mahal.at<double>(i)), 1e-13);
            }
        }
    }
}

// A singular, non-zero predicted covariance (rank-deficient Q with a zero prior, so that
// P_{1|0} = Q) is handled exactly.
TEST(KalmanFilter, RankDeficientStateNoise) {
    const int n = 3, m = 5, tau = 5;
    for (auto R : {CovMatrix::COV_FULL, CovMatrix::COV_DIAG, CovMatrix::COV_IID}) {
        SCOPED_TRACE(CovMatrix::cov_type_to_string(R));
        Dytex dt = makeModel({R, Prior::Zero, DytexOptions::ZERO_YMEAN}, n, m, 3);
        cv::Mat v = (cv::Mat_<double>(3, 1) << 1, -2, 0.5);
        dt.Q.mtx = v * v.t();  // rank 1
        cv::RNG rng(5);
        std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, 2, tau, rng);
        DytexKalmanFilter kf(dt, tau);
        cv::Mat lik;
        kf.loglike(seqs, lik, false);
        const dttest::LdsDense lds = denseModel(dt);
        for (int i = 0; i < 2; i++)
            EXPECT_LT(relErr(lik.at<double>(i), dttest::logDensity(lds, seqs[i])), 1e-9);
    }
}

// With hundreds of pixels and a small noise variance det(icv) ~ r^-m is far beyond the
// range of a double; the log-determinant term must stay finite and right.
TEST(KalmanFilter, LargeFramesKeepLogDeterminantFinite) {
    const int n = 2, m = 300, tau = 2;
    for (auto R : {CovMatrix::COV_FULL, CovMatrix::COV_DIAG, CovMatrix::COV_IID}) {
        SCOPED_TRACE(CovMatrix::cov_type_to_string(R));
        Dytex dt = makeModel({R, Prior::Diag, DytexOptions::ZERO_YMEAN}, n, m, 9);
        dt.R.mtx *= 1e-3;
        cv::RNG rng(2);
        std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, 1, tau, rng);
        DytexKalmanFilter kf(dt, tau);
        for (int t = 0; t < tau; t++) EXPECT_TRUE(std::isfinite(kf.cache_detMt.at<double>(t)));
        const double expected = dttest::logDensity(denseModel(dt), seqs[0]);
        EXPECT_LT(relErr(kf.loglike(seqs[0], false), expected), 1e-9);
    }
}

// With a zero prior and a diagonal or single-variance R, the first inverse innovation
// covariance is R^-1 exactly.
TEST(KalmanFilter, ZeroPriorFirstStepIsInverseNoise) {
    for (auto R : {CovMatrix::COV_DIAG, CovMatrix::COV_IID}) {
        Dytex dt = makeModel({R, Prior::Zero, DytexOptions::ZERO_YMEAN}, 2, 4, 1);
        dytex_detail::KalmanCore core(dt);
        core.step(0);
        dytex_detail::RowMatrix K(2, 4), icv(4, 4);
        core.innovationForm(K, icv);
        const cv::Mat expected = dt.R.inv().toFullMatrix();
        EXPECT_EQ((icv - dytex_detail::eigenView(expected)).cwiseAbs().maxCoeff(), 0.0);
    }
}

// The filter keeps the m x m gains and inverse innovation covariances only where its scoring
// reads them, an R that is not positive definite; the whitened factors score every other R.
TEST(KalmanFilter, DenseCachesOnlyForSingularNoise) {
    const int n = 2, m = 5, tau = 3;
    for (auto R : {CovMatrix::COV_FULL, CovMatrix::COV_DIAG, CovMatrix::COV_IID}) {
        for (const bool zeroVariance : {false, true}) {
            SCOPED_TRACE(CovMatrix::cov_type_to_string(R) + (zeroVariance ? " with R = 0" : ""));
            Dytex dt = makeModel({R, Prior::Diag, DytexOptions::ZERO_YMEAN}, n, m, 4);
            if (zeroVariance) dt.R.mtx.setTo(0.0);
            DytexKalmanFilter kf(dt, tau);
            EXPECT_EQ(kf.cachedLength(), tau);
            if (!zeroVariance) {
                EXPECT_TRUE(kf.cache_Kt.empty());
                EXPECT_TRUE(kf.cache_invMt.empty());
                continue;
            }
            ASSERT_EQ(kf.cache_Kt.dims, 3);
            ASSERT_EQ(kf.cache_invMt.dims, 3);
            EXPECT_EQ(std::vector<int>(kf.cache_Kt.size.p, kf.cache_Kt.size.p + 3), (std::vector<int>{tau, n, m}));
            EXPECT_EQ(std::vector<int>(kf.cache_invMt.size.p, kf.cache_invMt.size.p + 3), (std::vector<int>{tau, m, m}));
        }
    }
}

// Many sequences are scored in column blocks: the result of each does not depend on the
// others, identical sequences score identically to the last bit wherever they lie in a block
// (whole vectors of a wide block, or the columns past them in a block of three), and the
// cached, uncached and old routines agree across blocks, with the sequences read from a list
// or in place from a cube.
TEST(KalmanFilter, ManySequencesScoreLikeFew) {
    for (auto R : {CovMatrix::COV_FULL, CovMatrix::COV_DIAG, CovMatrix::COV_IID}) {
        SCOPED_TRACE(CovMatrix::cov_type_to_string(R));
        Dytex dt = makeModel({R, Prior::Diag, DytexOptions::NONZERO_YMEAN}, 3, 6, 4);
        cv::RNG rng(8);
        std::vector<cv::Mat> base = dttest::sampleSequences(dt, 3, 5, rng);
        std::vector<cv::Mat> many;
        for (int i = 0; i < 1300; i++) many.push_back(base[i % 3]);
        DytexKalmanFilter kf(dt, 5);
        cv::Mat few, all, allCube, allStatic, allOld;
        kf.loglike(base, few, false);
        kf.loglike(many, all, false);
        kf.loglikeCube(dttest::sequenceCube(many), allCube, false);
        DytexKalmanFilter::loglike(dt, many, allStatic, false);
        DytexKalmanFilter::loglike_old(dt, many, allOld, false);
        for (int i = 0; i < 1300; i++) {
            EXPECT_EQ(all.at<double>(i), few.at<double>(i % 3));
            EXPECT_EQ(allCube.at<double>(i), all.at<double>(i));
            EXPECT_EQ(allStatic.at<double>(i), all.at<double>(i));
            EXPECT_EQ(allOld.at<double>(i), allStatic.at<double>(i));
        }
    }
}

// Sequences are read where they lie, whatever their layout: matrices and volumes of doubles,
// views with gaps between rows or frames, and other element types (converted once) all score
// exactly like the same frames given as a plain m x tau matrix, also mixed in one list.
TEST(KalmanFilter, SequenceLayouts) {
    const int rows = 2, cols = 3, m = rows * cols, tau = 4;
    Dytex dt = makeModel({CovMatrix::COV_DIAG, Prior::Diag, DytexOptions::NONZERO_YMEAN}, 2, m, 5);
    dt.vrows = rows;
    dt.vcols = cols;
    cv::RNG rng(6);
    cv::Mat Y = dttest::sampleSequences(dt, 1, tau, rng)[0];
    Y.convertTo(Y, CV_32F);  // values that single precision holds exactly
    Y.convertTo(Y, CV_64F);
    const cv::Mat volume = MatVid::unvectorize(Y, rows, cols);

    // A volume inside a larger one: every frame row and every frame has a gap after it.
    const cv::Mat big = MatVid::create(tau + 1, rows + 1, cols + 2, CV_64F);
    const cv::Mat volumeView = MatVid::subvid(big, 1, tau + 1, 1, rows + 1, 2, cols + 2);
    volume.copyTo(volumeView);
    // A matrix inside a wider one: a gap after every row.
    cv::Mat wide(m, tau + 3, CV_64F, cv::Scalar(0));
    Y.copyTo(wide.colRange(1, tau + 1));
    const cv::Mat matrixView = wide.colRange(1, tau + 1);
    cv::Mat volume32, matrix32;
    volume.convertTo(volume32, CV_32F);
    Y.convertTo(matrix32, CV_32F);
    ASSERT_FALSE(volumeView.isContinuous());
    ASSERT_FALSE(matrixView.isContinuous());

    DytexKalmanFilter kf(dt, tau);
    cv::Mat ref, lik;
    kf.loglike(std::vector<cv::Mat>{Y}, ref, false);
    const std::vector<cv::Mat> layouts{Y, volume, volumeView, matrixView, volume32, matrix32};
    kf.loglike(layouts, lik, false);
    for (int i = 0; i < static_cast<int>(layouts.size()); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lik.at<double>(i), ref.at<double>(0));
    }
}

// Videos given as volumes score like the same frames given vectorised, and copies of a
// filter share its caches.
TEST(KalmanFilter, VolumesAndCopies) {
    Dytex dt = makeModel({CovMatrix::COV_DIAG, Prior::Full, DytexOptions::NONZERO_YMEAN}, 2, 6, 6);
    dt.vrows = 2;
    dt.vcols = 3;
    cv::RNG rng(3);
    std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, 2, 4, rng);
    std::vector<cv::Mat> vols;
    for (const cv::Mat& s : seqs) vols.push_back(MatVid::unvectorize(s, 2, 3));
    DytexKalmanFilter kf(dt, 4);
    DytexKalmanFilter copy = kf;
    EXPECT_EQ(copy.cache_detMt.data, kf.cache_detMt.data);
    cv::Mat a, b;
    kf.loglike(seqs, a, false);
    copy.loglike(vols, b, false);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

// The result matrix is reused when it has the right shape, reallocated otherwise, and
// scoring twice gives the same numbers.
TEST(KalmanFilter, ResultReuse) {
    Dytex dt = makeModel({CovMatrix::COV_IID, Prior::Diag, DytexOptions::ZERO_YMEAN}, 2, 4, 2);
    cv::RNG rng(1);
    std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, 3, 4, rng);
    DytexKalmanFilter kf(dt, 4);
    cv::Mat lik(1, 3, CV_64F, cv::Scalar(123.0));
    const uchar* data = lik.data;
    kf.loglike(seqs, lik, false);
    EXPECT_EQ(lik.data, data);
    cv::Mat again(2, 2, CV_32F);
    kf.loglike(seqs, again, false);
    EXPECT_EQ(again.size(), cv::Size(3, 1));
    EXPECT_EQ(again.type(), CV_64F);
    EXPECT_EQ(cv::norm(lik, again, cv::NORM_INF), 0.0);
}

TEST(KalmanFilter, RejectsBadSequences) {
    Dytex dt = makeModel({CovMatrix::COV_IID, Prior::Diag, DytexOptions::ZERO_YMEAN}, 2, 6, 2);
    dt.vrows = 2;
    dt.vcols = 3;
    DytexKalmanFilter kf(dt, 4);
    cv::Mat lik(1, 1, CV_64F, cv::Scalar(5.0));
    const cv::Mat ok(6, 4, CV_64F, cv::Scalar(0.1));
    const std::vector<cv::Mat> tooLong{cv::Mat(6, 5, CV_64F, cv::Scalar(0.1))};
    EXPECT_CV_ERROR(kf.loglike(tooLong, lik, false), cv::Error::StsAssert,
                    "tau <= (*cache_detMt).cols");
    const std::vector<cv::Mat> unequal{ok, ok.colRange(0, 3).clone()};
    EXPECT_CV_ERROR(kf.loglike(unequal, lik, false), cv::Error::StsAssert, "tau == Y[i].cols");
    EXPECT_CV_ERROR(DytexKalmanFilter::loglike_old(dt, unequal, lik, false), cv::Error::StsAssert,
                    "tau == Y[i].cols");
    const std::vector<cv::Mat> wrongPixels{ok, cv::Mat(5, 4, CV_64F, cv::Scalar(0.1))};
    EXPECT_CV_ERROR(kf.loglike(wrongPixels, lik, false), cv::Error::StsBackTrace,
                    "frames have 5 pixels, the model m=6");
    const std::vector<cv::Mat> wrongFrame{MatVid::create(4, 3, 2, CV_64F)};
    EXPECT_CV_ERROR(kf.loglike(wrongFrame, lik, false), cv::Error::StsAssert,
                    "vrows == vin.size[1] && vcols == vin.size[2]");
    EXPECT_CV_ERROR(kf.loglike(std::vector<cv::Mat>(), lik, false), cv::Error::StsBackTrace,
                    "no sequences to score");
    // Nothing was written by the failed calls.
    EXPECT_EQ(lik.at<double>(0), 5.0);
}

TEST(KalmanFilter, CubeRejectsWrongShapes) {
    Dytex dt = makeModel({CovMatrix::COV_IID, Prior::Diag, DytexOptions::ZERO_YMEAN}, 2, 6, 2);
    DytexKalmanFilter kf(dt, 4);
    cv::Mat lik(1, 1, CV_64F, cv::Scalar(5.0));
    EXPECT_CV_ERROR(kf.loglikeCube(MatVid::create(5, 6, 2, CV_64F), lik, false),
                    cv::Error::StsAssert, "Ycube.size[0] <= cachedLength()");
    EXPECT_CV_ERROR(kf.loglikeCube(MatVid::create(4, 5, 2, CV_64F), lik, false),
                    cv::Error::StsAssert, "Ycube.size[1] == cache_dt->C.rows");
    EXPECT_EQ(lik.at<double>(0), 5.0);
}

// EM's smoother and the cached scoring share one block filter step and one log-likelihood
// formula, compiled in two places: at any ratio of signal to noise, with fewer and with more
// pixels than states, and for several blocks of sequences, both give the exact log-likelihood
// (the binary128 filter) to the rounding of their sums. Where pixels outnumber states at a
// tiny r, the score is a sum of terms of 1/r, and the two compiled copies may round its last
// digits apart (up to about 1e-14 relative on some instruction sets): each is held to the
// exact value rather than to the other's bits.
TEST(KalmanFilter, SmootherLikelihoodsAreTheScoresToTheirRounding) {
    struct Shape {
        int n, m, N;
    };
    for (const Shape sh : {Shape{3, 6, 5}, Shape{7, 5, 3}, Shape{4, 9, 300}})
        for (double r : {1.0, 1e-6, 1e-12}) {
            SCOPED_TRACE(cv::format("n=%d m=%d N=%d r=%g", sh.n, sh.m, sh.N, r));
            const int tau = 6;
            Dytex dt = randomDytex(
                DytexOptions(sh.n, sh.m, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN), 9);
            cv::RNG rng(12);
            const std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, sh.N, tau, rng);
            const cv::Mat cube = dttest::sequenceCube(seqs);
            dt.R.mtx.at<double>(0, 0) = r;
            std::vector<cv::Mat> xt;
            cv::Mat Vt, Vt1, L, lik;
            DytexKalmanFilter::dytex_kalman(cube, dt, "y", xt, Vt, Vt1, L);
            DytexKalmanFilter kf(dt, tau);
            kf.loglikeCube(cube, lik, false);
            const dttest::LdsDense dense = dttest::denseModel(dt);
            // Every sequence of the small cubes; in the large one, a sequence of each block of 8
            // and the last ones.
            for (int i = 0; i < sh.N; i += (sh.N > 8 && i + 8 < sh.N) ? 7 : 1) {
                const double exact = static_cast<double>(dttest::logDensityFilterQuad(dense, seqs[i]));
                const double tol = 1e-13 * std::abs(exact);
                EXPECT_NEAR(L.at<double>(i), exact, tol) << "smoother, sequence " << i;
                EXPECT_NEAR(lik.at<double>(i), exact, tol) << "scores, sequence " << i;
            }
        }
}
