// The covariance step carries a factor of the predicted covariance from step to step. Over
// many steps with singular Q and S0 (a rank-deficient factor), with fewer and with more
// pixels than states, its covariances, log-determinants and gains equal the plain
// recursion P = A V A' + Q, V = P - P C' S^-1 C P run in long double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dytex/Dytex.h"
#include "dytex/detail/EigenDense.h"
#include "dytex/detail/KalmanCore.h"

namespace {

using LMat = std::vector<std::vector<long double>>;

LMat zeros(int r, int c) { return LMat(r, std::vector<long double>(c, 0.0L)); }

LMat fromCv(const cv::Mat& M) {
    LMat X = zeros(M.rows, M.cols);
    for (int i = 0; i < M.rows; i++)
        for (int j = 0; j < M.cols; j++) X[i][j] = M.at<double>(i, j);
    return X;
}

LMat mul(const LMat& X, const LMat& Y, bool transposeY = false) {
    const int r = static_cast<int>(X.size()), inner = static_cast<int>(Y.size());
    const int c = transposeY ? inner : static_cast<int>(Y[0].size());
    const int kk = transposeY ? static_cast<int>(Y[0].size()) : inner;
    LMat Z = zeros(r, c);
    for (int i = 0; i < r; i++)
        for (int j = 0; j < c; j++) {
            long double s = 0;
            for (int k = 0; k < kk; k++) s += X[i][k] * (transposeY ? Y[j][k] : Y[k][j]);
            Z[i][j] = s;
        }
    return Z;
}

LMat transpose(const LMat& X) {
    LMat T = zeros(static_cast<int>(X[0].size()), static_cast<int>(X.size()));
    for (size_t i = 0; i < X.size(); i++)
        for (size_t j = 0; j < X[0].size(); j++) T[j][i] = X[i][j];
    return T;
}

// S^-1 B and ln det S for a symmetric positive definite S, by its Cholesky factor.
LMat choleskySolve(const LMat& S, const LMat& B, long double& lnDet) {
    const int m = static_cast<int>(S.size()), c = static_cast<int>(B[0].size());
    LMat L = zeros(m, m);
    lnDet = 0;
    for (int j = 0; j < m; j++) {
        long double d = S[j][j];
        for (int k = 0; k < j; k++) d -= L[j][k] * L[j][k];
        L[j][j] = std::sqrt(d);
        lnDet += 2 * std::log(L[j][j]);
        for (int i = j + 1; i < m; i++) {
            long double s = S[i][j];
            for (int k = 0; k < j; k++) s -= L[i][k] * L[j][k];
            L[i][j] = s / L[j][j];
        }
    }
    LMat X = B;
    for (int col = 0; col < c; col++) {
        for (int i = 0; i < m; i++) {
            for (int k = 0; k < i; k++) X[i][col] -= L[i][k] * X[k][col];
            X[i][col] /= L[i][i];
        }
        for (int i = m - 1; i >= 0; i--) {
            for (int k = i + 1; k < m; k++) X[i][col] -= L[k][i] * X[k][col];
            X[i][col] /= L[i][i];
        }
    }
    return X;
}

// Largest entry difference against the largest entry of the reference.
double relDiff(const dytex_detail::RowMatrix& X, const LMat& ref) {
    long double diff = 0, scale = 0;
    for (size_t i = 0; i < ref.size(); i++)
        for (size_t j = 0; j < ref[0].size(); j++) {
            diff = std::max(diff, std::abs(X(i, j) - ref[i][j]));
            scale = std::max(scale, std::abs(ref[i][j]));
        }
    return static_cast<double>(diff / std::max(scale, 1e-300L));
}

struct Case {
    const char* name;
    int n, m;
    int rankQ;      // Q = B B' with B n x rankQ (0: Q = 0)
    int zeroS0;     // leading entries of the diagonal S0 set to zero (n: S0 = 0)
    double r;
};

Dytex caseModel(const Case& c) {
    cv::RNG rng(11 + c.n * 7 + c.m);
    Dytex dt(DytexOptions(c.n, c.m, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                          DytexOptions::NONZERO_YMEAN));
    // A near-orthogonal A (eigenvalues about 0.99), so that 300 steps neither die out nor
    // grow, and C with columns of unequal size.
    cv::Mat M(c.n, c.n, CV_64F);
    rng.fill(M, cv::RNG::NORMAL, 0, 1);
    cv::Mat w, U, Vt;
    cv::SVD::compute(M, w, U, Vt);
    dt.A = 0.99 * U * Vt;
    rng.fill(dt.C, cv::RNG::NORMAL, 0, 1);
    for (int j = 0; j < c.n; j++) dt.C.col(j) *= std::pow(10.0, -j % 3);
    dt.Q.mtx = cv::Mat::zeros(c.n, c.n, CV_64F);
    if (c.rankQ > 0) {
        cv::Mat B(c.n, c.rankQ, CV_64F);
        rng.fill(B, cv::RNG::NORMAL, 0, 0.5);
        dt.Q.mtx = B * B.t();
    }
    rng.fill(dt.S0.mtx, cv::RNG::UNIFORM, 0.5, 2.0);
    for (int i = 0; i < c.zeroS0; i++) dt.S0.mtx.at<double>(i, 0) = 0.0;
    dt.R.mtx.at<double>(0, 0) = c.r;
    return dt;
}

}  // namespace

