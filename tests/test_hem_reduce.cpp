// HEM reduction: one run (runHEM) and the growing schedule (reduceWithSplitting).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dytex/DytexMix.h"
#include "dytex/Estats.h"
#include "dytex/FitTrace.h"
#include "support/CvErrorCheck.h"
#include "support/HemOracle.h"
#include "support/NaiveLinAlg.h"
#include "support/RandomDytex.h"
#include "support/SameBits.h"
#include "support/ThreadCount.h"
#include "utils/parallelUnits.h"

using dttest::hemModel;
using dttest::maxAbsDiff;
using dttest::randomDytex;
using dttest::sameBits;

namespace {

DytexMix mixtureOf(const std::vector<Dytex>& comps, const std::vector<double>& weights) {
    DytexMix mix(comps[0].dtopt);
    for (const Dytex& d : comps) mix.dt.push_back(deepCopy(d));
    mix.alpha = weights;
    return mix;
}

HEMOptions options(int K, int tau, int maxiter) {
    HEMOptions hopt(K, DytexRegOptions::none(), 1e-8, DytexOptions::NONZERO_YMEAN,
                    HEMOptions::QUITE);
    hopt.tau = tau;
    hopt.maxiter = maxiter;
    return hopt;
}

// One HEM run with its trace; returns what it printed.
std::string runTraced(DytexMix& base, DytexMix& hembest, HEMOptions& hopt,
                      std::vector<int>& classes, FitTrace& trace) {
    testing::internal::CaptureStdout();
    base.runHEM(hembest, hopt, classes, &trace);
    return testing::internal::GetCapturedStdout();
}

bool allFinite(const Dytex& d) {
    for (const cv::Mat* m : {&d.A, &d.C, &d.mu0, &d.Ymean, &d.R.mtx, &d.Q.mtx, &d.S0.mtx, &d.Cvs})
        if (!cv::checkRange(*m)) return false;
    return true;
}


TEST(RunHEM, ComponentEqualToItsOnlyBaseIsAFixedPoint) {
    for (const bool withMean : {true, false}) {
        const Dytex b = randomDytex(hemModel(3, 6, withMean), 11);
        DytexMix base = mixtureOf({b}, {1.0});
        DytexMix hembest = mixtureOf({b}, {1.0});
        HEMOptions hopt = options(1, 6, 1);
        hopt.Ymean = withMean ? DytexOptions::NONZERO_YMEAN : DytexOptions::ZERO_YMEAN;
        std::vector<int> classes;
        testing::internal::CaptureStdout();
        base.runHEM(hembest, hopt, classes);
        testing::internal::GetCapturedStdout();

        const Dytex& d = hembest.dt[0];
        const double tol = 1e-8;
        EXPECT_LT(maxAbsDiff(d.A, b.A), tol);
        EXPECT_LT(maxAbsDiff(d.C, b.C), tol);
        EXPECT_LT(maxAbsDiff(d.Q.mtx, b.Q.mtx), tol);
        EXPECT_NEAR(d.R.mtx.at<double>(0, 0), b.R.mtx.at<double>(0, 0), tol);
        EXPECT_LT(maxAbsDiff(d.S0.mtx, b.S0.mtx), tol);
        EXPECT_EQ(d.S0.covopt, CovMatrix::COV_DIAG);
        EXPECT_LT(maxAbsDiff(d.mu0, b.mu0), tol);
        EXPECT_LT(maxAbsDiff(d.Ymean, withMean ? b.Ymean : cv::Mat::zeros(6, 1, CV_64F)), tol);
        EXPECT_EQ(hembest.alpha[0], 1.0);
        EXPECT_EQ(classes, std::vector<int>{1});
        // The cache follows the new C.
        EXPECT_LT(maxAbsDiff(d.Cvs * d.Cvs.t(), d.C.t() * d.C), 1e-9);
    }
}

// Two HEM iterations computed independently: expected log-likelihoods and statistics of
// every pair from the dense joint Gaussian of a sequence (HemOracle), responsibilities and
// weights from them, and the closed-form update of every reduced component.
void oracleIteration(const DytexMix& base, DytexMix& reduced, int tau, int N) {
    const int Kb = static_cast<int>(base.dt.size()), Kr = static_cast<int>(reduced.dt.size());
    const int m = base.dt[0].C.rows;
    std::vector<std::vector<dttest::PairStats>> s(Kb);
    cv::Mat Z(Kb, Kr, CV_64F);
    for (int i = 0; i < Kb; ++i) {
        std::vector<double> l(Kr);
        double lmax = -HUGE_VAL;
        for (int j = 0; j < Kr; ++j) {
            s[i].push_back(dttest::pairStats(base.dt[i], reduced.dt[j], tau, true));
            l[j] = N * base.alpha[i] * s[i][j].ell + std::log(reduced.alpha[j]);
            lmax = std::max(lmax, l[j]);
        }
        double sum = 0.0;
        for (int j = 0; j < Kr; ++j) sum += std::exp(l[j] - lmax);
        for (int j = 0; j < Kr; ++j) Z.at<double>(i, j) = std::exp(l[j] - lmax) / sum;
    }
    for (int j = 0; j < Kr; ++j) {
        double Nhat = 0.0, colsum = 0.0;
        for (int i = 0; i < Kb; ++i) {
            Nhat += Z.at<double>(i, j);
            colsum += Z.at<double>(i, j) * base.alpha[i];
        }
        reduced.alpha[j] = Nhat / Kb;
        dttest::PairStats a = s[0][j];
        for (cv::Mat* x : {&a.xij, &a.etaj, &a.Phij, &a.varphij, &a.phij, &a.betaj, &a.Psij,
                           &a.Gammaj, &a.gammaj})
            *x = cv::Mat(x->size(), CV_64F, cv::Scalar(0.0));  // new storage, not s[0][j]'s
        a.Lambdaj = 0.0;
        for (int i = 0; i < Kb; ++i) {
            const double w = Z.at<double>(i, j) * base.alpha[i] / colsum;
            const dttest::PairStats& p = s[i][j];
            a.xij += w * p.xij;
            a.etaj += w * p.etaj;
            a.Phij += w * p.Phij;
            a.varphij += w * p.varphij;
            a.phij += w * p.phij;
            a.betaj += w * p.betaj;
            a.Psij += w * p.Psij;
            a.Gammaj += w * p.Gammaj;
            a.gammaj += w * p.gammaj;
            a.Lambdaj += w * p.Lambdaj;
        }
        Dytex& d = reduced.dt[j];
        d.C = a.Gammaj * a.Phij.inv();
        d.R.mtx.at<double>(0, 0) = (a.Lambdaj - cv::trace(a.Phij.inv() * a.Gammaj.t() * a.Gammaj)[0]) / m;
        d.A = a.Psij * a.phij.inv();
        d.Q.mtx = a.varphij - d.A * a.Psij.t();
        d.mu0 = a.xij.clone();
        d.S0.mtx = cv::Mat(a.etaj - d.mu0 * d.mu0.t()).diag().clone();
        d.Ymean = a.gammaj - d.C * a.betaj;
        d.regularize(true);
    }
}

TEST(RunHEM, IterationsAgreeWithTheDenseOracle) {
    // Two loose groups of base components with uneven weights; N = 1 keeps the
    // responsibilities soft, so every base component counts in both reduced components.
    std::vector<Dytex> comps;
    for (int i = 0; i < 4; ++i) {
        comps.push_back(randomDytex(hemModel(3, 5, true), 70 + i));
        if (i % 2) comps.back().Ymean += 0.5;
    }
    DytexMix base = mixtureOf(comps, {0.1, 0.2, 0.3, 0.4});
    DytexMix hembest = mixtureOf({comps[0], comps[1]}, {0.5, 0.5});
    DytexMix oracle = mixtureOf({comps[0], comps[1]}, {0.5, 0.5});
    const int tau = 5, iterations = 2;
    HEMOptions hopt = options(2, tau, iterations);
    hopt.N = 1;
    for (int k = 0; k < iterations; ++k) oracleIteration(base, oracle, tau, hopt.N);
    std::vector<int> classes;
    FitTrace trace;
    runTraced(base, hembest, hopt, classes, trace);
    ASSERT_EQ(trace.iterations.size(), iterations + 1u);
    EXPECT_EQ(trace.stop, FitTrace::Stop::MaxIter);

    auto expectClose = [](const cv::Mat& got, const cv::Mat& want, const char* what, int j) {
        const double scale = std::max(1.0, cv::norm(want, cv::NORM_INF));
        EXPECT_LT(maxAbsDiff(got, want), 1e-8 * scale) << what << " of component " << j;
    };
    for (int j = 0; j < 2; ++j) {
        const Dytex &d = hembest.dt[j], &o = oracle.dt[j];
        EXPECT_NEAR(hembest.alpha[j], oracle.alpha[j], 1e-8);
        EXPECT_GT(hembest.alpha[j], 0.125);  // no component was emptied and refilled
        expectClose(d.A, o.A, "A", j);
        expectClose(d.C, o.C, "C", j);
        expectClose(d.Q.mtx, o.Q.mtx, "Q", j);
        expectClose(d.R.mtx, o.R.mtx, "R", j);
        expectClose(d.S0.mtx, o.S0.mtx, "S0", j);
        expectClose(d.mu0, o.mu0, "mu0", j);
        expectClose(d.Ymean, o.Ymean, "Ymean", j);
        // The cache entered valid for the first C and must follow the C the run returns.
        EXPECT_TRUE(d.isCvs);
        expectClose(d.Cvs * d.Cvs.t(), d.C.t() * d.C, "Cvs Cvs'", j);
    }
}

TEST(ReduceWithSplitting, GroupsTwoPairsOfIdenticalComponents) {
    const Dytex P = randomDytex(hemModel(2, 8, true), 1);
    Dytex Q = randomDytex(hemModel(2, 8, true), 2);
    Q.Ymean += 10.0;  // well separated from P
    DytexMix base = mixtureOf({P, Q, P, Q}, {0.25, 0.25, 0.25, 0.25});
    HEMOptions hopt = options(2, 8, 100);

    testing::internal::CaptureStdout();
    const DytexMix reduced = base.reduceWithSplitting(hopt);
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(reduced.dt.size(), 2u);
    ASSERT_EQ(reduced.classes.size(), 4u);
    EXPECT_EQ(reduced.classes[0], reduced.classes[2]);
    EXPECT_EQ(reduced.classes[1], reduced.classes[3]);
    EXPECT_NE(reduced.classes[0], reduced.classes[1]);
    EXPECT_NEAR(reduced.alpha[0], 0.5, 1e-6);
    EXPECT_NEAR(reduced.alpha[1], 0.5, 1e-6);
    EXPECT_TRUE(reduced.kfb.empty());
    // Each reduced component describes its own pair's sequences far better than the other
    // pair's: divergences E[ln p_pair(y)] - E[ln p_reduced(y)] from the joint Gaussian.
    const int p = reduced.classes[0] - 1;
    auto divergence = [](const Dytex& from, const Dytex& to) {
        return dttest::pairStats(from, from, 8, true).ell - dttest::pairStats(from, to, 8, true).ell;
    };
    EXPECT_LT(divergence(P, reduced.dt[p]), 0.01 * divergence(P, reduced.dt[1 - p]));
    EXPECT_LT(divergence(Q, reduced.dt[1 - p]), 0.01 * divergence(Q, reduced.dt[p]));
    // The base mixture is unchanged and the caller's schedule stays empty.
    EXPECT_EQ(maxAbsDiff(base.dt[0].C, P.C), 0.0);
    EXPECT_TRUE(hopt.splitOpt.sched.empty());

    EXPECT_NE(out.find("Growing schedule: 1 2 \nKs: 2\n"), std::string::npos);
    EXPECT_NE(out.find("*** EM: K=1 ***********************\n"), std::string::npos);
    EXPECT_NE(out.find("*** EM: K=2******************\n"), std::string::npos);
    // Passes at 1 and 2 components, then the final run.
    size_t runs = 0;
    for (size_t at = out.find("Preprocessing "); at != std::string::npos;
         at = out.find("Preprocessing ", at + 1))
        ++runs;
    EXPECT_EQ(runs, 3u);
}

TEST(RunHEM, LikelihoodNeverDecreases) {
    // Two reduced components started near the two groups of the base, so none collapses:
    // without refills every M-step raises L or leaves it.
    const Dytex P = randomDytex(hemModel(2, 6, true), 31);
    Dytex Q = randomDytex(hemModel(2, 6, true), 32);
    Q.Ymean += 3.0;
    DytexMix base = mixtureOf({P, Q, P, Q}, {0.1, 0.2, 0.3, 0.4});
    Dytex P0 = deepCopy(P), Q0 = deepCopy(Q);
    P0.Ymean += 0.5;
    Q0.Ymean -= 0.5;
    DytexMix hembest = mixtureOf({P0, Q0}, {0.5, 0.5});
    HEMOptions hopt = options(2, 6, 12);
    hopt.N = 5;
    hopt.termvalue = 0.0;
    std::vector<int> classes;
    FitTrace trace;
    const std::string out = runTraced(base, hembest, hopt, classes, trace);
    ASSERT_EQ(out.find("Is blank"), std::string::npos) << out;
    ASSERT_GE(trace.iterations.size(), 3u);
    for (size_t k = 1; k < trace.iterations.size(); ++k) {
        const FitTrace::Iteration &now = trace.iterations[k],
                                            &before = trace.iterations[k - 1];
        EXPECT_GE(now.L, before.L - 1e-9 * std::fabs(before.L)) << "iteration " << k;
        EXPECT_EQ(now.dL, now.L - before.L);
        EXPECT_EQ(now.pL, std::fabs(now.dL / before.L));
    }
    EXPECT_EQ(classes, (std::vector<int>{1, 2, 1, 2}));
}

TEST(ReduceWithSplitting, SameModelAndLinesForAnyThreadCount) {
    // 27 base components: the statistics run in blocks of 8 base components, the last one
    // partly filled, and the M-step in one unit per reduced component.
    std::vector<Dytex> comps;
    std::vector<double> weights;
    for (int i = 0; i < 27; ++i) {
        comps.push_back(randomDytex(hemModel(3, 6, true), 100 + i));
        comps.back().Ymean += 3.0 * (i % 3);  // three groups
        weights.push_back((1.0 + i % 4) / 67.5);
    }
    const DytexMix base = mixtureOf(comps, weights);
    HEMOptions hopt = options(4, 6, 30);
    hopt.termvalBest = 1e-6;

    auto reduce = [&](int threads, std::string& out) {
        dttest::ThreadCount tc(threads);
        DytexMix copy = base;
        testing::internal::CaptureStdout();
        DytexMix reduced = copy.reduceWithSplitting(hopt);
        out = testing::internal::GetCapturedStdout();
        return reduced;
    };
    std::string out1, out4;
    const DytexMix one = reduce(1, out1), four = reduce(4, out4);
    EXPECT_EQ(out4, out1);
    EXPECT_NE(out1.find("iter= 3; "), std::string::npos) << out1;
    ASSERT_EQ(one.dt.size(), 4u);
    ASSERT_EQ(four.dt.size(), 4u);
    EXPECT_EQ(four.alpha, one.alpha);
    EXPECT_EQ(four.classes, one.classes);
    for (size_t j = 0; j < one.dt.size(); ++j) {
        const Dytex &a = one.dt[j], &b = four.dt[j];
        EXPECT_TRUE(sameBits(a.A, b.A) && sameBits(a.C, b.C) && sameBits(a.Q.mtx, b.Q.mtx) &&
                    sameBits(a.R.mtx, b.R.mtx) && sameBits(a.S0.mtx, b.S0.mtx) &&
                    sameBits(a.mu0, b.mu0) && sameBits(a.Ymean, b.Ymean) && sameBits(a.Cvs, b.Cvs))
            << "component " << j;
    }
}

// A thread's reductions share its working storage, which keeps the moments of the base
// components of the last one: a reduction after others, of other shapes or of base components
// that differ in one bit, gives the model of a reduction that starts with none kept.
TEST(ReduceWithSplitting, ReductionsOnOneThreadGiveTheModelsOfFreshOnes) {
    std::vector<Dytex> comps;
    for (int i = 0; i < 10; ++i) {
        comps.push_back(randomDytex(hemModel(3, 6, true), 200 + i));
        comps.back().Ymean += 3.0 * (i % 2);
    }
    const DytexMix base = mixtureOf(comps, std::vector<double>(10, 0.1));
    DytexMix nudged = base;
    nudged.dt[9] = deepCopy(base.dt[9]);
    double& a = nudged.dt[9].A.at<double>(1, 2);
    a = std::nextafter(a, 2.0 * a);
    const DytexMix other = mixtureOf({randomDytex(hemModel(2, 4, true), 210), randomDytex(hemModel(2, 4, true), 211),
                                      randomDytex(hemModel(2, 4, true), 212)},
                                     {0.2, 0.3, 0.5});
    HEMOptions hopt = options(2, 6, 20);

    auto reduce = [&](const DytexMix& mix) {
        DytexMix copy = mix;
        testing::internal::CaptureStdout();
        DytexMix reduced = copy.reduceWithSplitting(hopt);
        testing::internal::GetCapturedStdout();
        return reduced;
    };
    auto fresh = [&](const DytexMix& mix) {
        releaseThreadScratch();
        return reduce(mix);
    };
    const DytexMix freshBase = fresh(base), freshNudged = fresh(nudged), freshOther = fresh(other);
    releaseThreadScratch();
    const std::vector<std::pair<const DytexMix*, const DytexMix*>> order = {
        {&base, &freshBase}, {&other, &freshOther}, {&base, &freshBase}, {&nudged, &freshNudged}, {&base, &freshBase}};
    for (size_t k = 0; k < order.size(); ++k) {
        const DytexMix reduced = reduce(*order[k].first);
        const DytexMix& want = *order[k].second;
        ASSERT_EQ(reduced.dt.size(), want.dt.size()) << "reduction " << k;
        EXPECT_EQ(reduced.alpha, want.alpha) << "reduction " << k;
        for (size_t j = 0; j < want.dt.size(); ++j) {
            const Dytex &x = reduced.dt[j], &y = want.dt[j];
            EXPECT_TRUE(sameBits(x.A, y.A) && sameBits(x.C, y.C) && sameBits(x.Q.mtx, y.Q.mtx) &&
                        sameBits(x.R.mtx, y.R.mtx) && sameBits(x.S0.mtx, y.S0.mtx) &&
                        sameBits(x.mu0, y.mu0) && sameBits(x.Ymean, y.Ymean))
                << "reduction " << k << ", component " << j;
        }
    }
    // The nudge reaches the model: the test would not see moments kept from the wrong base.
    bool differs = false;
    for (size_t j = 0; j < freshBase.dt.size(); ++j) differs |= !sameBits(freshBase.dt[j].A, freshNudged.dt[j].A);
    EXPECT_TRUE(differs);
}

TEST(ReduceWithSplitting, OneComponentTakesEveryBaseComponent) {
    DytexMix base = mixtureOf({randomDytex(hemModel(2, 4, true), 3),
                                     randomDytex(hemModel(2, 4, true), 4)},
                                    {0.3, 0.7});
    testing::internal::CaptureStdout();
    const DytexMix reduced = base.reduceWithSplitting(options(1, 4, 20));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(reduced.dt.size(), 1u);
    EXPECT_EQ(reduced.alpha, std::vector<double>{1.0});
    EXPECT_EQ(reduced.classes, (std::vector<int>{1, 1}));
    EXPECT_TRUE(reduced.dt[0].isCvs);
    EXPECT_EQ(out.rfind("preprocessing DT...\nGrowing schedule: 1 \nKs: 1\n"
                        "*** EM: K=1 ***********************\n"
                        "Preprocessing 2 base components...n=2; m=4; Ymean=1\n"
                        "Initializing First DT with Sub-optimal: \n",
                        0),
              0u)
        << out;
}

TEST(RunHEM, NoIterationsPrintsOneEStep) {
    const Dytex b0 = randomDytex(hemModel(2, 3, true), 5), b1 = randomDytex(hemModel(2, 3, true), 6);
    const Dytex r = randomDytex(hemModel(2, 3, true), 7);
    DytexMix base = mixtureOf({b0, b1}, {0.4, 0.6});
    DytexMix hembest = mixtureOf({r}, {1.0});
    HEMOptions hopt = options(1, 3, 0);
    hopt.N = 10;
    std::vector<int> classes;
    FitTrace trace;
    const std::string out = runTraced(base, hembest, hopt, classes, trace);

    // One reduced component: L = N sum_i alpha_i Ell(i, 0).
    const double L = 10 * (0.4 * dttest::pairStats(b0, r, 3, true).ell +
                           0.6 * dttest::pairStats(b1, r, 3, true).ell);
    ASSERT_EQ(trace.iterations.size(), 1u);
    EXPECT_EQ(trace.stop, FitTrace::Stop::MaxIter);
    const double traced = trace.iterations[0].L;
    EXPECT_NEAR(traced, L, 1e-8 * std::fabs(L));
    std::ostringstream printedL;
    printedL << traced;
    EXPECT_EQ(out, "Preprocessing 2 base components...n=2; m=3; Ymean=1\n"
                   "iter= 1; L= " + printedL.str() +
                       " (pL= 1.79769e+308); dclass = 2 2 2 2 ;  \n"
                       "\n***** done -- max iter reached\n\n");
    EXPECT_EQ(classes, (std::vector<int>{1, 1}));
    EXPECT_LT(maxAbsDiff(hembest.dt[0].A, r.A), 1e-15);  // no M-step
}

TEST(RunHEM, CollapsedComponentIsRefilled) {
    // One base component; the far-away second reduced component takes no responsibility,
    // is emptied and refilled by a split of the first.
    const Dytex b = randomDytex(hemModel(2, 4, true), 8);
    Dytex far = randomDytex(hemModel(2, 4, true), 9);
    far.Ymean += 50.0;
    DytexMix base = mixtureOf({b}, {1.0});
    DytexMix hembest = mixtureOf({b, far}, {0.5, 0.5});
    std::vector<int> classes;
    testing::internal::CaptureStdout();
    HEMOptions hopt = options(2, 4, 1);
    base.runHEM(hembest, hopt, classes);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("blankCluster 1Is blank\n"), std::string::npos) << out;
    ASSERT_EQ(hembest.dt.size(), 2u);
    EXPECT_FALSE(hembest.dt[1].isempty);
    EXPECT_NEAR(hembest.alpha[0], 0.5, 1e-12);
    EXPECT_NEAR(hembest.alpha[1], 0.5, 1e-12);
    // The copy sits at the first component, perturbed apart from it.
    EXPECT_LT(maxAbsDiff(hembest.dt[1].Ymean, hembest.dt[0].Ymean), 1e-12);
    EXPECT_GT(maxAbsDiff(hembest.dt[1].C, hembest.dt[0].C), 0.0);
    for (const Dytex& d : hembest.dt) {
        EXPECT_TRUE(d.isCvs);
        EXPECT_LT(maxAbsDiff(d.Cvs * d.Cvs.t(), d.C.t() * d.C), 1e-9);
    }
}

