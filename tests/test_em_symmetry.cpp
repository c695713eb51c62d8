// The covariances that the EM and HEM M-steps estimate stay exactly symmetric. Rounding in a
// formula that is symmetric only in exact arithmetic otherwise feeds back through the next
// E-step and grows until a long unregularised EM run has no covariance left.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dytex/DytexMix.h"
#include "support/LdsOracle.h"
#include "support/RandomDytex.h"
#include "support/StdoutCapture.h"

namespace {

// Largest |M(a, b) - M(b, a)|: exactly 0 for an exactly symmetric matrix.
double asymmetry(const cv::Mat& M) { return cv::norm(M, M.t(), cv::NORM_INF); }

// Smallest eigenvalue of the symmetric part, relative to the largest magnitude of M.
double relativeMinEigenvalue(const cv::Mat& M) {
    cv::Mat w;
    cv::eigen(0.5 * (M + M.t()), w);
    double lo, hi;
    cv::minMaxLoc(w, &lo, &hi);
    return lo / std::max(std::fabs(hi), 1e-300);
}

// Data log-likelihood of a one-component mixture from the dense Gaussian of each video.
double denseLogLikelihood(const Dytex& d, const std::vector<cv::Mat>& Y) {
    const dttest::LdsDense lds = dttest::denseModel(d);
    double total = 0;
    for (const cv::Mat& v : Y) total += dttest::logDensity(lds, dttest::volumeToColumns(v));
    return total;
}

}  // namespace

// Long unregularised EM on random videos (n = 2, one component): Q stays exactly symmetric
// and positive semi-definite, and no iteration lowers the data log-likelihood. On these videos
// Q tends towards a singular matrix, where a rounding asymmetry grows fastest: unsymmetrised,
// it reached 1e-15 by iteration 60 and Q had a negative eigenvalue by iteration 132.
TEST(EMSymmetry, LongUnregularisedRunKeepsQSymmetricAndLikelihoodRising) {
    const int kVideos = 6, kTau = 8, kRows = 3, kCols = 3, kN = 2, kIterations = 160;
    cv::RNG rng(56);
    std::vector<cv::Mat> Y;
    const int sizes[3] = {kTau, kRows, kCols};
    for (int i = 0; i < kVideos; i++) {
        Y.emplace_back(3, sizes, CV_64F);
        rng.fill(Y.back(), cv::RNG::UNIFORM, 0.0, 1.0);
    }
    DytexMix mix(DytexOptions(kN, kRows * kCols, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                              DytexOptions::NONZERO_YMEAN));
    EMOptions em(1, DytexRegOptions::none(), 0.0, EMOptions::COMPACT);
    em.maxiter = 0;
    {
        dttest::StdoutCapture quiet;
        mix.runEM(Y, em);  // the least-squares first component
    }

    // One M-step per call, so that every iterate can be inspected.
    em.maxiter = 1;
    double prev = denseLogLikelihood(mix.dt[0], Y);
    for (int it = 1; it <= kIterations; it++) {
        dttest::StdoutCapture out;
        mix.runEM(Y, em);
        const std::string text = out.text();
        ASSERT_EQ(mix.dt.size(), 1u);
        const cv::Mat& Q = mix.dt[0].Q.mtx;
        ASSERT_EQ(asymmetry(Q), 0.0) << "iteration " << it << "\nQ = " << Q;
        ASSERT_GE(relativeMinEigenvalue(Q), -1e-12) << "iteration " << it << "\nQ = " << Q;
        ASSERT_EQ(text.find("negative"), std::string::npos) << "iteration " << it << "\n" << text;
        const double L = denseLogLikelihood(mix.dt[0], Y);
        ASSERT_TRUE(std::isfinite(L)) << "iteration " << it;
        ASSERT_GE(L, prev - 1e-10 * std::fabs(prev)) << "iteration " << it;
        prev = L;
    }
}

// HEM: the reduced components' Q and S0 come out exactly symmetric, without a regulariser and
// with a floor on Q that rebuilds it from its eigen-decomposition.
TEST(HEMSymmetry, ReducedQAndS0AreExactlySymmetric) {
    const int n = 3, m = 7;
    const double kFloor = 1.0;  // above the smallest eigenvalue of every estimate of Q here
    std::vector<Dytex> comps;
    for (uint64_t s = 0; s < 6; s++) comps.push_back(dttest::randomDytex(dttest::hemModel(n, m, true), 40 + s));
    for (const bool floor : {false, true}) {
        SCOPED_TRACE(floor ? "floor on Q" : "no regulariser");
        DytexMix base(comps[0].dtopt);
        for (const Dytex& d : comps) {
            base.dt.push_back(deepCopy(d));
            base.alpha.push_back(1.0 / comps.size());
        }
        const DytexRegOptions reg =
            floor ? DytexRegOptions(CovMatrix::COV_REG_NONE, 0, CovMatrix::COV_REG_MIN, kFloor,
                                    CovMatrix::COV_REG_NONE, 0)
                  : DytexRegOptions::none();
        HEMOptions hopt(2, reg, 1e-12, DytexOptions::NONZERO_YMEAN, HEMOptions::QUITE);
        hopt.tau = 10;
        hopt.maxiter = 20;
        DytexMix reduced;
        {
            dttest::StdoutCapture quiet;
            reduced = base.reduceWithSplitting(hopt);
        }
        ASSERT_EQ(reduced.dt.size(), 2u);
        for (const Dytex& d : reduced.dt) {
            EXPECT_EQ(asymmetry(d.Q.mtx), 0.0) << d.Q.mtx;
            cv::Mat w;
            cv::eigen(d.Q.mtx, w);
            double lo;
            cv::minMaxLoc(w, &lo);
            if (floor)
                EXPECT_NEAR(lo, kFloor, 1e-9) << "the floor did not act";
            else
                EXPECT_GE(relativeMinEigenvalue(d.Q.mtx), -1e-12) << d.Q.mtx;
            // S0 is estimated as a diagonal, symmetric by its kind.
            EXPECT_EQ(d.S0.covopt, CovMatrix::COV_DIAG);
        }
    }
}
