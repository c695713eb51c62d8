// The HEM statistics of components with singular or nearly singular covariances: a state
// noise Q and an initial covariance S0 with zero (or tiny) variances, and observation noises
// of variance zero, against the 80-bit dense oracle (support/HemOracle).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dytex/Estats.h"
#include "support/CvErrorCheck.h"
#include "support/HemOracle.h"
#include "support/RandomDytex.h"

using dttest::hemModel;
using dttest::randomDytex;

namespace {

// Q = diag(0.8, e, e), S0 = diag(0.5, e, e) and mu0 = (0.5, -1, 0.8) on a model of seed
// `seed` with n = 3, m = 5 and r = 1.
Dytex singularNoiseModel(double e, uint64_t seed) {
    Dytex dt = randomDytex(hemModel(3, 5, true), seed);
    dt.Q.mtx = cv::Mat::diag((cv::Mat_<double>(3, 1) << 0.8, e, e));
    dt.S0.mtx = (cv::Mat_<double>(3, 1) << 0.5, e, e);
    dt.mu0 = (cv::Mat_<double>(3, 1) << 0.5, -1.0, 0.8);
    dt.R.mtx = cv::Mat::ones(1, 1, CV_64F);
    return dt;
}

}  // namespace

// With zero or tiny variances in Q and S0 the predicted covariances of the reduced filter are
// singular or nearly so; the smoother gains are exact on their range. For a reduced
// component equal to the base component the expected initial state is mu0 itself (an LU of
// the singular prediction gave (1.633, -1.717, 1.409), etaj 240% off; 6.7e-8 at e = 1e-12).
TEST(HemDegenerate, SingularStateNoiseAndInitialCovariance) {
    const int tau = 4;
    for (double e : {0.0, 1e-12, 1e-10, 1e-6}) {
        for (bool same : {true, false}) {
            SCOPED_TRACE(cv::format("Q and S0 variances %g, base %s", e, same ? "= reduced" : "other"));
            const Dytex reduced = singularNoiseModel(e, 21);
            const Dytex base = same ? reduced : singularNoiseModel(e, 22);
            const dttest::HemErrors err = dttest::hemErrors(base, reduced, tau);
            EXPECT_LT(err.ell, 1e-10);
            EXPECT_LT(err.aggregates, 1e-10) << "worst: " << err.worst;
            if (same) {
                std::vector<Dytex> b{base}, r{reduced};
                Estats es(b, r, tau, true);
                es.computeEll();
                es.computeAggregateStats(cv::Mat::ones(1, 1, CV_64F));
                EXPECT_LT(cv::norm(es.xij[0], reduced.mu0, cv::NORM_INF), 1e-12) << es.xij[0];
            }
        }
    }
}

// Observation noises of variance zero: the statistics are finite wherever the innovation
// covariance C P C' + r I of the reduced component is positive definite (here m <= n), and a
// base component's zero variance only makes its frames lie in C's column space. A reduced
// component with r = 0 gave NaN; a base component with r = 0 was refused.
TEST(HemDegenerate, ZeroObservationVariance) {
    const int tau = 4;
    struct Case {
        const char* name;
        int n, m;
        bool baseZero, reducedZero;
    };
    const Case cases[] = {
        {"reduced r = 0, m < n", 3, 2, false, true},
        {"reduced r = 0, m = n", 3, 3, false, true},
        {"base r = 0, m < n", 3, 2, true, false},
        {"base r = 0, m > n", 3, 5, true, false},
        {"both r = 0", 3, 2, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dytex base = randomDytex(hemModel(c.n, c.m, true), 31);
        Dytex reduced = randomDytex(hemModel(c.n, c.m, true), 32);
        if (c.baseZero) base.R.mtx.setTo(0.0);
        if (c.reducedZero) reduced.R.mtx.setTo(0.0);
        const dttest::HemErrors err = dttest::hemErrors(base, reduced, tau);
        EXPECT_LT(err.ell, 1e-10);
        EXPECT_LT(err.aggregates, 1e-10) << "worst: " << err.worst;
    }
}

// A reduced component with r = 0 and more pixels than states has a singular innovation
// covariance: its Ell is not finite, and the statistics are refused naming the component.
TEST(HemDegenerate, ZeroObservationVarianceWithMorePixelsThanStatesIsRefused) {
    std::vector<Dytex> b{randomDytex(hemModel(3, 5, true), 41)};
    std::vector<Dytex> r{randomDytex(hemModel(3, 5, true), 42), randomDytex(hemModel(3, 5, true), 43)};
    r[1].R.mtx.setTo(0.0);
    try {
        Estats es(b, r, 4, true);
        es.computeEll();
        FAIL() << "not refused: Ell " << es.Ell;
    } catch (const cv::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("reduced component 2"), std::string::npos) << e.what();
    }
}
