/*
 * These tests check CovMatrix, which holds a covariance of dimension n in one of three forms: a
 * full n x n matrix, a column of n variances, or one variance shared by every dimension. The
 * helpers build matrices with a known spectrum from a Householder reflection, and expand any form
 * to its dense matrix without CovMatrix's own code. Each test compares a CovMatrix result against
 * that dense form or plain products. The last test runs the diagonal and shared-variance forms at
 * a dimension where a dense matrix could not be allocated.
 */
#include "stats/CovMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "support/CvErrorCheck.h"
#include "support/NaiveLinAlg.h"

using dttest::maxAbsDiff;
using dttest::naiveMul;
using dttest::randomNormal;

namespace {

// Every kind a covariance can take, looped over by the tests that must agree on all three forms.
const CovMatrix::cov_type kAllKinds[] = {CovMatrix::COV_FULL, CovMatrix::COV_DIAG, CovMatrix::COV_IID};

// Householder reflection I - 2vv'/(v'v): an orthogonal matrix with known columns.
cv::Mat householder(int n, uint64_t seed) {
    // The seed fixes v, so the same seed always gives the same Q; the reflection is symmetric and
    // its own inverse, so H H' = I.
    cv::Mat v = randomNormal(n, 1, seed);
    cv::Mat H = cv::Mat::eye(n, n, CV_64F);
    const double vv = v.dot(v);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) H.at<double>(i, j) -= 2 * v.at<double>(i) * v.at<double>(j) / vv;
    return H;
}

// Q diag(lambda) Q'
cv::Mat withSpectrum(const cv::Mat& Q, const std::vector<double>& lambda) {
    // lambda needs at least Q.rows entries; the result has eigenvalues lambda and eigenvectors the
    // columns of Q.
    cv::Mat D = cv::Mat::zeros(Q.rows, Q.rows, CV_64F);
    for (int i = 0; i < Q.rows; i++) D.at<double>(i, i) = lambda[i];
    return naiveMul(naiveMul(Q, D), Q.t());
}

// A covariance of the given kind with distinct positive entries.
CovMatrix example(int n, CovMatrix::cov_type kind) {
    CovMatrix c(n, kind);
    std::vector<double> lambda;
    // Eigenvalues 0.5, 1.5, 2.5, ... are distinct and positive, so the full example is positive
    // definite and invertible.
    for (int i = 0; i < n; i++) lambda.push_back(0.5 + i);
    cv::Mat M = withSpectrum(householder(n, 7), lambda);
    // Only one branch writes mtx, into the shape the constructor gave that kind; diagonal entries
    // are 0.25, 1.25, 2.25, ... and the shared variance is 1.75.
    if (kind == CovMatrix::COV_FULL) M.copyTo(c.mtx);
    if (kind == CovMatrix::COV_DIAG)
        for (int i = 0; i < n; i++) c.mtx.at<double>(i) = 0.25 + i;
    if (kind == CovMatrix::COV_IID) c.mtx.at<double>(0) = 1.75;
    return c;
}

// The dense matrix a kind stands for, written out independently of toFullMatrix.
cv::Mat denseOf(const CovMatrix& c) {
    // Cloned so that changes to the result never reach the covariance under test.
    if (c.covopt == CovMatrix::COV_FULL) return c.mtx.clone();
    cv::Mat F = cv::Mat::zeros(c.n, c.n, CV_64F);
    for (int i = 0; i < c.n; i++)
        F.at<double>(i, i) = c.covopt == CovMatrix::COV_DIAG ? c.mtx.at<double>(i) : c.mtx.at<double>(0);
    return F;
}

}  // namespace

