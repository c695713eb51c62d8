// The HEM statistics when the observation noise is small against the signal, and when a
// reduced component's transition matrix is close to singular, against the dense joint
// Gaussian of a whole sequence (support/HemOracle).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "dytex/Estats.h"
#include "support/CvErrorCheck.h"
#include "support/HemOracle.h"
#include "support/NaiveLinAlg.h"
#include "support/RandomDytex.h"
#include "support/TableRows.h"
#include "support/UlpPerturbation.h"

using dttest::hemModel;
using dttest::perturbEntries;
using dttest::randomDytex;

namespace {

// The errors of Ell and of the aggregates (the largest over them) of one base and one
// reduced component with weight 1, each relative to the size of its true value (at least 1).
struct PairErrors {
    double ell, aggregates;
};

PairErrors pairErrors(const Dytex& base, const Dytex& reduced, int tau) {
    std::vector<Dytex> b{base}, r{reduced};
    Estats es(b, r, tau, true);
    es.computeEll();
    es.computeAggregateStats(cv::Mat::ones(1, 1, CV_64F));
    const dttest::PairStats s = dttest::pairStats(base, reduced, tau, true);
    auto rel = [](const cv::Mat& got, const cv::Mat& want) {
        return dttest::maxAbsDiff(got, want) / std::max(1.0, cv::norm(want, cv::NORM_INF));
    };
    PairErrors e;
    e.ell = std::abs(es.Ell.at<double>(0, 0) - s.ell) / std::max(1.0, std::abs(s.ell));
    e.aggregates = std::abs(es.Lambdaj[0] - s.Lambdaj) / std::max(1.0, std::abs(s.Lambdaj));
    for (auto pair : {std::make_pair(&es.xij[0], &s.xij), std::make_pair(&es.etaj[0], &s.etaj),
                      std::make_pair(&es.Phij[0], &s.Phij), std::make_pair(&es.phij[0], &s.phij),
                      std::make_pair(&es.varphij[0], &s.varphij),
                      std::make_pair(&es.Psij[0], &s.Psij), std::make_pair(&es.betaj[0], &s.betaj),
                      std::make_pair(&es.Gammaj[0], &s.Gammaj),
                      std::make_pair(&es.gammaj[0], &s.gammaj)})
        e.aggregates = std::max(e.aggregates, rel(*pair.first, *pair.second));
    return e;
}

// A shape of the noise axis: states, pixels, and whether the reduced component is the base
// component itself (where the innovations are smallest) or another one.
struct Shape {
    int n, m;
    bool same;
};

// The base component (seed 3) and the reduced component (seed 4, or the base) of a shape, their
// observation variances times `scale`.
std::pair<Dytex, Dytex> scaledPair(const Shape& sh, double scale) {
    Dytex base = randomDytex(hemModel(sh.n, sh.m, true), 3);
    base.R.mtx *= scale;
    if (sh.same) return {base, base};
    Dytex reduced = randomDytex(hemModel(sh.n, sh.m, true), 4);
    reduced.R.mtx *= scale;
    return {base, reduced};
}

}  // namespace

// Along the noise axis (both observation variances times 1 down to 1e-8) Ell and every
// aggregate keep their accuracy: the reduced and the base filters' covariances and gains carry
// no difference of nearly equal terms, and the expected quadratic form of Ell is a sum of
// non-negative parts (a difference of two terms of size 1/r lost eps times the
// signal-to-noise ratio: 6e-3 at 1e-8; a base gain from an LU of I + P C'C/r left the
// aggregates 2.6e-9 off). More states than pixels keep the dense oracle itself exact (checked
// against an 80-bit evaluation: within 2e-15 at 1e-8).
TEST(HemLowNoise, StatisticsAlongTheNoiseAxis) {
    const int tau = 4;
    for (const Shape sh : {Shape{4, 2, false}, Shape{4, 2, true}, Shape{5, 3, false}}) {
        for (double scale : {1.0, 1e-2, 1e-4, 1e-6, 1e-8}) {
            SCOPED_TRACE(cv::format("n %d m %d same %d r x %g", sh.n, sh.m, sh.same, scale));
            const auto [base, reduced] = scaledPair(sh, scale);
            const PairErrors e = pairErrors(base, reduced, tau);
            EXPECT_LT(e.aggregates, 1e-12);
            EXPECT_LT(e.ell, 1e-12);
        }
    }
}

