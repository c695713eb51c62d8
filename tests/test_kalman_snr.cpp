// The filter and the smoother when the observation noise is small against the signal
// (R small against C P C'), down to a zero variance, against the dense Gaussian of the
// stacked frames in long double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "support/LdsOracle.h"
#include "support/NaiveLinAlg.h"
#include "support/RandomDytex.h"
#include "video/MatVid.h"

using dttest::denseModel;

namespace {

double relErr(double a, long double b) {
    return static_cast<double>(std::abs(a - b) / std::max(1.0L, std::abs(b)));
}

// A model with more pixels than states, so that C P C' is singular and r alone sets the
// small eigenvalues of the innovation covariance; R of the given kind with variances
// around r (iid: r; diagonal: r (1 + p/m); full: r (I + a symmetric band)).
Dytex lowNoiseModel(CovMatrix::cov_type kind, double r, int n, int m, uint64_t seed) {
    Dytex dt = dttest::randomDytex(
        DytexOptions(n, m, kind, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN), seed);
    switch (kind) {
    case CovMatrix::COV_IID: dt.R.mtx.at<double>(0, 0) = r; break;
    case CovMatrix::COV_DIAG:
        for (int p = 0; p < m; p++) dt.R.mtx.at<double>(p, 0) = r * (1.0 + double(p) / m);
        break;
    default:
        dt.R.mtx = cv::Mat::eye(m, m, CV_64F) * r;
        for (int p = 0; p + 1 < m; p++)
            dt.R.mtx.at<double>(p, p + 1) = dt.R.mtx.at<double>(p + 1, p) = 0.3 * r;
    }
    return dt;
}

// The same model with its R stored as a full matrix.
Dytex asFullR(const Dytex& dt) {
    Dytex full = dt;
    full.R = CovMatrix(dt.C.rows, CovMatrix::COV_FULL);
    dt.R.toFullMatrix(full.R.mtx);
    full.dtopt.Ropt = CovMatrix::COV_FULL;
    return full;
}

const double kRatios[] = {1.0, 1e-2, 1e-4, 1e-6, 1e-8};

// The smoother of dt on seqs (each m x tau) against the long double posterior: the densities
// to 1e-10 relative, the means within bound (offset + their size), the covariances and
// lag-one covariances within bound times the size of the posterior covariance. Returns the
// smoothed covariances.
cv::Mat expectPosterior(const Dytex& dt, const std::vector<cv::Mat>& seqs, double bound, double offset) {
    const int n = dt.C.cols, tau = seqs[0].cols;
    std::vector<cv::Mat> xt;
    cv::Mat Vt, Vt1, L;
    DytexKalmanFilter::dytex_kalman(dttest::sequenceCube(seqs), dt, "y", xt, Vt, Vt1, L);
    const dttest::LdsDense lds = denseModel(dt);
    for (size_t i = 0; i < seqs.size(); i++) {
        cv::Mat mean, cov;
        dttest::statePosteriorLong(lds, seqs[i], mean, cov);
        EXPECT_LT(relErr(L.at<double>(static_cast<int>(i)), dttest::logDensityLong(lds, seqs[i])), 1e-10);
        const double scale = cv::norm(cov, cv::NORM_INF);
        for (int t = 0; t < tau; t++) {
            EXPECT_LT(cv::norm(xt[i].col(t), dttest::block(mean, n, t), cv::NORM_INF),
                      bound * (offset + cv::norm(mean, cv::NORM_INF)));
            EXPECT_LT(cv::norm(MatVid::frame(Vt, t), dttest::block(cov, n, t, t), cv::NORM_INF),
                      bound * scale) << t;
            if (t > 0) {
                EXPECT_LT(cv::norm(MatVid::frame(Vt1, t - 1), dttest::block(cov, n, t, t - 1),
                                   cv::NORM_INF),
                          bound * scale) << t;
            }
        }
    }
    return Vt;
}

}  // namespace