TEST(CovMatrix, ConstructionFixesStorageShape) {
    struct Case {
        CovMatrix::cov_type kind;
        cv::Size size;
    } cases[] = {{CovMatrix::COV_FULL, {4, 4}}, {CovMatrix::COV_DIAG, {1, 4}}, {CovMatrix::COV_IID, {1, 1}}};
    for (const Case& c : cases) {
        CovMatrix cov(4, c.kind);
        EXPECT_EQ(cov.mtx.size(), c.size);
        EXPECT_EQ(cov.mtx.type(), CV_64F);
        EXPECT_EQ(cov.regopt, CovMatrix::COV_REG_NONE);
        EXPECT_EQ(cov.regval, 0);
    }
    CovMatrix blank;
    EXPECT_EQ(blank.n, 0);
    EXPECT_EQ(blank.covopt, CovMatrix::COV_FULL);
    EXPECT_EQ(blank.regopt, CovMatrix::COV_REG_NONE);
    EXPECT_EQ(blank.regval, 0);
    EXPECT_TRUE(blank.mtx.empty());

    // The constructor rejects an unknown kind and any n of 0 or less with error code -1.
    EXPECT_CV_ERROR(CovMatrix(3, static_cast<CovMatrix::cov_type>(5)), -1, "Error: invalid cov_type");
    EXPECT_CV_ERROR(CovMatrix(0, CovMatrix::COV_IID), -1, "Error: invalid n");
    EXPECT_CV_ERROR(CovMatrix(-2, CovMatrix::COV_FULL), -1, "Error: invalid n");
}

TEST(CovMatrix, CalculateMatchesDenseSampleCovariance) {
    const int n = 4, N = 10;
    cv::Mat X = randomNormal(n, N, 3);
    // With the mean taken as zero, X X' is the scatter; dividing by N - 1 = 9 or N = 10 gives the
    // sample covariance.
    cv::Mat S = naiveMul(X, X.t());  // sum of outer products
    for (bool unbiased : {true, false}) {
        SCOPED_TRACE(unbiased);
        CovMatrix full(n, CovMatrix::COV_FULL), diag(n, CovMatrix::COV_DIAG), iid(n, CovMatrix::COV_IID);
        full.calculate(X, unbiased, true);
        diag.calculate(X, unbiased, true);
        iid.calculate(X, unbiased, true);
        const double d = unbiased ? N - 1 : N;
        EXPECT_LT(maxAbsDiff(full.mtx, S / d), 1e-13);
        double trace = 0;
        for (int i = 0; i < n; i++) {
            EXPECT_NEAR(diag.mtx.at<double>(i), S.at<double>(i, i) / d, 1e-13);
            trace += S.at<double>(i, i);
        }
        // Every element is a sample of the common variance: 40 squares over 39 or 40.
        const double di = unbiased ? n * N - 1 : n * N;
        // The shared variance is the trace over all n * N = 40 squared samples, divided by 39 or
        // 40.
        EXPECT_NEAR(iid.mtx.at<double>(0), trace / di, 1e-13);
        EXPECT_EQ(iid.mtx.size(), cv::Size(1, 1));
    }
    CovMatrix c(n, CovMatrix::COV_DIAG);
    // -215 is OpenCV's assertion code: calculate accepts only zero-mean data and exactly n rows.
    EXPECT_CV_ERROR(c.calculate(X, true, false), -215, "assume_zero_mean == true");
    EXPECT_CV_ERROR(c.calculate(X.rowRange(0, 3), true, true), -215, "data.rows == n");
}

TEST(CovMatrix, FromScatterEqualsCalculateOnTheData) {
    const int n = 4, N = 10;
    const cv::Mat X = randomNormal(n, N, 5);
    const cv::Mat S = naiveMul(X, X.t());
    for (CovMatrix::cov_type kind : {CovMatrix::COV_FULL, CovMatrix::COV_DIAG, CovMatrix::COV_IID})
        for (bool unbiased : {true, false}) {
            SCOPED_TRACE(testing::Message() << kind << " " << unbiased);
            CovMatrix fromData(n, kind), fromScatter(n, kind);
            fromData.calculate(X, unbiased, true);
            // fromScatter gets the scatter and the sample count N and must match calculate for
            // every kind and both divisors.
            fromScatter.fromScatter(S, N, unbiased);
            ASSERT_EQ(fromScatter.mtx.size(), fromData.mtx.size());
            EXPECT_LT(maxAbsDiff(fromScatter.mtx, fromData.mtx), 1e-13);
        }
    CovMatrix c(n, CovMatrix::COV_IID);
    EXPECT_CV_ERROR(c.fromScatter(S.rowRange(0, 3), N, true), -215,
                    "S.rows == n && S.cols == n && S.type() == CV_64F");
}