// Ell along the noise axis against the 80-bit evaluation, with fewer and with more pixels
// than states (with more, the part of the frames outside the reduced C's column space weighs
// 1/r) and for a reduced component equal to the base component (where the innovations are
// smallest) or another one.
TEST(HemLowNoise, EllAlongTheNoiseAxisAgainstLongDouble) {
    const int tau = 4;
    for (const Shape sh : {Shape{4, 2, false}, Shape{4, 2, true}, Shape{3, 5, false},
                           Shape{3, 5, true}}) {
        for (double scale : {1.0, 1e-2, 1e-4, 1e-6, 1e-8}) {
            SCOPED_TRACE(cv::format("n %d m %d same %d r x %g", sh.n, sh.m, sh.same, scale));
            const auto [base, reduced] = scaledPair(sh, scale);
            std::vector<Dytex> b{base}, r{reduced};
            Estats es(b, r, tau, true);
            es.computeEll();
            const long double want = dttest::ellLong(base, reduced, tau, true);
            const long double got = es.Ell.at<double>(0, 0);
            EXPECT_LT(std::abs(static_cast<double>((got - want) / want)), 1e-10)
                << "got " << es.Ell.at<double>(0, 0) << " want " << static_cast<double>(want);
        }
    }
}

// Along the conditioning axis of the reduced A (the ratio of its smallest to its largest
// singular value from 1e-1 down to 1e-12, and 0) Ell and every aggregate match the 80-bit
// oracle to 1e-10: the pair smoother carries the filtered states forward and never goes
// through A^-1, whose rounding grew like eps times the square of A's condition number (8e-4
// at 1e-7; below 1e-8 the reduction was refused). The prescribed A^-1 cache is still filled,
// a zero matrix for a singular A.
TEST(HemLowNoise, ReducedTransitionConditioningAxis) {
    const int n = 3, m = 4, tau = 4;
    for (double ratio : {1e-1, 1e-2, 1e-3, 1e-4, 1e-6, 1e-8, 1e-10, 1e-12, 0.0}) {
        SCOPED_TRACE(cv::format("sigma_min / sigma_max %g", ratio));
        const Dytex base = randomDytex(hemModel(n, m, true), 11);
        Dytex reduced = randomDytex(hemModel(n, m, true), 12);
        cv::SVD svd(reduced.A);
        const cv::Mat w = (cv::Mat_<double>(3, 1) << 0.9, 0.5, 0.9 * ratio);
        reduced.A = svd.u * cv::Mat::diag(w) * svd.vt;
        const dttest::HemErrors e = dttest::hemErrors(base, reduced, tau);
        EXPECT_LT(e.ell, 1e-10);
        EXPECT_LT(e.aggregates, 1e-10) << "worst: " << e.worst;
        if (ratio == 0.0) {
            std::vector<Dytex> b{base}, r{reduced};
            const Estats es(b, r, tau, true);
            EXPECT_EQ(cv::countNonZero(es.dtjsa_iA2().reshape(1, 1)), 0);
        }
    }
}

namespace {

// Base component seed 11 and a reduced component (seed 12) whose A has singular values 0.9,
// 0.5 and 0.9 ratio, with Q = 0.1 q q' along the direction A keeps most and none along the
// others: the directions A contracts carry no state noise.
std::pair<Dytex, Dytex> singularNoisePair(double ratio) {
    const int n = 3, m = 4;
    const Dytex base = randomDytex(hemModel(n, m, true), 11);
    Dytex reduced = randomDytex(hemModel(n, m, true), 12);
    cv::SVD svd(reduced.A);
    const cv::Mat w = (cv::Mat_<double>(3, 1) << 0.9, 0.5, 0.9 * ratio);
    reduced.A = svd.u * cv::Mat::diag(w) * svd.vt;
    const cv::Mat q = svd.u.col(0);
    reduced.Q.mtx = 0.1 * q * q.t();
    return {base, reduced};
}

}  // namespace

// The reduced component of singularNoisePair, with a condition number of A up to 1e6. The
// smoothed means went backwards through the gain J_t, close to A^-1 along the directions
// without noise, which multiplied their rounding by A's condition at every step: eta_j and
// Psi_j were 7.8 (tau 4) and 1.5e15 (tau 20) of their size off at a condition of 1e6. Along
// tau and the condition, every aggregate now matches the 80-bit oracle to 1e-9.
TEST(HemLowNoise, ReducedComponentWithSingularStateNoise) {
    for (double ratio : {1e-2, 1e-4, 1e-6}) {
        for (int tau : {4, 12, 20}) {
            SCOPED_TRACE(cv::format("sigma_min / sigma_max %g, tau %d", ratio, tau));
            const auto [base, reduced] = singularNoisePair(ratio);
            const dttest::HemErrors e = dttest::hemErrors(base, reduced, tau);
            EXPECT_LT(e.ell, 1e-10);
            EXPECT_LT(e.aggregates, 1e-9) << "worst: " << e.worst;
        }
    }
}