// Along the noise axis (r from 1 to 1e-8) and for every kind of R, the log-likelihoods and
// Mahalanobis sums of the cached filter, the uncached call and the cube scoring equal the
// long double Gaussian; the diagonal and single-variance forms also equal the same model
// stored with a full R.
TEST(KalmanSnr, FilterMatchesLongDoubleOracle) {
    struct Shape {
        int n, m, tau;
    };
    for (const Shape& sh : {Shape{3, 6, 4}, Shape{7, 5, 3}})
        for (auto kind : {CovMatrix::COV_IID, CovMatrix::COV_DIAG, CovMatrix::COV_FULL})
            for (double r : kRatios) {
                SCOPED_TRACE(cv::format("n=%d m=%d %s r=%g", sh.n, sh.m,
                                        CovMatrix::cov_type_to_string(kind).c_str(), r));
                Dytex dt = lowNoiseModel(kind, r, sh.n, sh.m, 5);
                cv::RNG rng(3);
                const std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, 3, sh.tau, rng);
                const dttest::LdsDense lds = denseModel(dt);
                DytexKalmanFilter kf(dt, sh.tau);
                Dytex full = asFullR(dt);
                DytexKalmanFilter kfFull(full, sh.tau);
                cv::Mat lik, mahal, likStatic, likCube, likFull;
                kf.loglike(seqs, lik, false);
                kf.loglike(seqs, mahal, true);
                kf.loglikeCube(dttest::sequenceCube(seqs), likCube, false);
                DytexKalmanFilter::loglike(dt, seqs, likStatic, false);
                kfFull.loglike(seqs, likFull, false);
                for (int i = 0; i < 3; i++) {
                    const long double L = dttest::logDensityLong(lds, seqs[i]);
                    const long double M = dttest::mahalanobisLong(lds, seqs[i]);
                    EXPECT_LT(relErr(lik.at<double>(i), L), 1e-10);
                    EXPECT_LT(relErr(mahal.at<double>(i), M), 1e-10);
                    EXPECT_LT(relErr(likStatic.at<double>(i), L), 1e-10);
                    EXPECT_EQ(likCube.at<double>(i), lik.at<double>(i));
                    EXPECT_LT(relErr(likFull.at<double>(i), L), 1e-10);
                }
            }
}

// Along the same axis the smoother's means, covariances and lag-one covariances equal the
// long double posterior of the stacked states, and every smoothed covariance stays
// positive semi-definite.
TEST(KalmanSnr, SmootherMatchesLongDoubleOracle) {
    const int n = 3, m = 6, tau = 4, N = 2;
    for (double r : kRatios) {
        SCOPED_TRACE(cv::format("r=%g", r));
        Dytex dt = lowNoiseModel(CovMatrix::COV_IID, r, n, m, 8);
        cv::RNG rng(4);
        const std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, N, tau, rng);
        const cv::Mat Vt = expectPosterior(dt, seqs, 1e-9, 1.0);
        for (int t = 0; t < tau; t++) {
            cv::Mat V = MatVid::frame(Vt, t).clone(), w;
            EXPECT_LE(cv::norm(V, V.t(), cv::NORM_INF), 1e-15 * cv::norm(V, cv::NORM_INF));
            cv::eigen(V, w);
            double lowest = 0;
            cv::minMaxLoc(w, &lowest);
            EXPECT_GE(lowest, -1e-14 * cv::norm(V, cv::NORM_INF)) << t;
        }
    }
}

// A zero observation variance (R = 0, or a diagonal R with one zero) gives the finite
// density wherever C P C' + R is positive definite: here m <= n with a full-rank prior.
TEST(KalmanSnr, ZeroVarianceIsFinite) {
    const int n = 3, m = 2, tau = 3;
    for (auto kind : {CovMatrix::COV_IID, CovMatrix::COV_DIAG}) {
        SCOPED_TRACE(CovMatrix::cov_type_to_string(kind));
        Dytex dt = lowNoiseModel(kind, 0.5, n, m, 2);
        dt.R.mtx.at<double>(0, 0) = 0.0;
        cv::RNG rng(9);
        const std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, 2, tau, rng);
        const dttest::LdsDense lds = denseModel(dt);
        DytexKalmanFilter kf(dt, tau);
        cv::Mat lik, mahal;
        kf.loglike(seqs, lik, false);
        kf.loglike(seqs, mahal, true);
        for (int i = 0; i < 2; i++) {
            EXPECT_LT(relErr(lik.at<double>(i), dttest::logDensityLong(lds, seqs[i])), 1e-10);
            EXPECT_LT(relErr(mahal.at<double>(i), dttest::mahalanobisLong(lds, seqs[i])), 1e-10);
        }
        if (kind != CovMatrix::COV_IID) continue;
        std::vector<cv::Mat> xt;
        cv::Mat Vt, Vt1, L;
        DytexKalmanFilter::dytex_kalman(dttest::sequenceCube(seqs), dt, "y", xt, Vt, Vt1, L);
        for (int i = 0; i < 2; i++) {
            cv::Mat mean, cov;
            dttest::statePosteriorLong(lds, seqs[i], mean, cov);
            EXPECT_LT(relErr(L.at<double>(i), dttest::logDensityLong(lds, seqs[i])), 1e-10);
            for (int t = 0; t < tau; t++) {
                EXPECT_LT(cv::norm(xt[i].col(t), dttest::block(mean, n, t), cv::NORM_INF), 1e-9);
                EXPECT_LT(cv::norm(MatVid::frame(Vt, t), dttest::block(cov, n, t, t), cv::NORM_INF), 1e-9);
            }
        }
    }
}

