// Least-squares learning, checked against closed forms computed here: the principal
// subspace from a symmetric eigen-decomposition, A from the normal equations of the state
// pairs, the noises from their sample-covariance formulas.
#include <gtest/gtest.h>

#include <vector>

#include "dytex/Dytex.h"
#include "support/CvErrorCheck.h"
#include "support/NaiveLinAlg.h"
#include "video/MatVid.h"

using dttest::maxAbsDiff;
using dttest::randomNormal;

namespace {

DytexOptions options(int n, int m, CovMatrix::cov_type R, DytexOptions::Ymean_type Y) {
    return DytexOptions(n, m, R, CovMatrix::COV_FULL, Y);
}

// Projector onto the span of the n leading eigenvectors of Y Y'.
cv::Mat principalProjector(const cv::Mat& Y, int n) {
    cv::Mat w, V;
    cv::eigen(Y * Y.t(), w, V);  // rows of V, eigenvalues descending
    cv::Mat Vn = V.rowRange(0, n);
    return Vn.t() * Vn;
}

// A fitted to the pairs (X1, X2) by the normal equations X2 X1' (X1 X1')^-1.
cv::Mat transitionFit(const cv::Mat& X1, const cv::Mat& X2) {
    cv::Mat G = X1 * X1.t(), At;
    cv::solve(G, X1 * X2.t(), At, cv::DECOMP_CHOLESKY);  // G A' = X1 X2'
    return At.t();
}

// Observation-noise estimate of each kind from the residuals E (m x T), unbiased.
cv::Mat noiseEstimate(const cv::Mat& E, CovMatrix::cov_type kind) {
    const int T = E.cols;
    cv::Mat full = E * E.t() / (T - 1);
    switch (kind) {
    case CovMatrix::COV_FULL:
        return full;
    case CovMatrix::COV_DIAG:
        return full.diag().clone();
    default:
        return cv::Mat(1, 1, CV_64F, cv::Scalar(E.dot(E) / (E.total() - 1)));
    }
}

}  // namespace

// One video, both branches of the decomposition (more pixels than frames and the reverse),
// every R kind: C orthonormal spanning the principal subspace; A, Q, R, mu0, S0 as the
// closed forms give them.
TEST(LeastSquares, OneVideoMatchesClosedForms) {
    struct Shape {
        int m, T;
    };
    for (Shape s : {Shape{30, 20}, Shape{12, 40}}) {
        for (auto Rk : {CovMatrix::COV_FULL, CovMatrix::COV_DIAG, CovMatrix::COV_IID}) {
            SCOPED_TRACE("m=" + std::to_string(s.m) + " T=" + std::to_string(s.T) + " R=" +
                         CovMatrix::cov_type_to_string(Rk));
            const int n = 4;
            const cv::Mat Y = randomNormal(s.m, s.T, 17);
            Dytex dt(options(n, s.m, Rk, DytexOptions::ZERO_YMEAN));
            dt.learnLeastSquares(Y);

            EXPECT_LT(maxAbsDiff(dt.C.t() * dt.C, cv::Mat::eye(n, n, CV_64F)), 1e-12);
            EXPECT_LT(maxAbsDiff(dt.C * dt.C.t(), principalProjector(Y, n)), 1e-10);

            const cv::Mat X = dt.C.t() * Y;
            const cv::Mat X1 = X.colRange(0, s.T - 1), X2 = X.colRange(1, s.T);
            EXPECT_LT(maxAbsDiff(dt.A, transitionFit(X1, X2)), 1e-10);
            const cv::Mat V = X2 - dt.A * X1;
            EXPECT_LT(maxAbsDiff(dt.Q.mtx, V * V.t() / (s.T - 1)), 1e-10);
            EXPECT_LT(maxAbsDiff(dt.R.mtx, noiseEstimate(Y - dt.C * X, Rk)), 1e-10);
            EXPECT_LT(maxAbsDiff(dt.mu0, X.col(0)), 1e-10);
            EXPECT_EQ(cv::countNonZero(dt.S0.mtx), 0);
        }
    }
}