// A table of shapes and singular priors, 300 steps each: every step's predicted and filtered
// covariance, log-determinant and gain within a few hundred roundings of the long double
// recursion, and the filtered covariance symmetric and positive semi-definite.
TEST(KalmanSquareRoot, CarriedFactorMatchesLongDoubleRecursion) {
    const Case cases[] = {
        {"more pixels, Q rank 2, S0 = 0", 4, 7, 2, 4, 1e-2},
        {"fewer pixels, Q rank 1, half of S0 zero", 6, 3, 1, 3, 1e-1},
        {"square, Q = 0", 5, 5, 0, 0, 1.0},
        {"fewer pixels, Q = 0, S0 = 0", 5, 2, 0, 5, 1e-3},
        {"one pixel, Q rank 1", 3, 1, 1, 1, 1e-2},
    };
    const int steps = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dytex dt = caseModel(c);
        dytex_detail::KalmanCore core(dt);
        ASSERT_TRUE(core.whitened());
        const LMat A = fromCv(dt.A), C = fromCv(dt.C), Q = fromCv(dt.Q.mtx);
        LMat P = zeros(c.n, c.n), V;
        for (int i = 0; i < c.n; i++) P[i][i] = dt.S0.mtx.at<double>(i, 0);
        dytex_detail::RowMatrix K(c.n, c.m), icv(c.m, c.m);
        double worstP = 0, worstV = 0, worstK = 0, worstDet = 0;
        for (int t = 0; t < steps; t++) {
            if (t > 0) {
                P = mul(mul(A, V), A, true);
                for (int i = 0; i < c.n; i++)
                    for (int j = 0; j < c.n; j++) P[i][j] += Q[i][j];
            }
            // S = C P C' + r I, Kl = P C' S^-1, V = P - Kl C P.
            const LMat CP = mul(C, P);
            LMat S = mul(CP, C, true);
            for (int p = 0; p < c.m; p++) S[p][p] += c.r;
            long double lnDet = 0;
            const LMat SiCP = choleskySolve(S, CP, lnDet);
            const LMat Kl = transpose(SiCP);
            V = P;
            const LMat KCP = mul(Kl, CP);
            for (int i = 0; i < c.n; i++)
                for (int j = 0; j < c.n; j++) V[i][j] -= KCP[i][j];

            core.step(t);
            worstP = std::max(worstP, relDiff(core.predicted(), P));
            worstV = std::max(worstV, relDiff(core.filtered(), V));
            core.innovationForm(K, icv);
            worstK = std::max(worstK, relDiff(K, Kl));
            worstDet = std::max(worstDet, static_cast<double>(std::abs(core.lnDetInnovation() - lnDet) /
                                                              std::max(1.0L, std::abs(lnDet))));
            const dytex_detail::RowMatrix& Vf = core.filtered();
            ASSERT_EQ((Vf - Vf.transpose()).norm(), 0.0) << "step " << t;
            const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig{Eigen::MatrixXd(Vf)};
            ASSERT_GE(eig.eigenvalues().minCoeff(), -1e-14 * std::max(1.0, Vf.norm())) << "step " << t;
        }
        EXPECT_LT(worstP, 1e-12);
        EXPECT_LT(worstV, 1e-12);
        EXPECT_LT(worstK, 1e-11);
        EXPECT_LT(worstDet, 1e-13);
    }
}