// A single frame: the smoother gives the one-frame posterior and its density, and no
// lag-one covariances.
TEST(KalmanSnr, OneFrameSmoother) {
    const int n = 3, m = 4;
    Dytex dt = lowNoiseModel(CovMatrix::COV_IID, 0.3, n, m, 6);
    cv::RNG rng(1);
    const std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, 2, 1, rng);
    std::vector<cv::Mat> xt;
    cv::Mat Vt, Vt1, L;
    DytexKalmanFilter::dytex_kalman(dttest::sequenceCube(seqs), dt, "y", xt, Vt, Vt1, L);
    const dttest::LdsDense lds = denseModel(dt);
    ASSERT_EQ(Vt.size[0], 1);
    EXPECT_TRUE(Vt1.empty());
    for (int i = 0; i < 2; i++) {
        cv::Mat mean, cov;
        dttest::statePosteriorLong(lds, seqs[i], mean, cov);
        EXPECT_LT(relErr(L.at<double>(i), dttest::logDensityLong(lds, seqs[i])), 1e-12);
        EXPECT_LT(cv::norm(xt[i], mean, cv::NORM_INF), 1e-12);
        EXPECT_LT(cv::norm(MatVid::frame(Vt, 0), cov, cv::NORM_INF), 1e-12);
    }
}

namespace {

// R of the kind with eigenvalues scale * cond^(-p/(m-1)), p = 0..m-1: diagonal as such, full
// rotated by the orthogonal factor of a random matrix.
cv::Mat conditionedR(CovMatrix::cov_type kind, int m, double scale, double cond) {
    cv::Mat r(m, 1, CV_64F);
    for (int p = 0; p < m; p++) r.at<double>(p) = scale * std::pow(cond, -double(p) / (m - 1));
    if (kind == CovMatrix::COV_DIAG) return r;
    cv::Mat w, u, vt;
    cv::SVD::compute(dttest::randomNormal(m, m, 17), w, u, vt);
    cv::Mat R = u * cv::Mat::diag(r) * u.t();
    return 0.5 * (R + R.t());
}

// x with every entry times 1 +- eps (random signs), a symmetric x kept symmetric.
cv::Mat roundedOtherwise(const cv::Mat& x, cv::RNG& rng) {
    cv::Mat y = x.clone();
    const bool symmetric = x.rows == x.cols && cv::norm(x, x.t(), cv::NORM_INF) == 0.0;
    for (int p = 0; p < y.rows; p++)
        for (int q = 0; q < y.cols && (!symmetric || q <= p); q++) {
            y.at<double>(p, q) *= 1.0 + (rng.uniform(0, 2) * 2 - 1) * std::numeric_limits<double>::epsilon();
            if (symmetric) y.at<double>(q, p) = y.at<double>(p, q);
        }
    return y;
}

}  // namespace