TEST(RunHEM, BlankPlaceholderIsLeftAloneUntilRefilled) {
    // A placeholder without parameters (as a split that found nothing appends) is neither
    // regularised nor decomposed; the first M-step replaces it by a split copy.
    const Dytex b = randomDytex(hemModel(2, 4, true), 14);
    DytexMix base = mixtureOf({b}, {1.0});
    DytexMix hembest = mixtureOf({b}, {1.0});
    hembest.dt.push_back(Dytex());
    hembest.alpha.push_back(0.0);
    std::vector<int> classes;
    HEMOptions hopt = options(2, 4, 1);
    testing::internal::CaptureStdout();
    base.runHEM(hembest, hopt, classes);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cluster 1Is blank\n"), std::string::npos) << out;
    ASSERT_EQ(hembest.dt.size(), 2u);
    EXPECT_FALSE(hembest.dt[1].isempty);
    EXPECT_TRUE(allFinite(hembest.dt[1]));
    EXPECT_NEAR(hembest.alpha[0] + hembest.alpha[1], 1.0, 1e-12);
}

TEST(RunHEM, ComponentOfMasslessBaseComponentsIsRefilledNotNaN) {
    // The base components that reduced component 0 takes all have weight 0: its statistics
    // have no weight at all. It is emptied and refilled instead of being set to NaN.
    const Dytex P = randomDytex(hemModel(2, 4, true), 10);
    Dytex Q = randomDytex(hemModel(2, 4, true), 11);
    Q.Ymean += 50.0;
    DytexMix base = mixtureOf({P, P, Q}, {0.0, 0.0, 1.0});
    DytexMix hembest = mixtureOf({P, Q}, {0.5, 0.5});
    std::vector<int> classes;
    HEMOptions hopt = options(2, 4, 1);
    testing::internal::CaptureStdout();
    base.runHEM(hembest, hopt, classes);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cluster 0Is blank\n"), std::string::npos) << out;
    for (const Dytex& d : hembest.dt) EXPECT_TRUE(allFinite(d));
    for (double a : hembest.alpha) EXPECT_TRUE(std::isfinite(a));
}