TEST(CovMatrix, SetStoresKindAndRefusesOtherShapes) {
    const int n = 3;
    // Eigenvalues 1, 2, 4 give trace 7, so the shared variance stored is 7 / 3.
    cv::Mat M = withSpectrum(householder(n, 11), {1, 2, 4});
    CovMatrix full(n, CovMatrix::COV_FULL), diag(n, CovMatrix::COV_DIAG), iid(n, CovMatrix::COV_IID);
    full.set(M);
    diag.set(M);
    iid.set(M);
    EXPECT_EQ(maxAbsDiff(full.mtx, M), 0);
    for (int i = 0; i < n; i++) EXPECT_EQ(diag.mtx.at<double>(i), M.at<double>(i, i));
    EXPECT_NEAR(iid.mtx.at<double>(0), 7.0 / 3, 1e-15);  // mean of the diagonal = trace / n

    struct Case {
        int n, rows, cols;
        const char* err;
    } cases[] = {{1, 1, 1, "not implemented"}, {3, 1, 1, "not implemented"}, {3, 1, 3, "not implemented"},
                 {3, 3, 1, "not implemented"}, {3, 2, 3, "bad M"},           {3, 4, 4, "bad M"}};
    for (const Case& c : cases) {
        CovMatrix cov(c.n, CovMatrix::COV_FULL);
        EXPECT_CV_ERROR(cov.set(cv::Mat::ones(c.rows, c.cols, CV_64F)), -1, c.err) << c.rows << "x" << c.cols;
    }
}

TEST(CovMatrix, MinRegularizerRaisesOnlySmallEigenvalues) {
    const int n = 4;
    cv::Mat Q = householder(n, 5);
    // Well conditioned: left bit for bit as it was.
    CovMatrix good(n, CovMatrix::COV_FULL);
    withSpectrum(Q, {0.5, 1, 2, 3}).copyTo(good.mtx);
    const cv::Mat before = good.mtx.clone();
    good.setRegularizer(CovMatrix::COV_REG_MIN, 0.01);
    good.regularize();
    // Compared with zero tolerance, so a matrix whose eigenvalues all lie above the minimum must
    // stay exactly as stored.
    EXPECT_EQ(cv::norm(good.mtx, before, cv::NORM_INF), 0);

    // One small eigenvalue: raised to the value, the others kept.
    CovMatrix bad(n, CovMatrix::COV_FULL);
    withSpectrum(Q, {0.001, 1, 2, 3}).copyTo(bad.mtx);
    bad.setRegularizer(CovMatrix::COV_REG_MIN, 0.01);
    bad.regularize();
    // Only the eigenvalue 0.001 is lifted to 0.01; Q and the other eigenvalues are unchanged.
    EXPECT_LT(maxAbsDiff(bad.mtx, withSpectrum(Q, {0.01, 1, 2, 3})), 1e-13);

    // Diagonal and common variance: per stored entry.
    CovMatrix diag(3, CovMatrix::COV_DIAG);
    diag.mtx = (cv::Mat_<double>(3, 1) << 0.001, 0.5, 0.01);
    diag.setRegularizer(CovMatrix::COV_REG_MIN, 0.01);
    diag.regularize();
    // Entries below 0.01 are raised to it, while an entry equal to the minimum stays as it is.
    EXPECT_EQ(maxAbsDiff(diag.mtx, (cv::Mat_<double>(3, 1) << 0.01, 0.5, 0.01)), 0);
    CovMatrix iid(3, CovMatrix::COV_IID);
    // A negative shared variance is also raised, here from -1 to 0.2.
    iid.mtx.at<double>(0) = -1;
    iid.setRegularizer(CovMatrix::COV_REG_MIN, 0.2);
    iid.regularize();
    EXPECT_EQ(iid.mtx.at<double>(0), 0.2);
}