// Along the condition axis of R (up to 1e12, at scales 1 and 1e-6) the Mahalanobis sums of
// the cached filter equal the dense Gaussian to 1e-9 relative, or within 10 times the input
// floor: how far the exact values move when the frames and the parameters are rounded
// differently (each entry times 1 +- eps). Both come from the binary128 Gaussian: at
// condition 1e12 and scale 1e-6 the long double one is off by more than that floor, and
// so is its floor, which would hide an error of 1e-8 relative.
TEST(KalmanSnr, MahalanobisAlongTheConditionAxisOfR) {
    const int tau = 4, N = 3;
    struct Shape {
        int n, m;
    };
    for (const Shape sh : {Shape{3, 6}, Shape{7, 5}, Shape{2, 9}})
    for (auto kind : {CovMatrix::COV_DIAG, CovMatrix::COV_FULL})
        for (double scale : {1.0, 1e-6})
            for (double cond : {1e4, 1e8, 1e10, 1e12}) {
                SCOPED_TRACE(cv::format("n=%d m=%d %s scale %g condition %g", sh.n, sh.m,
                                        CovMatrix::cov_type_to_string(kind).c_str(), scale, cond));
                const int n = sh.n, m = sh.m;
                Dytex dt = lowNoiseModel(kind, 1.0, n, m, 5);
                dt.R.mtx = conditionedR(kind, m, scale, cond);
                cv::RNG rng(3);
                const std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, N, tau, rng);
                const dttest::LdsDense lds = denseModel(dt);
                DytexKalmanFilter kf(dt, tau);
                cv::Mat mahal, mahalCube;
                kf.loglike(seqs, mahal, true);
                kf.loglikeCube(dttest::sequenceCube(seqs), mahalCube, true);
                // The input floor: how far the long double values move under four other
                // roundings of the inputs (the frames and every parameter).
                std::vector<double> floor(N, 0.0);
                cv::RNG perturb(11);
                for (int k = 0; k < 4; k++) {
                    Dytex moved = dt;
                    for (cv::Mat* x : {&moved.A, &moved.C, &moved.Q.mtx, &moved.R.mtx, &moved.S0.mtx,
                                       &moved.mu0, &moved.Ymean})
                        *x = roundedOtherwise(*x, perturb);
                    const dttest::LdsDense movedLds = denseModel(moved);
                    for (int i = 0; i < N; i++)
                        floor[i] = std::max(floor[i], static_cast<double>(std::abs(
                                                          dttest::mahalanobisQuad(movedLds, roundedOtherwise(seqs[i], perturb)) -
                                                          dttest::mahalanobisQuad(lds, seqs[i]))));
                }
                for (int i = 0; i < N; i++) {
                    const long double M = dttest::mahalanobisQuad(lds, seqs[i]);
                    const double err = static_cast<double>(std::abs(mahal.at<double>(i) - M));
                    EXPECT_EQ(mahalCube.at<double>(i), mahal.at<double>(i));
                    EXPECT_LE(err, std::max(1e-9 * static_cast<double>(std::abs(M)), 10 * floor[i]))
                        << "relative error " << err / static_cast<double>(std::abs(M)) << ", floor "
                        << floor[i] / static_cast<double>(std::abs(M));
                }
            }
}

// EM's smoother with zero or tiny variances in Q and S0 (singular or nearly singular
// predicted covariances) equals the long double posterior: its gain comes from the factors of
// the forward step, by the same rule as HEM's caches. Variances between 1e-29 and 1e-27 lie
// where the gain's triangular form hands over to its decomposition form (P_{t+1} singular to
// rounding): the two must agree there.
TEST(KalmanSnr, SmootherWithSingularStateNoise) {
    const int n = 3, m = 5, tau = 4, N = 2;
    for (double e : {0.0, 1e-32, 1e-29, 1e-28, 1e-27, 1e-20, 1e-12, 1e-10, 1e-6}) {
        SCOPED_TRACE(cv::format("Q and S0 variances %g", e));
        Dytex dt = lowNoiseModel(CovMatrix::COV_IID, 1.0, n, m, 21);
        cv::RNG rng(5);
        const std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, N, tau, rng);
        dt.Q.mtx = cv::Mat::diag((cv::Mat_<double>(3, 1) << 0.8, e, e));
        dt.S0.mtx = (cv::Mat_<double>(3, 1) << 0.5, e, e);
        expectPosterior(dt, seqs, 1e-10, 0.0);
    }
}

namespace {

using Rows = std::vector<std::vector<double>>;

cv::Mat matrixOf(const Rows& rows) {
    cv::Mat M(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()), CV_64F);
    for (int i = 0; i < M.rows; i++)
        for (int j = 0; j < M.cols; j++) M.at<double>(i, j) = rows[i][j];
    return M;
}

// A model given entry by entry: R of one variance, diagonal or full as its entries are, S0
// full, no mean.
Dytex literalModel(const Rows& A, const Rows& C, const Rows& Q, const Rows& R, const Rows& S0, const Rows& mu0) {
    const cv::Mat Rm = matrixOf(R);
    const int n = static_cast<int>(A.size()), m = static_cast<int>(C.size());
    const bool diagonal = cv::countNonZero(Rm - cv::Mat::diag(Rm.diag())) == 0;
    const bool single = diagonal && cv::countNonZero(Rm.diag() != Rm.at<double>(0, 0)) == 0;
    const auto kind = single ? CovMatrix::COV_IID : diagonal ? CovMatrix::COV_DIAG : CovMatrix::COV_FULL;
    Dytex dt(DytexOptions(n, m, kind, CovMatrix::COV_FULL, DytexOptions::ZERO_YMEAN));
    dt.A = matrixOf(A);
    dt.C = matrixOf(C);
    dt.Q.mtx = matrixOf(Q);
    dt.S0.mtx = matrixOf(S0);
    dt.mu0 = matrixOf(mu0);
    if (kind == CovMatrix::COV_IID) dt.R.mtx.at<double>(0, 0) = Rm.at<double>(0, 0);
    else if (kind == CovMatrix::COV_DIAG) dt.R.mtx = Rm.diag().clone();
    else dt.R.mtx = Rm;
    return dt;
}