// The weights of the reduced components after one M-step are the averages of the posteriors
// Z(i, j) = exp(l(i, j) - lse_i), l(i, j) = N alpha_i Ell(i, j) + ln pi_j, over the base
// components: checked against the same average in long double, from the expected
// log-likelihoods Ell of the statistics. The base weights make every row of l span half a nat,
// so that no posterior is near 0 or 1 and each one's rounding shows.
TEST(RunHEM, WeightsAreAveragesOfTheExactPosteriors) {
    // Rows of 8 or more values are where a vectorised exponential would round otherwise.
    const int Kb = 12, Kr = 9, tau = 6;
    std::vector<Dytex> baseComps, reducedComps;
    for (int i = 0; i < Kb; ++i) baseComps.push_back(randomDytex(hemModel(2, 4, true), 40 + i));
    for (int j = 0; j < Kr; ++j) reducedComps.push_back(randomDytex(hemModel(2, 4, true), 60 + j));
    const std::vector<double> pi = {0.1, 0.12, 0.08, 0.1, 0.14, 0.1, 0.1, 0.16, 0.1};
    cv::Mat Ell;
    {
        std::vector<Dytex> b = baseComps, r = reducedComps;
        Estats es(b, r, tau, true);
        es.computeEll();
        Ell = es.Ell.clone();
    }
    std::vector<double> alpha(Kb);
    for (int i = 0; i < Kb; ++i) {
        double lo, hi;
        cv::minMaxLoc(Ell.row(i), &lo, &hi);
        alpha[i] = 0.5 / std::max(1.0, hi - lo);
    }
    DytexMix base = mixtureOf(baseComps, alpha), hembest = mixtureOf(reducedComps, pi);
    HEMOptions hopt = options(Kr, tau, 1);
    hopt.N = 1;
    std::vector<int> classes;
    FitTrace trace;
    runTraced(base, hembest, hopt, classes, trace);
    ASSERT_EQ(trace.iterations.size(), 2u) << "one M-step";

    for (int j = 0; j < Kr; ++j) {
        long double sum = 0.0L;
        for (int i = 0; i < Kb; ++i) {
            long double l[Kr], top = -HUGE_VALL, z = 0.0L;
            for (int k = 0; k < Kr; ++k) {
                l[k] = hopt.N * static_cast<long double>(alpha[i]) * Ell.at<double>(i, k) + std::log(static_cast<long double>(pi[k]));
                top = std::max(top, l[k]);
            }
            for (int k = 0; k < Kr; ++k) z += std::exp(l[k] - top);
            const long double zij = std::exp(l[j] - top) / z;
            EXPECT_GT(zij, 0.02L) << i << " " << j;
            sum += zij;
        }
        const double exact = static_cast<double>(sum / Kb);
        EXPECT_NEAR(hembest.alpha[j], exact, 8 * std::numeric_limits<double>::epsilon() * exact) << "component " << j;
    }
}

