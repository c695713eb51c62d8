/*
 * Tests eigc, which returns one row per eigenvalue holding its real and imaginary parts, against
 * hand-checked spectra, trace and determinant identities of random matrices, and a spectrum hidden
 * by a similarity transform. elmhes is checked on a matrix stored with an unused row and column
 * zero, which must stay zero. Failure cases cover a non-square matrix, single precision, empty
 * input and a NaN. The local determinant and mat helpers give independent references and compact
 * inputs.
 */
#include "utils/eigc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "support/CvErrorCheck.h"
#include "support/NaiveLinAlg.h"

using dttest::randomNormal;
using cd = std::complex<double>;

namespace {
// Determinant by Gaussian elimination with partial pivoting, written out here.
double determinant(cv::Mat A) {
    // cv::Mat copies share their data, so the clone keeps the caller's matrix intact while rows
    // are swapped and eliminated below.
    A = A.clone();
    const int n = A.rows;
    double det = 1;
    for (int k = 0; k < n; k++) {
        int p = k;
        for (int i = k + 1; i < n; i++)
            if (std::abs(A.at<double>(i, k)) > std::abs(A.at<double>(p, k))) p = i;
        // The pivot is the largest entry in the column, so a zero here means the whole column
        // below is zero and the matrix is singular.
        if (A.at<double>(p, k) == 0) return 0;
        if (p != k) {
            for (int j = 0; j < n; j++) std::swap(A.at<double>(p, j), A.at<double>(k, j));
            // Each row swap flips the determinant's sign.
            det = -det;
        }
        // The determinant is the product of the pivots: for {0,1,1,0} the swap gives -1, then
        // pivots 1 and 1 leave -1.
        det *= A.at<double>(k, k);
        for (int i = k + 1; i < n; i++) {
            const double f = A.at<double>(i, k) / A.at<double>(k, k);
            for (int j = k; j < n; j++) A.at<double>(i, j) -= f * A.at<double>(k, j);
        }
    }
    return det;
}

// The column count is ignored and follows from the values: six values over 3 rows give a 3×2
// matrix; clone detaches the result from the temporary vector.
cv::Mat mat(int rows, int, std::initializer_list<double> v) {
    return cv::Mat(std::vector<double>(v), true).reshape(1, rows).clone();
}
}  // namespace

// Expected rows are in the order eigc yields them and are compared element by element, so the
// rotation's -i must come before +i.
TEST(Eigc, KnownSpectraInDeflationOrder) {
    struct Case {
        const char* name;
        cv::Mat X, expected;
    } cases[] = {
        {"scalar", mat(1, 1, {5}), mat(1, 2, {5, 0})},
        {"rotation", mat(2, 2, {0, -1, 1, 0}), mat(2, 2, {0, -1, 0, 1})},
        {"diagonal", mat(3, 3, {3, 0, 0, 0, -1, 0, 0, 0, 2}), mat(3, 2, {3, 0, -1, 0, 2, 0})},
        {"real pair with p = 0", mat(2, 2, {1, 2, 2, 1}), mat(2, 2, {3, 0, -1, 0})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat before = c.X.clone();
        cv::Mat W = eigc(c.X);
        ASSERT_EQ(W.size(), c.expected.size());
        EXPECT_LT(dttest::maxAbsDiff(W, c.expected), 1e-14);
        // eigc must not modify its input.
        EXPECT_EQ(cv::norm(c.X, before, cv::NORM_INF), 0) << "input changed";
    }
    cv::Mat rot = mat(2, 2, {0, -1, 1, 0});
    cv::Mat W = eigc(rot);
    // eigc_abs gives each eigenvalue's modulus; both of the rotation's ±i have modulus 1.
    EXPECT_LT(dttest::maxAbsDiff(eigc_abs(W), mat(2, 1, {1, 1})), 1e-15);
}

// Sum and product of the eigenvalues against trace and determinant; complex pairs come
// as conjugates in consecutive rows, negative imaginary part first.
TEST(Eigc, RandomMatricesMatchTraceAndDeterminant) {
    int pairs = 0;
    for (int n = 1; n <= 9; n++) {
        for (uint64_t seed = 1; seed <= 6; seed++) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " seed=" << seed);
            cv::Mat X = randomNormal(n, n, 100 * n + seed);
            cv::Mat W = eigc(X);
            ASSERT_EQ(W.size(), cv::Size(2, n));
            cd sum = 0, prod = 1;
            for (int i = 0; i < n; i++) {
                const cd e(W.at<double>(i, 0), W.at<double>(i, 1));
                sum += e;
                prod *= e;
                // A negative imaginary part opens a pair; the next row must be its exact
                // conjugate, which is folded into sum and product and then skipped.
                if (e.imag() < 0) {
                    ASSERT_LT(i + 1, n);
                    EXPECT_EQ(W.at<double>(i + 1, 0), e.real());
                    EXPECT_EQ(W.at<double>(i + 1, 1), -e.imag());
                    pairs++;
                    i++;
                    sum += std::conj(e);
                    prod *= std::conj(e);
                }
            }
            EXPECT_NEAR(sum.real(), cv::trace(X)[0], 1e-10);
            EXPECT_NEAR(sum.imag(), 0, 1e-10);
            const double det = determinant(X);
            // The tolerance is relative for determinants above 1 and absolute 1e-9 below.
            EXPECT_NEAR(prod.real(), det, 1e-9 * std::max(1.0, std::abs(det)));
            EXPECT_NEAR(prod.imag(), 0, 1e-9 * std::max(1.0, std::abs(det)));
        }
    }
    EXPECT_GT(pairs, 10) << "the random cases should exercise complex pairs";
}