TEST(CovMatrix, AddRegularizerAddsToDiagonalOrEveryEntry) {
    for (CovMatrix::cov_type kind : kAllKinds) {
        SCOPED_TRACE(CovMatrix::cov_type_to_string(kind));
        CovMatrix c = example(3, kind);
        // For every kind, adding 0.3 to each stored diagonal value gives a dense matrix that has
        // gained 0.3 I.
        const cv::Mat expected = denseOf(c) + 0.3 * cv::Mat::eye(3, 3, CV_64F);
        c.setRegularizer(CovMatrix::COV_REG_ADD, 0.3);
        c.regularize();
        EXPECT_LT(maxAbsDiff(denseOf(c), expected), 1e-15);
    }
}

TEST(CovMatrix, RegularizerIsValidatedAndOnlyAppliedOnRequest) {
    CovMatrix c = example(3, CovMatrix::COV_DIAG);
    const cv::Mat before = c.mtx.clone();
    c.setRegularizer(CovMatrix::COV_REG_ADD, 1);
    // setRegularizer only records the choice; mtx stays unchanged until regularize is called.
    EXPECT_EQ(cv::norm(c.mtx, before, cv::NORM_INF), 0);
    EXPECT_CV_ERROR(c.setRegularizer(static_cast<CovMatrix::cov_reg_type>(3), 1), -1,
                    "ERROR: invalid cov_reg_type!");
    EXPECT_CV_ERROR(c.setRegularizer(CovMatrix::COV_REG_MIN, -0.1), -1, "ERROR: invalid regval");
    // regopt is public, so regularize checks it again rather than relying on setRegularizer.
    c.regopt = static_cast<CovMatrix::cov_reg_type>(7);
    EXPECT_CV_ERROR(c.regularize(), -1, "ERROR: invalid cov_reg_type!");
}

TEST(CovMatrix, CopiesShareStorage) {
    CovMatrix source = example(3, CovMatrix::COV_DIAG);
    // Copying a cv::Mat header shares its data, so source sees 0.25 + 1 = 1.25, while regopt,
    // copied by value, stays none.
    CovMatrix copy = source;
    copy.setRegularizer(CovMatrix::COV_REG_ADD, 1);
    copy.regularize();
    EXPECT_EQ(source.mtx.at<double>(0), 1.25);
    EXPECT_EQ(source.regopt, CovMatrix::COV_REG_NONE);
}

TEST(CovMatrix, ProductsAndFullMatrixMatchDenseAlgebra) {
    const int n = 5, k = 3;
    cv::Mat L = randomNormal(k, n, 21), R = randomNormal(n, k, 22);
    for (CovMatrix::cov_type kind : kAllKinds) {
        SCOPED_TRACE(CovMatrix::cov_type_to_string(kind));
        const CovMatrix c = example(n, kind);
        const cv::Mat F = denseOf(c);
        EXPECT_EQ(maxAbsDiff(c.toFullMatrix(), F), 0);
        // Prefilled with 9 so the check fails unless toFullMatrix writes every entry, including
        // the off-diagonal zeros.
        cv::Mat reused(n, n, CV_64F, cv::Scalar(9));
        c.toFullMatrix(reused);
        EXPECT_EQ(maxAbsDiff(reused, F), 0);

        cv::Mat pre, post;
        c.premultiply(L, pre);
        c.postmultiply(R, post);
        EXPECT_LT(maxAbsDiff(pre, naiveMul(L, F)), 1e-13);
        EXPECT_LT(maxAbsDiff(post, naiveMul(F, R)), 1e-13);
        // premultiply needs n columns and postmultiply n rows; swapping the k x n and n x k inputs
        // must assert.
        EXPECT_CV_ERROR(c.premultiply(R, pre), -215, "src.cols == n");
        EXPECT_CV_ERROR(c.postmultiply(L, post), -215, "src.rows == n");
    }
}