namespace {

// The aggregates of one base and one reduced component with weight 1, in this order.
const char* const kAggregateNames[] = {"Lambdaj", "xij",  "etaj",  "Phij",   "phij",
                                       "varphij", "Psij", "betaj", "Gammaj", "gammaj"};

std::vector<cv::Mat> aggregates(const dttest::PairStats& s) {
    return {cv::Mat(1, 1, CV_64F, cv::Scalar(s.Lambdaj)), s.xij, s.etaj, s.Phij, s.phij,
            s.varphij, s.Psij, s.betaj, s.Gammaj, s.gammaj};
}

std::vector<cv::Mat> aggregates(const Estats& es) {
    return {cv::Mat(1, 1, CV_64F, cv::Scalar(es.Lambdaj[0])), es.xij[0], es.etaj[0], es.Phij[0],
            es.phij[0], es.varphij[0], es.Psij[0], es.betaj[0], es.Gammaj[0], es.gammaj[0]};
}

// The largest error of got relative to the largest magnitude of want (a NaN or infinity is
// infinitely wrong).
double relativeTo(const cv::Mat& got, const cv::Mat& want) {
    if (!cv::checkRange(got)) return HUGE_VAL;
    return cv::norm(got, want, cv::NORM_INF) / std::max(cv::norm(want, cv::NORM_INF), 1e-300);
}

// Every entry of the model's parameters moved by one unit in its last place (the copies are
// the model's own, not shared with the original).
void perturbModel(Dytex& dt, cv::RNG& rng) {
    for (cv::Mat* M : {&dt.A, &dt.C, &dt.mu0, &dt.Ymean, &dt.S0.mtx, &dt.R.mtx}) {
        *M = M->clone();
        perturbEntries(*M, rng, false);
    }
    dt.Q.mtx = dt.Q.mtx.clone();
    perturbEntries(dt.Q.mtx, rng, true);
}

// Per aggregate, the largest change of the binary128 value (relative to its size) when every
// entry of both models moves by one unit in its last place, over a few draws: what no double
// computation from these models can be asked to resolve.
std::vector<double> inputFloor(const Dytex& base, const Dytex& reduced, int tau,
                               const std::vector<cv::Mat>& want) {
    std::vector<double> floor(want.size(), 0.0);
    cv::RNG rng(99);
    for (int draw = 0; draw < 4; draw++) {
        Dytex b = base, r = reduced;
        perturbModel(b, rng);
        perturbModel(r, rng);
        const std::vector<cv::Mat> moved = aggregates(dttest::pairStatsQuad(b, r, tau, true).rounded);
        for (size_t k = 0; k < want.size(); k++) floor[k] = std::max(floor[k], relativeTo(moved[k], want[k]));
    }
    return floor;
}

}  // namespace

// The same reduced component at a high signal-to-noise ratio: both observation variances times
// 1e-4 down to 1e-10, A's condition 1e2 to 1e6, against the binary128 oracle (the 80-bit one is
// itself up to 2.5e-9 off at r x 1e-10: the frames' covariance has a condition near the ratio).
// There the aggregates move by about 1e-16 / r of their size when the models' entries move by
// one rounding unit: a Q without noise along some directions gets some, and at a small r that
// noise rather than the frames decides those directions. Each aggregate is held to
// max(1e-9, 10 times that floor), whichever backward form the caches chose; the gain form's
// growth along A's condition and the two-filter form's along the ratio both stay below it
// (measured within 0.2 to 0.8 times the floor).
// (The sanitized build runs the most extreme row alone: ratio 1e-6, r x 1e-10, tau 20.)
TEST(HemLowNoise, ReducedComponentWithSingularStateNoiseAtHighSignalToNoise) {
    struct Row {
        double ratio, scale;
        int tau;
    };
    std::vector<Row> rows;
    for (double ratio : {1e-2, 1e-4, 1e-6})
        for (double scale : {1e-4, 1e-6, 1e-8, 1e-10})
            for (int tau : {4, 20}) rows.push_back({ratio, scale, tau});
    for (const auto& [ratio, scale, tau] : dttest::tableRows(rows, rows.size() - 1)) {
        SCOPED_TRACE(cv::format("sigma_min / sigma_max %g, r x %g, tau %d", ratio, scale, tau));
        auto [base, reduced] = singularNoisePair(ratio);
        base.R.mtx *= scale;
        reduced.R.mtx *= scale;
        std::vector<Dytex> b{base}, r{reduced};
        Estats es(b, r, tau, true);
        es.computeEll();
        es.computeAggregateStats(cv::Mat::ones(1, 1, CV_64F));
        const std::vector<cv::Mat> want = aggregates(dttest::pairStatsQuad(base, reduced, tau, true).rounded);
        const std::vector<cv::Mat> got = aggregates(es);
        const std::vector<double> floor = inputFloor(base, reduced, tau, want);
        for (size_t k = 0; k < want.size(); k++)
            EXPECT_LT(relativeTo(got[k], want[k]), std::max(1e-9, 10 * floor[k]))
                << kAggregateNames[k] << " floor " << floor[k];
    }
}