// A similarity transform of a block-diagonal matrix with known eigenvalues.
TEST(Eigc, RecoversPlantedSpectrum) {
    cv::Mat B = cv::Mat::zeros(5, 5, CV_64F);
    B.at<double>(0, 0) = 0.9;
    B.at<double>(1, 1) = 0.3, B.at<double>(1, 2) = -0.4;  // 0.3 +- 0.4i
    B.at<double>(2, 1) = 0.4, B.at<double>(2, 2) = 0.3;
    B.at<double>(3, 3) = -0.7;
    B.at<double>(4, 4) = 0.05;
    // Adding 3 to the diagonal keeps S far from singular, so its inverse is accurate.
    cv::Mat S = randomNormal(5, 5, 77) + 3 * cv::Mat::eye(5, 5, CV_64F);
    cv::Mat X = dttest::naiveMul(dttest::naiveMul(S, B), S.inv());
    cv::Mat W = eigc(X);
    std::vector<cd> got, want = {{0.9, 0}, {0.3, 0.4}, {0.3, -0.4}, {-0.7, 0}, {0.05, 0}};
    for (int i = 0; i < 5; i++) got.emplace_back(W.at<double>(i, 0), W.at<double>(i, 1));
    for (const cd& e : want) {
        double best = 1e9;
        // Each wanted eigenvalue is matched to its nearest computed one, so the order of W does
        // not matter.
        for (const cd& g : got) best = std::min(best, std::abs(g - e));
        EXPECT_LT(best, 1e-12) << e;
    }
    cv::Mat mags = eigc_abs(W);
    double maxMag = 0;
    for (int i = 0; i < 5; i++) maxMag = std::max(maxMag, mags.at<double>(i));
    EXPECT_NEAR(maxMag, 0.9, 1e-12);
}

TEST(Eigc, ElmhesGivesHessenbergWithSameSpectrum) {
    const int n = 6;
    cv::Mat X = randomNormal(n, n, 9);
    // Row and column zero are padding; the n×n matrix sits at offset (1,1).
    cv::Mat a = cv::Mat::zeros(n + 1, n + 1, CV_64F);
    X.copyTo(a(cv::Rect(1, 1, n, n)));
    elmhes(a, n);
    cv::Mat H = a(cv::Rect(1, 1, n, n)).clone();
    for (int i = 0; i < n; i++)
        for (int j = 0; j + 1 < i; j++) H.at<double>(i, j) = 0;  // drop the stored multipliers
    EXPECT_NEAR(cv::trace(H)[0], cv::trace(X)[0], 1e-12);
    EXPECT_NEAR(determinant(H), determinant(X), 1e-10 * std::abs(determinant(X)));
    for (int i = 0; i <= n; i++) {
        EXPECT_EQ(a.at<double>(0, i), 0);
        EXPECT_EQ(a.at<double>(i, 0), 0);
    }

    // Matrices of order 1 or 2 are already Hessenberg, so elmhes must leave every entry unchanged.
    for (int small : {1, 2}) {
        cv::Mat s = randomNormal(small + 1, small + 1, 4);
        const cv::Mat before = s.clone();
        elmhes(s, small);
        EXPECT_EQ(cv::norm(s, before, cv::NORM_INF), 0);
    }
}

TEST(Eigc, Failures) {
    cv::Mat wide = cv::Mat::ones(2, 3, CV_64F);
    EXPECT_CV_ERROR(eigc(wide), -1, "eigc: X not symmetric!\n");
    cv::Mat single = cv::Mat::eye(3, 3, CV_32F);
    EXPECT_CV_ERROR(eigc(single), -1, "eigc: X must be a matrix of 64-bit floating point");
    cv::Mat empty;
    // Empty input yields an empty result, not an error.
    EXPECT_EQ(eigc(empty).rows, 0);

    // A NaN never lets a subdiagonal element become negligible: the iteration limit is hit.
    cv::Mat bad = cv::Mat::ones(3, 3, CV_64F);
    bad.at<double>(1, 0) = std::numeric_limits<double>::quiet_NaN();
    testing::internal::CaptureStderr();
    EXPECT_CV_ERROR(eigc(bad), -1, "No other methods to try");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hqr: too many iterations\n");
}