// The cached, uncached and cube scores of one sequence (m x tau), which must agree bit for bit.
double scoreOf(Dytex& dt, const cv::Mat& Y) {
    DytexKalmanFilter kf(dt, Y.cols);
    const double cached = kf.loglike(Y, false);
    EXPECT_EQ(DytexKalmanFilter::loglike(dt, Y, false), cached);
    cv::Mat cube, lik;
    cube = dttest::sequenceCube({Y});
    kf.loglikeCube(cube, lik, false);
    EXPECT_EQ(lik.at<double>(0), cached);
    return cached;
}

}  // namespace

// A huge entry of C in any row under a diagonal R (the huge row on the large variance, where
// the order by variance and the order by whitened length differ) or a full R (of condition up
// to 1e14, or with off-diagonal entries at the rounding of its diagonal), and in the first or
// the last row under one variance: the scores equal the 400-digit dense Gaussian of the stacked frames. The
// QR of the whitened observation matrix takes its rows by decreasing whitened length
// |C_p| / sqrt(r_p), a full R is factored with the huge row's pixel last, so that its factor's
// inverse does not spread the huge row into the others, and the residual comes from the
// observations.
TEST(KalmanSnr, HugeEntryOfCAtAnyPositionUnderAnyR) {
    const struct {
        const char* name;
        Rows A, C, Q, R, S0, mu0, Y;  // Y: one frame per row
        double exact;
    } cases[] = {
        {"diagonal R, huge C on the large variance",
         {{0.9}},
         {{1e+20}, {1.0}},
         {{1.0}},
         {{1.0, 0.0}, {0.0, 1e-06}},
         {{1.0}},
         {{0.5}},
         {{5e+19, 0.500420735492404}, {7.024412954423689e+19, 0.7029371278475951}, {6.777892280477045e+19, 0.6781269596379801}, {4.068360024179602e+19, 0.40685679274917685}, {1.0100925140762157e+19, 0.1007033224621502}},
         -205.31328895892248},
        {"iid R, huge C in the last row",
         {{0.9}},
         {{1.0}, {1e+20}},
         {{1.0}},
         {{1.0, 0.0}, {0.0, 1.0}},
         {{1.0}},
         {{0.5}},
         {{0.500420735492404, 5e+19}, {0.7029371278475951, 7.024412954423689e+19}, {0.6781269596379801, 6.777892280477045e+19}, {0.40685679274917685, 4.068360024179602e+19}, {0.1007033224621502, 1.0100925140762157e+19}},
         -239.53658791268083},
        {"full R, huge C in the first row",
         {{0.9}},
         {{1e+50}, {1.0}},
         {{1.0}},
         {{1.0, 1.1102230246251565e-16}, {1.1102230246251565e-16, 1.0}},
         {{1.0}},
         {{0.5}},
         {{5e+49, 0.9207354924039483}, {7.02441295442369e+49, 1.198273700668603}, {6.777892280477045e+49, 1.01552081832328}, {4.0683600241796023e+49, 0.42762633363460567}, {1.0100925140762158e+49, -0.2049196940637379}},
         -585.23982930294003},
        {"iid R, C(0,0) = 1e20",
         {{0.8, 0.2}, {-0.3, 0.7}},
         {{1e+20, 0.5}, {0.2, -1.0}, {0.7, 0.3}},
         {{0.5, 0.1}, {0.1, 0.2}},
         {{0.5, 0.0, 0.0}, {0.0, 0.5, 0.0}, {0.0, 0.0, 0.5}},
         {{1.0, 0.0}, {0.0, 0.5}},
         {{0.3}, {-0.2}},
         {{3e+19, 0.3050636243223241, 0.5472175769446697}, {5.224412954423689e+19, 0.36230548710827576, 0.5446472809519873}, {5.1578922804770456e+19, 0.46163414089635685, 0.23480583730125335}, {2.6103600241796022e+19, 0.4397489332623749, -0.21843166994683252}},
         -192.92873725575787},
        {"diagonal R, C(0,0) = 1e20",
         {{0.8, 0.2}, {-0.3, 0.7}},
         {{1e+20, 0.5}, {0.2, -1.0}, {0.7, 0.3}},
         {{0.5, 0.1}, {0.1, 0.2}},
         {{1.0, 0.0, 0.0}, {0.0, 1e-06, 0.0}, {0.0, 0.0, 0.001}},
         {{1.0, 0.0}, {0.0, 0.5}},
         {{0.3}, {-0.2}},
         {{3e+19, 0.007979440050035027, 0.2401096433292079}, {5.224412954423689e+19, 0.012194863445995551, 0.4003031444623139}, {5.1578922804770456e+19, 0.22315957478185636, 0.32111280076780996}, {2.6103600241796022e+19, 0.4250687394071872, 0.05793487997412808}},
         -177.90206434244438},
        {"diagonal R, C(1,0) = 1e20",
         {{0.8, 0.2}, {-0.3, 0.7}},
         {{1.0, 0.5}, {1e+20, -1.0}, {0.7, 0.3}},
         {{0.5, 0.1}, {0.1, 0.2}},
         {{1.0, 0.0, 0.0}, {0.0, 1e-06, 0.0}, {0.0, 0.0, 0.001}},
         {{1.0, 0.0}, {0.0, 0.5}},
         {{0.3}, {-0.2}},
         {{0.3262206477211844, 3e+19, 0.2401096433292079}, {0.8909447530850667, 5.224412954423689e+19, 0.4003031444623139}, {0.9486820942509147, 5.1578922804770456e+19, 0.32111280076780996}, {0.5062203114462079, 2.6103600241796022e+19, 0.05793487997412808}},
         -187.14205545419561},
        {"diagonal R, C(2,0) = 1e20",
         {{0.8, 0.2}, {-0.3, 0.7}},
         {{1.0, 0.5}, {0.2, -1.0}, {1e+20, 0.3}},
         {{0.5, 0.1}, {0.1, 0.2}},
         {{1.0, 0.0, 0.0}, {0.0, 1e-06, 0.0}, {0.0, 0.0, 0.001}},
         {{1.0, 0.0}, {0.0, 0.5}},
         {{0.3}, {-0.2}},
         {{0.3262206477211844, 0.007979440050035027, 3e+19}, {0.8909447530850667, 0.012194863445995551, 5.224412954423689e+19}, {0.9486820942509147, 0.22315957478185636, 5.1578922804770456e+19}, {0.5062203114462079, 0.4250687394071872, 2.6103600241796022e+19}},
         -191.76358814589782},
        {"full R of condition 1e14, C(0,0) = 1e20",
         {{0.8, 0.2}, {-0.3, 0.7}},
         {{1e+20, 0.5}, {0.2, -1.0}, {0.7, 0.3}},
         {{0.5, 0.1}, {0.1, 0.2}},
         {{0.6811788837980661, 0.4660195333952834, -2.2825568176627188e-08}, {0.4660195333952834, 0.31882113677688595, 3.3364040493530873e-08}, {-2.2825568176627188e-08, 3.3364040493530873e-08, 7.94250579202617e-08}},
         {{1.0, 0.0}, {0.0, 0.5}},
         {{0.3}, {-0.2}},
         {{3e+19, 0.24512383885529873, 0.22586051978640023}, {5.224412954423689e+19, 0.2916670728707495, 0.3936058982879556}, {5.1578922804770456e+19, 0.4135194478599076, 0.32511725148505977}, {2.6103600241796022e+19, 0.4367870533748619, 0.07075767183939503}},
         -184.66472630879179},
        {"full R of condition 1e14, C(1,0) = 1e20",
         {{0.8, 0.2}, {-0.3, 0.7}},
         {{1.0, 0.5}, {1e+20, -1.0}, {0.7, 0.3}},
         {{0.5, 0.1}, {0.1, 0.2}},
         {{0.6811788837980661, 0.4660195333952834, -2.2825568176627188e-08}, {0.4660195333952834, 0.31882113677688595, 3.3364040493530873e-08}, {-2.2825568176627188e-08, 3.3364040493530873e-08, 7.94250579202617e-08}},
         {{1.0, 0.0}, {0.0, 0.5}},
         {{0.3}, {-0.2}},
         {{0.3262206477211844, 3e+19, 0.22586051978640023}, {0.8346838112622795, 5.224412954423689e+19, 0.3936058982879556}, {0.862620610646063, 5.1578922804770456e+19, 0.32511725148505977}, {0.43083434654642916, 2.6103600241796022e+19, 0.07075767183939503}},
         -186.18052499590403},
        {"full R of condition 1e14, C(2,0) = 1e20",
         {{0.8, 0.2}, {-0.3, 0.7}},
         {{1.0, 0.5}, {0.2, -1.0}, {1e+20, 0.3}},
         {{0.5, 0.1}, {0.1, 0.2}},
         {{0.6811788837980661, 0.4660195333952834, -2.2825568176627188e-08}, {0.4660195333952834, 0.31882113677688595, 3.3364040493530873e-08}, {-2.2825568176627188e-08, 3.3364040493530873e-08, 7.94250579202617e-08}},
         {{1.0, 0.0}, {0.0, 0.5}},
         {{0.3}, {-0.2}},
         {{0.3262206477211844, 0.24512383885529873, 3e+19}, {0.8346838112622795, 0.2916670728707495, 5.224412954423689e+19}, {0.862620610646063, 0.4135194478599076, 5.1578922804770456e+19}, {0.43083434654642916, 0.4367870533748619, 2.6103600241796022e+19}},
         -192.1080111533562},

    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dytex dt = literalModel(c.A, c.C, c.Q, c.R, c.S0, c.mu0);
        const double score = scoreOf(dt, matrixOf(c.Y).t());
        EXPECT_NEAR(score, c.exact, 1e-11 * std::abs(c.exact));
    }
}