TEST(CovMatrix, InverseMatchesDenseInverse) {
    const int n = 4;
    for (CovMatrix::cov_type kind : kAllKinds) {
        SCOPED_TRACE(CovMatrix::cov_type_to_string(kind));
        CovMatrix c = example(n, kind);
        c.setRegularizer(CovMatrix::COV_REG_MIN, 0.01);
        const CovMatrix ci = c.inv();
        EXPECT_EQ(ci.covopt, kind);
        EXPECT_EQ(ci.regopt, CovMatrix::COV_REG_NONE);
        EXPECT_EQ(ci.regval, 0);
        EXPECT_LT(maxAbsDiff(naiveMul(denseOf(c), denseOf(ci)), cv::Mat::eye(n, n, CV_64F)), 1e-12);
    }
    // A full covariance that is not positive definite inverts to zeros.
    // (From dimension 4 on: smaller ones are inverted in closed form.)
    CovMatrix indefinite(4, CovMatrix::COV_FULL);
    withSpectrum(householder(4, 3), {1, -1, 2, 3}).copyTo(indefinite.mtx);
    // Eigenvalue -1 makes this matrix indefinite; the whole inverse comes back as zeros.
    EXPECT_EQ(cv::countNonZero(indefinite.inv().mtx), 0);
    // Zero entries invert to 0, not to infinity.
    CovMatrix diag(3, CovMatrix::COV_DIAG);
    diag.mtx = (cv::Mat_<double>(3, 1) << 4, 0, 0.5);
    // The zero variance stays 0 while 4 and 0.5 invert to 0.25 and 2.
    EXPECT_EQ(maxAbsDiff(diag.inv().mtx, (cv::Mat_<double>(3, 1) << 0.25, 0, 2)), 0);
    CovMatrix iid(3, CovMatrix::COV_IID);
    iid.mtx.at<double>(0) = 0;
    EXPECT_EQ(iid.inv().mtx.at<double>(0), 0);
}

TEST(CovMatrix, DiagonalDrawsAreScaledStandardNormals) {
    CovMatrix c = example(4, CovMatrix::COV_DIAG);
    cv::Mat X(4, 6, CV_64F);
    cv::RNG rng(99), ref(99);
    // Two generators with the same seed: the draws must equal one NORMAL fill of the whole matrix,
    // each row scaled by the square root of its variance.
    c.randvec(X, rng);
    cv::Mat Z(4, 6, CV_64F);
    ref.fill(Z, cv::RNG::NORMAL, 0, 1);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 6; j++)
            EXPECT_DOUBLE_EQ(X.at<double>(i, j), Z.at<double>(i, j) * std::sqrt(c.mtx.at<double>(i)));
}

// Sample covariance of many draws against the covariance in force.
TEST(CovMatrix, DrawsFollowTheCurrentCovariance) {
    const int n = 3, N = 40000;
    for (CovMatrix::cov_type kind : kAllKinds) {
        SCOPED_TRACE(CovMatrix::cov_type_to_string(kind));
        CovMatrix c = example(n, kind);
        cv::RNG rng(1234);
        cv::Mat X(n, N, CV_64F);
        c.randvec(X, rng);
        // With a zero mean, X X' / N over 40000 draws estimates the covariance to within 0.1.
        EXPECT_LT(maxAbsDiff(naiveMul(X, X.t()) / N, denseOf(c)), 0.1);

        // A later change through the object must reach the draws (the square root is rebuilt).
        c.set(4 * denseOf(c) + cv::Mat::eye(n, n, CV_64F));
        c.randvec(X, rng);
        EXPECT_LT(maxAbsDiff(naiveMul(X, X.t()) / N, denseOf(c)), 0.4);
    }
}