namespace {

using QMat = std::vector<std::vector<__float128>>;

QMat quadOf(const dytex_detail::RowMatrix& M) {
    QMat X(M.rows(), std::vector<__float128>(M.cols()));
    for (Eigen::Index i = 0; i < M.rows(); i++)
        for (Eigen::Index j = 0; j < M.cols(); j++) X[i][j] = M(i, j);
    return X;
}

QMat product(const QMat& X, const QMat& Y, bool transposeY) {
    const size_t r = X.size(), inner = X[0].size(), c = transposeY ? Y.size() : Y[0].size();
    QMat Z(r, std::vector<__float128>(c, 0));
    for (size_t i = 0; i < r; i++)
        for (size_t j = 0; j < c; j++)
            for (size_t k = 0; k < inner; k++) Z[i][j] += X[i][k] * (transposeY ? Y[j][k] : Y[k][j]);
    return Z;
}

QMat transposed(const QMat& X) {
    QMat T(X[0].size(), std::vector<__float128>(X.size()));
    for (size_t i = 0; i < X.size(); i++)
        for (size_t j = 0; j < X[0].size(); j++) T[j][i] = X[i][j];
    return T;
}

// The inverse of a regular matrix by Gauss-Jordan elimination with partial pivoting.
QMat inverse(QMat X) {
    const size_t n = X.size();
    QMat I(n, std::vector<__float128>(n, 0));
    for (size_t i = 0; i < n; i++) I[i][i] = 1;
    for (size_t j = 0; j < n; j++) {
        size_t p = j;
        for (size_t i = j + 1; i < n; i++)
            if ((X[i][j] < 0 ? -X[i][j] : X[i][j]) > (X[p][j] < 0 ? -X[p][j] : X[p][j])) p = i;
        std::swap(X[j], X[p]);
        std::swap(I[j], I[p]);
        const __float128 d = X[j][j];
        for (size_t k = 0; k < n; k++) {
            X[j][k] /= d;
            I[j][k] /= d;
        }
        for (size_t i = 0; i < n; i++) {
            if (i == j) continue;
            const __float128 f = X[i][j];
            for (size_t k = 0; k < n; k++) {
                X[i][k] -= f * X[j][k];
                I[i][k] -= f * I[j][k];
            }
        }
    }
    return I;
}

double relDiffQuad(const dytex_detail::RowMatrix& X, const QMat& ref) {
    __float128 diff = 0, scale = 0;
    for (size_t i = 0; i < ref.size(); i++)
        for (size_t j = 0; j < ref[0].size(); j++) {
            const __float128 d = X(i, j) - ref[i][j];
            diff = std::max(diff, d < 0 ? -d : d);
            scale = std::max(scale, ref[i][j] < 0 ? -ref[i][j] : ref[i][j]);
        }
    return static_cast<double>(diff / scale);
}

}  // namespace