// Models whose predicted covariance is huge, against the 400-digit dense Gaussian: S0 times up to
// 1e300, C or A times 1e20, with the same frames. The square-root steps take their rows by
// decreasing length and the lengths of their columns scaled where the squares would leave the
// double range. The exact law for a huge prior with m >= n: scores at S0 x 1e20 and x 1e40
// differ by (n/2) ln 1e20 (n = 2), up to terms of order 1e-20.
TEST(KalmanSnr, HugePredictedCovariancesScoreAsTheExactGaussian) {
    const Rows A = {{0.8, 0.2}, {-0.3, 0.7}}, C = {{1, 0.5}, {0.2, -1}, {0.7, 0.3}};
    const Rows Q = {{0.5, 0.1}, {0.1, 0.2}}, R = {{0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 0.1}};
    const Rows S0 = {{1, 0}, {0, 0.5}}, mu0 = {{0.3}, {-0.2}};
    const Rows Y = {{0.3262206477211844, 0.14060694940452592, 0.36950493559768294}, {0.6706956694980757, 0.16849500486421692, 0.46112036760741343}, {0.6117705125747581, 0.32962194949774004, 0.2847486644490684}, {0.21110101293186245, 0.43162242907136045, -0.05850799429244663}};
    const struct {
        const char* name;
        double s0, c, a;  // factors of S0, C and A
        double exact;
    } cases[] = {
        {"S0 x 1", 1, 1.0, 1.0, -5.4378576233874653},
        {"S0 x 1e20", 1e20, 1.0, 1.0, -51.361666647757737},
        {"S0 x 1e35", 1e35, 1.0, 1.0, -85.900443042668423},
        {"S0 x 1e40", 1e40, 1.0, 1.0, -97.413368507638651},
        {"S0 x 1e100", 1e100, 1.0, 1.0, -235.56847408728139},
        {"S0 x 1e300", 1e300, 1.0, 1.0, -696.08549268609053},
        {"C x 1e20", 1.0, 1e20, 1.0, -372.43976990262828},
        // Each update shrinks a predicted mean near 1e19 to a filtered one near 1.
        {"A x 1e10", 1.0, 1.0, 1e10, -144.02231974800829},
        {"A x 1e20", 1.0, 1.0, 1e20, -282.17742532802129},
    };
    const auto scaled = [](const Rows& M, double f) {
        Rows S = M;
        for (auto& row : S)
            for (double& v : row) v *= f;
        return S;
    };
    std::vector<double> scores;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dytex dt = literalModel(scaled(A, c.a), scaled(C, c.c), Q, R, scaled(S0, c.s0), mu0);
        scores.push_back(scoreOf(dt, matrixOf(Y).t()));
        EXPECT_NEAR(scores.back(), c.exact, 1e-11 * std::abs(c.exact));
    }
    EXPECT_NEAR(scores[1] - scores[3], 20 * std::log(10.0), 1e-12);
}