TEST(RunHEM, Errors) {
    const Dytex b = randomDytex(hemModel(2, 3, true), 12);
    std::vector<int> classes;
    const int kFixed = cv::Error::StsBackTrace;
    {
        DytexMix base = mixtureOf({b}, {1.0}), hembest = mixtureOf({b}, {1.0});
        HEMOptions hopt = options(1, 1, 5);
        EXPECT_TRUE(dttest::raisesCvError([&] { base.runHEM(hembest, hopt, classes); }, kFixed,
                                          "virtual sequence length tau must be at least 2, got 1"));
    }
    {  // an observation noise that is not a single variance
        Dytex d = deepCopy(b);
        d.R = CovMatrix(3, CovMatrix::COV_DIAG);
        d.R.mtx.setTo(0.5);
        DytexMix base = mixtureOf({d}, {1.0}), hembest = mixtureOf({b}, {1.0});
        HEMOptions hopt = options(1, 3, 5);
        testing::internal::CaptureStdout();
        EXPECT_THROW(base.runHEM(hembest, hopt, classes), cv::Exception);
        DytexMix base2 = mixtureOf({b}, {1.0}), hembest2 = mixtureOf({d}, {1.0});
        EXPECT_THROW(base2.runHEM(hembest2, hopt, classes), cv::Exception);
        testing::internal::GetCapturedStdout();
    }
    {  // a log-likelihood that is not finite ends the run
        DytexMix base = mixtureOf({b}, {std::nan("")}), hembest = mixtureOf({b}, {1.0});
        HEMOptions hopt = options(1, 3, 5);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(dttest::raisesCvError([&] { base.runHEM(hembest, hopt, classes); }, kFixed,
                                          "HEM log-likelihood is not finite (L = nan at iteration 1)"));
        // No progress line is printed for it.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("iter= "), std::string::npos) << out;
    }
    {  // the base mixture's S0 kind decides the M-step
        DytexMix base = mixtureOf({b}, {1.0}), hembest = mixtureOf({b}, {1.0});
        base.opt.Sopt = CovMatrix::COV_FULL;
        HEMOptions hopt = options(1, 3, 5);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(dttest::raisesCvError([&] { base.runHEM(hembest, hopt, classes); }, kFixed,
                                          "TO DO"));
        testing::internal::GetCapturedStdout();
    }
    {  // schedules
        DytexMix base = mixtureOf({b}, {1.0});
        HEMOptions hopt = options(2, 3, 5);
        hopt.splitOpt.sched = {2, 4};
        testing::internal::CaptureStdout();
        EXPECT_TRUE(dttest::raisesCvError([&] { base.reduceWithSplitting(hopt); }, kFixed,
                                          "schedule must start with 1!"));
        hopt.splitOpt.sched = {1, 3};
        EXPECT_TRUE(dttest::raisesCvError([&] { base.reduceWithSplitting(hopt); }, kFixed,
                                          "cannot grow K more than 2 times previous"));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "preprocessing DT...\npreprocessing DT...\n");
    }
}