// Two videos: no transition joins the last frame of one to the first of the next; the
// initial state is the mean and unbiased covariance of the two first states.
TEST(LeastSquares, SeveralVideosKeepTransitionsInside) {
    const int n = 3, m = 16;
    const cv::Mat a = randomNormal(m, 30, 1), b = randomNormal(m, 20, 2) * 5.0;
    Dytex dt(DytexOptions(n, m, CovMatrix::COV_DIAG, CovMatrix::COV_FULL, DytexOptions::ZERO_YMEAN));
    dt.learnLeastSquares(std::vector<cv::Mat>{a, b});

    cv::Mat Y;
    cv::hconcat(a, b, Y);
    EXPECT_LT(maxAbsDiff(dt.C * dt.C.t(), principalProjector(Y, n)), 1e-10);
    const cv::Mat X = dt.C.t() * Y;
    cv::Mat X1, X2;
    cv::hconcat(X.colRange(0, 29), X.colRange(30, 49), X1);
    cv::hconcat(X.colRange(1, 30), X.colRange(31, 50), X2);
    EXPECT_LT(maxAbsDiff(dt.A, transitionFit(X1, X2)), 1e-10);
    const cv::Mat V = X2 - dt.A * X1;
    EXPECT_LT(maxAbsDiff(dt.Q.mtx, V * V.t() / 48), 1e-10);

    const cv::Mat mu0 = (X.col(0) + X.col(30)) / 2;
    EXPECT_LT(maxAbsDiff(dt.mu0, mu0), 1e-12);
    const cv::Mat d = X.col(0) - mu0, e = X.col(30) - mu0;
    EXPECT_LT(maxAbsDiff(dt.S0.mtx, d * d.t() + e * e.t()), 1e-10);  // divisor P - 1 = 1
}

// The model's mean is the unweighted average of the per-video means, while each video is
// centred by its own mean.
TEST(LeastSquares, MeanOfSeveralVideos) {
    const int m = 8;
    const cv::Mat a = randomNormal(m, 12, 3) + 2.0, b = randomNormal(m, 5, 4) - 1.0;
    cv::Mat meanA, meanB;
    cv::reduce(a, meanA, 1, cv::REDUCE_AVG);
    cv::reduce(b, meanB, 1, cv::REDUCE_AVG);
    Dytex dt(DytexOptions(2, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN));
    dt.learnLeastSquares(std::vector<cv::Mat>{a, b});
    EXPECT_LT(maxAbsDiff(dt.Ymean, (meanA + meanB) / 2), 1e-12);

    // The data decomposed are the videos centred by their own means.
    cv::Mat ca = a.clone(), cb = b.clone(), Y;
    for (int t = 0; t < ca.cols; t++) ca.col(t) -= meanA;
    for (int t = 0; t < cb.cols; t++) cb.col(t) -= meanB;
    cv::hconcat(ca, cb, Y);
    EXPECT_LT(maxAbsDiff(dt.C * dt.C.t(), principalProjector(Y, 2)), 1e-10);
}

// Volumes of 8-bit pixels give the same model as the same values in 64-bit floats, and the
// frame size is recorded from them.
TEST(LeastSquares, EightBitVolumesAndFrameSize) {
    cv::Mat v8 = MatVid::create(15, 3, 4, CV_8U);
    cv::RNG(7).fill(v8, cv::RNG::UNIFORM, 0, 256);
    cv::Mat v64;
    v8.convertTo(v64, CV_64F);
    Dytex a(options(3, 12, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN));
    Dytex b(options(3, 12, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN));
    a.learnLeastSquares(v8);
    b.learnLeastSquares(v64);
    for (auto pair : {std::make_pair(a.A, b.A), std::make_pair(a.C, b.C), std::make_pair(a.mu0, b.mu0),
                      std::make_pair(a.Ymean, b.Ymean), std::make_pair(a.R.mtx, b.R.mtx),
                      std::make_pair(a.Q.mtx, b.Q.mtx)})
        EXPECT_EQ(cv::norm(pair.first, pair.second, cv::NORM_INF), 0.0);
    EXPECT_EQ(a.vrows, 3);
    EXPECT_EQ(a.vcols, 4);

    // The same volume vectorised gives the same model and leaves the frame size alone.
    Dytex c(options(3, 12, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN));
    c.learnLeastSquares(MatVid::vectorize(v64, true));
    EXPECT_EQ(cv::norm(c.A, b.A, cv::NORM_INF), 0.0);
    EXPECT_EQ(c.vrows, 0);
    EXPECT_EQ(c.vcols, 0);
}