// Along the signal-to-noise axis (R from 1e2 down to 1e-12 against C P C' of order 1), for
// every kind of R, with fewer and with more pixels than states, and (with more pixels) under
// priors scaled up to 1e100, the carried factors' predicted and filtered covariances equal the binary128
// information-form recursion, whose every term is positive:
//   P_{t|t} = (P_{t|t-1}^-1 + C' R^-1 C)^-1,   P_{t+1|t} = A P_{t|t} A' + Q.
// The rows of both square-root arrays are taken by decreasing length: with the identity block
// of the update first, the filtered covariance at SNR 1e12 carried the rounding of the large
// rows, about 1e-10 of its size.
TEST(KalmanSquareRoot, CovariancesAlongTheSnrAxisMatchTheInformationForm) {
    struct Shape {
        int n, m;
    };
    const int steps = 30;
    double worstOverall = 0;
    for (const Shape sh : {Shape{3, 6}, Shape{7, 5}, Shape{10, 49}})
        for (auto kind : {CovMatrix::COV_IID, CovMatrix::COV_DIAG, CovMatrix::COV_FULL})
            for (double prior : {1.0, 1e20, 1e100})
                for (double r : {1e2, 1.0, 1e-4, 1e-8, 1e-12}) {
                    if (prior > 1.0 && sh.m < sh.n) continue;
                    SCOPED_TRACE(cv::format("n=%d m=%d %s S0 x %g r=%g", sh.n, sh.m,
                                            CovMatrix::cov_type_to_string(kind).c_str(), prior, r));
                    Dytex dt(DytexOptions(sh.n, sh.m, kind, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN));
                    cv::RNG rng(7 + sh.n);
                    cv::Mat M(sh.n, sh.n, CV_64F), w, U, Vt;
                    rng.fill(M, cv::RNG::NORMAL, 0, 1);
                    cv::SVD::compute(M, w, U, Vt);
                    dt.A = 0.95 * U * Vt;
                    rng.fill(dt.C, cv::RNG::NORMAL, 0, 1);
                    cv::Mat B(sh.n, sh.n, CV_64F);
                    rng.fill(B, cv::RNG::NORMAL, 0, 1);
                    dt.Q.mtx = B * B.t() / sh.n + 0.1 * cv::Mat::eye(sh.n, sh.n, CV_64F);
                    rng.fill(dt.S0.mtx, cv::RNG::UNIFORM, 0.5, 2.0);
                    dt.S0.mtx *= prior;
                    if (kind == CovMatrix::COV_IID) {
                        dt.R.mtx.at<double>(0, 0) = r;
                    } else if (kind == CovMatrix::COV_DIAG) {
                        for (int p = 0; p < sh.m; p++) dt.R.mtx.at<double>(p, 0) = r * (1.0 + double(p) / sh.m);
                    } else {
                        dt.R.mtx = cv::Mat::eye(sh.m, sh.m, CV_64F) * r;
                        for (int p = 0; p + 1 < sh.m; p++)
                            dt.R.mtx.at<double>(p, p + 1) = dt.R.mtx.at<double>(p + 1, p) = 0.3 * r;
                    }
                    cv::Mat Rf;
                    dt.R.toFullMatrix(Rf);
                    cv::Mat S0f;
                    dt.S0.toFullMatrix(S0f);
                    const QMat A = quadOf(dytex_detail::eigenView(dt.A)), C = quadOf(dytex_detail::eigenView(dt.C));
                    const QMat Q = quadOf(dytex_detail::eigenView(dt.Q.mtx));
                    const QMat information = product(product(transposed(C), inverse(quadOf(dytex_detail::eigenView(Rf))), false), C, false);
                    QMat P = quadOf(dytex_detail::eigenView(S0f)), V;
                    dytex_detail::KalmanCore core(dt);
                    double worstP = 0, worstV = 0;
                    for (int t = 0; t < steps; t++) {
                        if (t > 0) {
                            P = product(product(A, V, false), A, true);
                            for (int i = 0; i < sh.n; i++)
                                for (int j = 0; j < sh.n; j++) P[i][j] += Q[i][j];
                        }
                        V = inverse(P);
                        for (int i = 0; i < sh.n; i++)
                            for (int j = 0; j < sh.n; j++) V[i][j] += information[i][j];
                        V = inverse(V);
                        core.step(t);
                        worstP = std::max(worstP, relDiffQuad(core.predicted(), P));
                        worstV = std::max(worstV, relDiffQuad(core.filtered(), V));
                    }
                    EXPECT_LT(worstP, 1e-13);
                    EXPECT_LT(worstV, 1e-13);
                    worstOverall = std::max({worstOverall, worstP, worstV});
                }
    RecordProperty("worst", cv::format("%.3g", worstOverall));
}