// R = 0 with fewer pixels than states: where the prediction P is singular (S0 of rank 1, or a
// zero Q after the first frame leaves rank n - m), C P C' is singular in exact arithmetic, and
// the density of the frames is zero; rounding must not let the Cholesky factor of C P C' pass
// for a regular one. Every score is -inf, cached, uncached and in EM's smoother.
TEST(KalmanSnr, ZeroVarianceWithASingularPredictionScoresMinusInfinity) {
    const int n = 3, m = 2, tau = 4;
    for (uint64_t seed = 1; seed <= 8; seed++)
        for (bool rankOnePrior : {true, false}) {
            SCOPED_TRACE(cv::format("seed %d, %s", static_cast<int>(seed), rankOnePrior ? "S0 of rank 1" : "Q = 0"));
            Dytex dt = dttest::randomDytex(
                DytexOptions(n, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN), seed);
            cv::RNG rng(seed);
            const std::vector<cv::Mat> seqs = dttest::sampleSequences(dt, 2, tau, rng);
            dt.R.mtx.setTo(0.0);
            if (rankOnePrior) {
                dt.S0.mtx = (cv::Mat_<double>(3, 1) << 0.7, 0.0, 0.0);
            } else {
                dt.Q.mtx.setTo(0.0);
            }
            DytexKalmanFilter kf(dt, tau);
            cv::Mat lik, likStatic, L, Vt, Vt1;
            kf.loglike(seqs, lik, false);
            DytexKalmanFilter::loglike(dt, seqs, likStatic, false);
            std::vector<cv::Mat> xt;
            DytexKalmanFilter::dytex_kalman(dttest::sequenceCube(seqs), dt, "y", xt, Vt, Vt1, L);
            for (int i = 0; i < 2; i++) {
                EXPECT_EQ(lik.at<double>(i), -HUGE_VAL) << "sequence " << i;
                EXPECT_EQ(likStatic.at<double>(i), -HUGE_VAL) << "sequence " << i;
                EXPECT_EQ(L.at<double>(i), -HUGE_VAL) << "sequence " << i;
            }
        }
}