// Learning gives the model new matrices: a copy that shared them keeps its values, and the
// HEM factor of the old C is dropped.
TEST(LeastSquares, CopyKeepsItsValues) {
    const cv::Mat Y1 = randomNormal(10, 25, 8), Y2 = randomNormal(10, 25, 9);
    Dytex dt(DytexOptions(3, 10, CovMatrix::COV_DIAG, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN));
    dt.learnLeastSquares(Y1);
    dt.Cvs = cv::Mat::eye(3, 3, CV_64F);
    dt.isCvs = true;
    const Dytex copy = dt;
    const Dytex snapshot = [&] {
        Dytex s = dt;
        s.Ymean = dt.Ymean.clone(), s.A = dt.A.clone(), s.C = dt.C.clone(), s.mu0 = dt.mu0.clone();
        s.R.mtx = dt.R.mtx.clone(), s.Q.mtx = dt.Q.mtx.clone(), s.S0.mtx = dt.S0.mtx.clone();
        return s;
    }();
    dt.learnLeastSquares(Y2);
    EXPECT_FALSE(dt.isCvs);
    EXPECT_TRUE(dt.Cvs.empty());
    EXPECT_GT(cv::norm(dt.A, snapshot.A, cv::NORM_INF), 0.0);
    const std::pair<cv::Mat, cv::Mat> kept[] = {
        {copy.Ymean, snapshot.Ymean}, {copy.A, snapshot.A},         {copy.C, snapshot.C},
        {copy.mu0, snapshot.mu0},     {copy.R.mtx, snapshot.R.mtx}, {copy.Q.mtx, snapshot.Q.mtx},
        {copy.S0.mtx, snapshot.S0.mtx}};
    for (const auto& k : kept) EXPECT_EQ(cv::norm(k.first, k.second, cv::NORM_INF), 0.0);
}

TEST(LeastSquares, Errors) {
    Dytex dt(options(2, 12, CovMatrix::COV_IID, DytexOptions::ZERO_YMEAN));
    cv::Mat v = MatVid::create(6, 3, 4, CV_64F);
    cv::randu(v, 0, 1);
    dt.learnLeastSquares(v);
    const cv::Mat other = MatVid::create(6, 4, 3, CV_64F).setTo(0.5);
    EXPECT_CV_ERROR(dt.learnLeastSquares(other), cv::Error::StsAssert,
                    "vrows == vin.size[1] && vcols == vin.size[2]");
    cv::Mat Yout;
    EXPECT_CV_ERROR(dt.processVideoTesting(other, Yout), cv::Error::StsAssert,
                    "vrows == vin.size[1] && vcols == vin.size[2]");
    // A vectorised input is never checked against the frame size, only its pixel count.
    dt.processVideoTesting(randomNormal(12, 4, 1), Yout);
    EXPECT_EQ(Yout.size(), cv::Size(4, 12));
    EXPECT_CV_ERROR(dt.processVideoTesting(randomNormal(13, 4, 1), Yout), cv::Error::StsBackTrace,
                    "frames have 13 pixels, the model m=12");

    const int sizes4[] = {2, 2, 2, 2};
    const cv::Mat fourD(4, sizes4, CV_64F, cv::Scalar(0));
    EXPECT_CV_ERROR(dt.learnLeastSquares(fourD), cv::Error::StsBackTrace, "unknown size");
    EXPECT_CV_ERROR(dt.processVideoTesting(fourD, Yout), cv::Error::StsBackTrace,
                    "Unsupported video dims (color)");
    EXPECT_CV_ERROR(dt.learnLeastSquares(randomNormal(11, 6, 2)), cv::Error::StsBackTrace,
                    "video 0 has 11 pixels per frame, the model m=12");
    EXPECT_CV_ERROR(dt.learnLeastSquares(std::vector<cv::Mat>{randomNormal(12, 3, 1), cv::Mat(12, 0, CV_64F)}),
                    cv::Error::StsBackTrace, "video 1 has no frame");
    EXPECT_CV_ERROR(dt.learnLeastSquares(std::vector<cv::Mat>{randomNormal(12, 1, 1), randomNormal(12, 1, 2)}),
                    cv::Error::StsBackTrace, "no video has two frames");

    // More states than the principal components can give: fewer frames than n (the
    // decomposition of Y), or fewer pixels than n (that of Y Y').
    Dytex wide(options(5, 12, CovMatrix::COV_IID, DytexOptions::ZERO_YMEAN));
    EXPECT_CV_ERROR(wide.learnLeastSquares(std::vector<cv::Mat>{randomNormal(12, 2, 1), randomNormal(12, 2, 2)}),
                    cv::Error::StsBackTrace,
                    "state dimension n=5 exceeds what 12 pixels per frame and 4 frames in all can span");
    Dytex tall(options(13, 12, CovMatrix::COV_IID, DytexOptions::ZERO_YMEAN));
    EXPECT_CV_ERROR(tall.learnLeastSquares(randomNormal(12, 20, 3)), cv::Error::StsBackTrace,
                    "state dimension n=13 exceeds what 12 pixels per frame and 20 frames in all can span");
    // n equal to the bound is learned.
    Dytex full(options(4, 12, CovMatrix::COV_IID, DytexOptions::ZERO_YMEAN));
    full.learnLeastSquares(std::vector<cv::Mat>{randomNormal(12, 2, 1), randomNormal(12, 2, 2)});
    EXPECT_EQ(full.C.size(), cv::Size(4, 12));
}