// A base mixture the reduction cannot use is refused after the schedule lines, before any HEM
// run: too few components for the count the schedule ends with, or components that differ in
// state size, frame size or mean mode.
TEST(ReduceWithSplitting, RefusesUnusableBaseMixtures) {
    const Dytex b = randomDytex(hemModel(2, 4, true), 20);
    const Dytex wider = randomDytex(hemModel(3, 4, true), 21);
    const Dytex taller = randomDytex(hemModel(2, 5, true), 22);
    const Dytex noMean = randomDytex(hemModel(2, 4, false), 23);
    struct Case {
        const char* name;
        std::vector<Dytex> comps;
        int K;
        std::vector<int> sched;
        const char* err;
    };
    const Case cases[] = {
        {"no components", {}, 1, {}, "the base mixture holds 0 components; reducing to 1 needs at least 1"},
        {"fewer than K", {b}, 2, {}, "the base mixture holds 1 component; reducing to 2 needs at least 2"},
        {"fewer than the schedule ends with", {b, b, b}, 3, {1, 2, 4},
         "the base mixture holds 3 components; reducing to 4 needs at least 4"},
        {"another n", {b, wider}, 1, {},
         "base component 2 has n=3, m=4, Ymean mode 1; component 1 has n=2, m=4, Ymean mode 1"},
        {"another m", {b, b, taller}, 1, {},
         "base component 3 has n=2, m=5, Ymean mode 1; component 1 has n=2, m=4, Ymean mode 1"},
        {"another mean mode", {b, noMean}, 2, {},
         "base component 2 has n=2, m=4, Ymean mode 0; component 1 has n=2, m=4, Ymean mode 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DytexMix base(b.dtopt);
        for (const Dytex& d : c.comps) {
            base.dt.push_back(deepCopy(d));
            base.alpha.push_back(1.0 / c.comps.size());
        }
        HEMOptions hopt = options(c.K, 4, 5);
        hopt.splitOpt.sched = c.sched;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(dttest::raisesCvError([&] { base.reduceWithSplitting(hopt); },
                                          cv::Error::StsBackTrace, c.err));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("*** EM"), std::string::npos) << out;
    }

    // As many components as the reduction ends with is enough.
    DytexMix base = mixtureOf({b, randomDytex(hemModel(2, 4, true), 24)}, {0.5, 0.5});
    testing::internal::CaptureStdout();
    const DytexMix reduced = base.reduceWithSplitting(options(2, 4, 5));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reduced.dt.size(), 2u);
}

}  // namespace