// A zero variance whose innovation covariance S = C S0 C' is singular to within its rounding
// while its Cholesky factorisation still runs (its second pivot lies a few roundings above
// zero): the density is zero (log-likelihood -inf), and the Mahalanobis length is that of the
// innovation's part in the range S keeps, (e'v)^2 / lambda with lambda, v the eigenpair S
// keeps. The kept rank must be the one the inverse was built for, whatever the heap held
// before.
TEST(KalmanSnr, ZeroVarianceAtTheRankThresholdScoresTheKeptRange) {
    const int n = 2, m = 2;
    const double d = std::sqrt(5e-15);
    Dytex dt = dttest::randomDytex(DytexOptions(n, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN), 1);
    dt.A = cv::Mat::eye(n, n, CV_64F) * 0.5;
    dt.C = (cv::Mat_<double>(m, n) << 1.0, 0.0, 1.0, d);
    dt.mu0 = cv::Mat::zeros(n, 1, CV_64F);
    dt.S0.mtx = cv::Mat::ones(n, 1, CV_64F);
    dt.Q.mtx = cv::Mat::zeros(n, n, CV_64F);
    dt.R.mtx.setTo(0.0);
    const std::vector<cv::Mat> seqs = {(cv::Mat_<double>(m, 1) << 1.0, 0.0), (cv::Mat_<double>(m, 1) << 0.0, 1.0),
                                       (cv::Mat_<double>(m, 1) << 2.0, -1.0)};

    // S = C C' = [a b; b c]; its larger eigenvalue and eigenvector in closed form.
    const long double a = 1.0L, b = 1.0L, c = 1.0L + static_cast<long double>(d) * d;
    const long double lambda = (a + c) / 2 + std::sqrt((a - c) * (a - c) / 4 + b * b);
    const long double v0 = b, v1 = lambda - a, norm = std::sqrt(v0 * v0 + v1 * v1);

    DytexKalmanFilter kf(dt, 1);
    cv::Mat lik, likStatic, mahal, mahalStatic;
    kf.loglike(seqs, lik, false);
    kf.loglike(seqs, mahal, true);
    DytexKalmanFilter::loglike(dt, seqs, likStatic, false);
    DytexKalmanFilter::loglike(dt, seqs, mahalStatic, true);
    for (int i = 0; i < static_cast<int>(seqs.size()); i++) {
        SCOPED_TRACE(cv::format("sequence %d", i));
        const long double ev = (seqs[i].at<double>(0) * v0 + seqs[i].at<double>(1) * v1) / norm;
        const long double expected = ev * ev / lambda;
        EXPECT_EQ(lik.at<double>(i), -HUGE_VAL);
        EXPECT_EQ(likStatic.at<double>(i), -HUGE_VAL);
        EXPECT_LT(relErr(mahal.at<double>(i), expected), 1e-12) << mahal.at<double>(i);
        EXPECT_EQ(mahalStatic.at<double>(i), mahal.at<double>(i));
    }
}