TEST(CovMatrix, CopyDoesNotTakeOverTheSquareRoot) {
    CovMatrix a(2, CovMatrix::COV_IID);
    a.mtx.at<double>(0) = 1;
    cv::Mat X(2, 20000, CV_64F);
    cv::RNG rng(5);
    a.randvec(X, rng);  // builds a's root for variance 1
    CovMatrix b(2, CovMatrix::COV_IID);
    b.mtx.at<double>(0) = 100;
    b.randvec(X, rng);
    // Assignment copies a, then mtx is replaced with 25; draws must follow 25, not a root from a
    // (1) or from b's earlier value (100).
    b = a;  // b now stands for variance 1 too
    b.mtx = cv::Mat(1, 1, CV_64F, cv::Scalar(25));
    b.randvec(X, rng);
    // The mean square of all 40000 entries estimates the variance in force.
    EXPECT_NEAR(X.dot(X) / X.total(), 25, 1.0);
}

TEST(CovMatrix, TextForms) {
    std::ostringstream s;
    s << CovMatrix(3, CovMatrix::COV_FULL);
    // The text form lists n, the kind name and the regularizer with its value.
    EXPECT_EQ(s.str(), "CovMatrix (n=3; full; reg:none(0))");
    CovMatrix c(10, CovMatrix::COV_DIAG);
    c.setRegularizer(CovMatrix::COV_REG_MIN, 0.01);
    s.str("");
    s << c;
    EXPECT_EQ(s.str(), "CovMatrix (n=10; diag; reg:min(0.01))");
    EXPECT_EQ(CovMatrix::cov_type_to_string(CovMatrix::COV_IID), "iid");
    EXPECT_EQ(CovMatrix::cov_reg_type_to_string(CovMatrix::COV_REG_ADD), "add");
    EXPECT_CV_ERROR(CovMatrix::cov_type_to_string(static_cast<CovMatrix::cov_type>(3)), -1, "ERROR: bad cov_type");
    EXPECT_CV_ERROR(CovMatrix::cov_reg_type_to_string(static_cast<CovMatrix::cov_reg_type>(-1)), -1,
                    "ERROR: bad cov_reg_type");
}

// A whole frame of pixels as the dimension: an n x n matrix would need 47 GB, so every
// operation below must work on the stored entries only.
TEST(CovMatrix, DiagonalAndIidKindsScaleToAFrame) {
    // A 76800 x 76800 matrix of doubles would take about 47 GB.
    const int n = 76800;
    cv::Mat X = randomNormal(n, 3, 31);
    for (CovMatrix::cov_type kind : {CovMatrix::COV_DIAG, CovMatrix::COV_IID}) {
        SCOPED_TRACE(CovMatrix::cov_type_to_string(kind));
        CovMatrix c(n, kind);
        c.calculate(X, true, true);
        c.setRegularizer(CovMatrix::COV_REG_MIN, 0.01);
        c.regularize();
        cv::Mat pre, post, draw(n, 2, CV_64F);
        c.premultiply(X.t(), pre);
        c.postmultiply(X, post);
        // X.t() is 3 x n, so the product is n wide and 3 tall; the post product is n tall and 3
        // wide.
        EXPECT_EQ(pre.size(), cv::Size(n, 3));
        EXPECT_EQ(post.size(), cv::Size(3, n));
        const int i = 12345;
        const double s = kind == CovMatrix::COV_DIAG ? c.mtx.at<double>(i) : c.mtx.at<double>(0);
        EXPECT_DOUBLE_EQ(post.at<double>(i, 1), s * X.at<double>(i, 1));
        // The inverse is stored per entry: its value at i, or its single value, is 1 / s.
        EXPECT_DOUBLE_EQ(c.inv().mtx.at<double>(kind == CovMatrix::COV_DIAG ? i : 0), 1 / s);
        cv::RNG rng(2);
        c.randvec(draw, rng);
    }
}
