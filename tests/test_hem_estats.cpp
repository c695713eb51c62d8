// Estats: filter caches, expected log-likelihoods and aggregate statistics, checked against
// the dense joint Gaussian of a whole sequence (support/HemOracle).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dytex/Estats.h"
#include "dytex/hem/HemWorkspace.h"
#include "support/CvErrorCheck.h"
#include "support/HemOracle.h"
#include "support/NaiveLinAlg.h"
#include "support/RandomDytex.h"
#include "support/ThreadCount.h"
#include "utils/parallelUnits.h"
#include "video/MatVid.h"

using dttest::hemModel;
using dttest::maxAbsDiff;
using dttest::randomDytex;

namespace {


// Relative closeness for the aggregates, whose scale grows with the means.
void expectClose(const cv::Mat& got, const cv::Mat& want, const char* what) {
    ASSERT_FALSE(got.empty()) << what;
    ASSERT_EQ(got.size(), want.size()) << what;
    const double scale = std::max(1.0, cv::norm(want, cv::NORM_INF));
    EXPECT_LT(maxAbsDiff(got, want), 1e-9 * scale) << what << "\ngot  " << got << "\nwant " << want;
}

struct Case {
    int n, m, tau;
    bool useYmean;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "n=" << c.n << " m=" << c.m << " tau=" << c.tau << " useYmean=" << c.useYmean;
}

// Kb base and Kr reduced random components of one shape.
struct Components {
    std::vector<Dytex> base, reduced;
};

Components makeComponents(const Case& c, int Kb, int Kr, uint64_t seed) {
    Components comps;
    for (int i = 0; i < Kb; ++i)
        comps.base.push_back(randomDytex(hemModel(c.n, c.m, true), seed + 17 * i));
    for (int j = 0; j < Kr; ++j)
        comps.reduced.push_back(randomDytex(hemModel(c.n, c.m, true), seed + 1000 + 31 * j));
    return comps;
}

class EstatsAgainstJointGaussian : public ::testing::TestWithParam<Case> {};

TEST_P(EstatsAgainstJointGaussian, EllAndEveryAggregate) {
    const Case c = GetParam();
    const int Kb = 3, Kr = 2;
    Components comps = makeComponents(c, Kb, Kr, 40 + c.n * 7 + c.m + c.tau);
    Estats es(comps.base, comps.reduced, c.tau, c.useYmean);
    es.computeEll();
    ASSERT_EQ(es.Ell.rows, Kb);
    ASSERT_EQ(es.Ell.cols, Kr);

    // Uneven weights that do not sum to one per column: the aggregates are plain weighted sums.
    cv::Mat W = (cv::Mat_<double>(Kb, Kr) << 0.5, 0.1, 0.2, 0.0, 0.3, 0.7);
    es.computeAggregateStats(W);

    for (int j = 0; j < Kr; ++j) {
        cv::Mat xij = cv::Mat::zeros(c.n, 1, CV_64F), etaj = cv::Mat::zeros(c.n, c.n, CV_64F),
                Phij = etaj.clone(), phij = etaj.clone(), varphij = etaj.clone(),
                Psij = etaj.clone(), betaj = xij.clone(),
                Gammaj = cv::Mat::zeros(c.m, c.n, CV_64F), gammaj = cv::Mat::zeros(c.m, 1, CV_64F);
        double Lambdaj = 0.0;
        for (int i = 0; i < Kb; ++i) {
            const dttest::PairStats s =
                dttest::pairStats(comps.base[i], comps.reduced[j], c.tau, c.useYmean);
            EXPECT_NEAR(es.Ell.at<double>(i, j), s.ell, 1e-9 * std::max(1.0, std::fabs(s.ell)))
                << "Ell(" << i << ", " << j << ")";
            const double w = W.at<double>(i, j);
            xij += w * s.xij;
            etaj += w * s.etaj;
            Phij += w * s.Phij;
            phij += w * s.phij;
            varphij += w * s.varphij;
            Psij += w * s.Psij;
            betaj += w * s.betaj;
            Gammaj += w * s.Gammaj;
            gammaj += w * s.gammaj;
            Lambdaj += w * s.Lambdaj;
        }
        expectClose(es.xij[j], xij, "xij");
        expectClose(es.etaj[j], etaj, "etaj");
        expectClose(es.Phij[j], Phij, "Phij");
        expectClose(es.phij[j], phij, "phij");
        expectClose(es.varphij[j], varphij, "varphij");
        expectClose(es.Psij[j], Psij, "Psij");
        expectClose(es.betaj[j], betaj, "betaj");
        expectClose(es.Gammaj[j], Gammaj, "Gammaj");
        expectClose(es.gammaj[j], gammaj, "gammaj");
        EXPECT_NEAR(es.Lambdaj[j], Lambdaj, 1e-9 * std::max(1.0, std::fabs(Lambdaj)));
    }

    // Without computeEll first the pass runs again and gives the very same numbers.
    Estats fresh(comps.base, comps.reduced, c.tau, c.useYmean);
    fresh.computeAggregateStats(W);
    for (int j = 0; j < Kr; ++j) {
        EXPECT_EQ(maxAbsDiff(fresh.Psij[j], es.Psij[j]), 0.0);
        EXPECT_EQ(maxAbsDiff(fresh.Gammaj[j], es.Gammaj[j]), 0.0);
        EXPECT_EQ(fresh.Lambdaj[j], es.Lambdaj[j]);
    }

    // A second call starts again from cleared aggregates.
    const cv::Mat first = es.Phij[0].clone();
    const double firstLambda = es.Lambdaj[0];
    es.computeAggregateStats(W);
    EXPECT_EQ(maxAbsDiff(es.Phij[0], first), 0.0);
    EXPECT_EQ(es.Lambdaj[0], firstLambda);
}

INSTANTIATE_TEST_SUITE_P(Shapes, EstatsAgainstJointGaussian,
                         ::testing::Values(Case{2, 4, 2, false}, Case{2, 4, 2, true},
                                           Case{3, 5, 4, true}, Case{3, 2, 3, true},
                                           Case{3, 2, 5, false}, Case{1, 3, 3, true}));
// State sizes that fill the lanes' wider register blocks.
INSTANTIATE_TEST_SUITE_P(WideStates, EstatsAgainstJointGaussian,
                         ::testing::Values(Case{10, 12, 3, true}, Case{13, 9, 2, false}));

TEST(Estats, OnePassGivesEllAndTheNormalisedAggregates) {
    // The pass of HEM: weights from each row of Ell, normalised per reduced component, one
    // column without weight, one blank component; against computeEll and
    // computeAggregateStats with the normalised weights, in a workspace used twice.
    Case c{3, 4, 4, true};
    Components comps = makeComponents(c, 4, 3, 80);
    comps.reduced[2].isempty = true;
    const cv::Mat raw = (cv::Mat_<double>(4, 3) << 0.5, 0.0, 1.0, 2.0, 0.0, 1.0, 1.5, 0.0, 1.0,
                         0.25, 0.0, 1.0);
    cv::Mat W = cv::Mat::zeros(4, 3, CV_64F);
    W.col(0) = raw.col(0) / cv::sum(raw.col(0))[0];

    Estats separate(comps.base, comps.reduced, c.tau, true);
    separate.computeEll();
    separate.computeAggregateStats(W);
    dytex_detail::HemWorkspace workspace;
    for (int run = 0; run < 2; ++run) {
        Estats fused(comps.base, comps.reduced, c.tau, true, workspace);
        EXPECT_THROW(Estats(comps.base, comps.reduced, c.tau, true, workspace), cv::Exception);
        std::vector<int> rows;
        fused.computeEllAndAggregateStats([&](int i, const cv::Mat& ellRow, cv::Mat& w) {
            EXPECT_EQ(maxAbsDiff(ellRow, separate.Ell.row(i)), 0.0);
            rows.push_back(i);
            raw.row(i).copyTo(w);
        });
        EXPECT_EQ(rows, (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(maxAbsDiff(fused.Ell, separate.Ell), 0.0);
        for (int j = 0; j < 2; ++j) {
            for (const auto& pair : {std::make_pair(&fused.Phij, &separate.Phij),
                                     std::make_pair(&fused.Psij, &separate.Psij),
                                     std::make_pair(&fused.etaj, &separate.etaj),
                                     std::make_pair(&fused.Gammaj, &separate.Gammaj),
                                     std::make_pair(&fused.gammaj, &separate.gammaj),
                                     std::make_pair(&fused.xij, &separate.xij)}) {
                const cv::Mat &got = (*pair.first)[j], &want = (*pair.second)[j];
                EXPECT_LE(maxAbsDiff(got, want), 1e-12 * std::max(1.0, cv::norm(want, cv::NORM_INF)));
            }
            EXPECT_NEAR(fused.Lambdaj[j], separate.Lambdaj[j], 1e-12 * separate.Lambdaj[j]);
        }
        EXPECT_EQ(cv::norm(fused.Phij[1], cv::NORM_INF), 0.0);  // no weight
        EXPECT_TRUE(fused.Phij[2].empty());                     // blank
    }
}

// Whether two matrices hold the same bits (a NaN or the sign of a zero counts too).
bool sameBits(const cv::Mat& a, const cv::Mat& b) {
    if (a.size != b.size || a.type() != b.type()) return false;
    if (a.empty()) return true;
    const cv::Mat ac = a.clone(), bc = b.clone();
    return std::memcmp(ac.data, bc.data, ac.total() * ac.elemSize()) == 0;
}

// Whether a and b hold the same Ell and aggregates, bit for bit.
void expectSameStatistics(const Estats& a, const Estats& b) {
    EXPECT_TRUE(sameBits(a.Ell, b.Ell));
    for (size_t j = 0; j < b.dtj.size(); ++j) {
        for (const auto& agg : {&Estats::xij, &Estats::etaj, &Estats::Phij, &Estats::varphij,
                                &Estats::phij, &Estats::betaj, &Estats::Psij, &Estats::Gammaj,
                                &Estats::gammaj})
            EXPECT_TRUE(sameBits((a.*agg)[j], (b.*agg)[j])) << "component " << j;
        EXPECT_TRUE(sameBits(cv::Mat(1, 1, CV_64F, const_cast<double*>(&a.Lambdaj[j])),
                             cv::Mat(1, 1, CV_64F, const_cast<double*>(&b.Lambdaj[j]))));
    }
}

// Rounds of the thread-count test, and how many of them compute the statistics too. The
// thread sanitizer's build (DTCORE_TSAN) sees a race in any one round.
#ifdef DTCORE_TSAN
constexpr int kRaceRounds = 2, kRaceRoundsPerStatistics = 1;
#else
constexpr int kRaceRounds = 300, kRaceRoundsPerStatistics = 10;
#endif

// Reduced components that take every path of the caches, in blocks of 8 (saveCache runs
// the blocks in parallel): lanes (0, 2, 4, 7), one at a time (a blank component, 3, and an
// observation variance of 0, 1: no whitened form; m <= n keeps its statistics finite), and a
// transition that contracts where Q has no noise (the two-filter form, 5 and 6).
std::vector<Dytex> reducedOfEveryPath(int n, int m, int blocks, uint64_t seed) {
    std::vector<Dytex> reduced;
    for (int j = 0; j < 8 * blocks; ++j) {
        const uint64_t s = seed + 31 * j;
        if (j % 8 == 5 || j % 8 == 6)
            reduced.push_back(
                randomDytex(dttest::orthogonalModel(n, m, DytexOptions::NONZERO_YMEAN, 0.3, 1.0, 0.0, 1.0), s));
        else
            reduced.push_back(randomDytex(hemModel(n, m, true), s));
        if (j % 8 == 1) reduced.back().R.mtx.at<double>(0, 0) = 0.0;
        reduced.back().isempty = j % 8 == 3;
    }
    return reduced;
}

TEST(Estats, SameStatisticsForAnyThreadCountInABoundedWorkspace) {
    // 19 base components run in three blocks (the last one partly filled), and 24 reduced
    // components in three blocks that mix the paths of the caches; every number must be the
    // same bit for bit on 1 and 8 threads, and the workspace keeps buffers for the threads,
    // not for every block.
    Case c{4, 4, 12, true};
    Components comps = makeComponents(c, 19, 0, 140);
    comps.reduced = reducedOfEveryPath(c.n, c.m, 3, 1140);
    const int Kr = static_cast<int>(comps.reduced.size());
    auto weights = [](int i, const cv::Mat& ell, cv::Mat& w) {
        for (int j = 0; j < ell.cols; ++j) w.at<double>(0, j) = 1.0 + (i * 7 + j) % 5;
    };
    dytex_detail::HemWorkspace ws1, ws8;
    releaseThreadScratch();
    auto run = [&](int threads, dytex_detail::HemWorkspace& ws) {
        dttest::ThreadCount tc(threads);
        auto es = std::make_unique<Estats>(comps.base, comps.reduced, c.tau, true, ws);
        es->computeEllAndAggregateStats(weights);
        return es;
    };
    const std::unique_ptr<Estats> onePtr = run(1, ws1), eightPtr = run(8, ws8);
    Estats &one = *onePtr, &eight = *eightPtr;

    // The components take the paths they were made for.
    for (int j = 0; j < Kr; ++j) {
        const int k = j % 8;
        EXPECT_EQ(one.dtjblank[j] != 0, k == 3) << "component " << j;
        EXPECT_EQ(one.laneCached[j] != 0, k == 0 || k == 2 || k == 4 || k == 7) << "component " << j;
        EXPECT_EQ(one.twoFilter[j] != 0, k == 5 || k == 6) << "component " << j;
    }
    // A block in work per thread, in the thread's own workspace (this thread's ran blocks of
    // both runs); the totals and the sums of the blocks waiting to be added.
    EXPECT_EQ(dytex_detail::threadWorkspace().blocks.made(), 1u);
    EXPECT_EQ(ws1.blocks.made() + ws8.blocks.made(), 0u);
    EXPECT_EQ(ws1.sums.made(), 2u);
    EXPECT_LE(ws8.sums.made(), 1u + 16u);
    EXPECT_TRUE(sameBits(eight.dtjsa_Q_logdet, one.dtjsa_Q_logdet));
    expectSameStatistics(eight, one);

    // The blocks of reduced components write their own components' flags from different
    // threads: built again and again on 8 threads, the flags and statistics stay those of one
    // thread (flags that shared a word of bits differed within these rounds in about every
    // other run).
    const cv::Mat W = cv::Mat::ones(static_cast<int>(comps.base.size()), Kr, CV_64F);
    one.computeEll();
    one.computeAggregateStats(W);
    dytex_detail::HemWorkspace ws;
    dttest::ThreadCount tc(8);
    for (int round = 0; round < kRaceRounds; ++round) {
        SCOPED_TRACE(cv::format("round %d", round));
        Estats es(comps.base, comps.reduced, c.tau, true, ws);
        ASSERT_EQ(es.twoFilter, one.twoFilter);
        ASSERT_EQ(es.laneCached, one.laneCached);
        ASSERT_EQ(es.dtjblank, one.dtjblank);
        if (round % kRaceRoundsPerStatistics) continue;
        es.computeEll();
        es.computeAggregateStats(W);
        expectSameStatistics(es, one);
        if (::testing::Test::HasFailure()) break;
    }

    // Each base component's row is what it gets alone: blocks do not mix their lanes.
    std::vector<Dytex> single{comps.base[17]};
    Estats alone(single, comps.reduced, c.tau, true);
    alone.computeEll();
    EXPECT_TRUE(sameBits(alone.Ell.row(0), one.Ell.row(17)));
}

TEST(Estats, GuessedWeightsChangeNoBitOfTheStatistics) {
    // Weights with many exact zeros, among them whole blocks of 8 base components against one
    // reduced component (whose smoother statistics the pass may skip). Whatever the guess of
    // the pairs that carry weight (none, exact, everything, nothing, the opposite), Ell and the
    // aggregates are those of the pass that smooths every pair, bit for bit, on 1 and 4
    // threads.
    Case c{3, 5, 5, true};
    const int Kb = 21, Kr = 4;
    Components comps = makeComponents(c, Kb, Kr, 170);
    comps.reduced[2].isempty = true;
    cv::Mat exact(Kb, Kr, CV_64F), opposite(Kb, Kr, CV_64F);
    for (int i = 0; i < Kb; ++i)
        for (int j = 0; j < Kr; ++j) {
            const bool zeroBlock = (i / 8 + j) % 2 == 0, zeroPair = (i * 7 + j) % 5 == 0;
            exact.at<double>(i, j) = zeroBlock || zeroPair ? 0.0 : 1.0 + (i + j) % 3;
            opposite.at<double>(i, j) = zeroBlock || zeroPair ? 1.0 : 0.0;
        }
    auto weights = [&](int i, const cv::Mat&, cv::Mat& w) { exact.row(i).copyTo(w); };
    const std::vector<std::pair<const char*, cv::Mat>> guesses = {
        {"exact", exact},
        {"all", cv::Mat::ones(Kb, Kr, CV_64F)},
        {"none", cv::Mat::zeros(Kb, Kr, CV_64F)},
        {"opposite", opposite},
        {"wrong shape", cv::Mat::zeros(Kb - 1, Kr, CV_64F)},
    };
    Estats reference(comps.base, comps.reduced, c.tau, true);
    reference.computeEllAndAggregateStats(weights);
    for (int threads : {1, 4}) {
        dttest::ThreadCount tc(threads);
        for (const auto& [name, guess] : guesses) {
            SCOPED_TRACE(cv::format("%d threads, guess %s", threads, name));
            Estats es(comps.base, comps.reduced, c.tau, true);
            es.computeEllAndAggregateStats(weights, guess);
            EXPECT_TRUE(sameBits(es.Ell, reference.Ell));
            for (int j = 0; j < Kr; ++j) {
                for (const auto& agg : {&Estats::xij, &Estats::etaj, &Estats::Phij, &Estats::varphij,
                                        &Estats::phij, &Estats::betaj, &Estats::Psij, &Estats::Gammaj,
                                        &Estats::gammaj})
                    EXPECT_TRUE(sameBits((es.*agg)[j], (reference.*agg)[j])) << "component " << j;
                EXPECT_TRUE(sameBits(cv::Mat(1, 1, CV_64F, &es.Lambdaj[j]),
                                     cv::Mat(1, 1, CV_64F, &reference.Lambdaj[j])));
            }
        }
    }
    // The same with the weights known beforehand, and Ell alone.
    cv::Mat W = exact.clone();
    Estats separate(comps.base, comps.reduced, c.tau, true);
    separate.computeEll();
    EXPECT_TRUE(sameBits(separate.Ell, reference.Ell));
    separate.computeAggregateStats(W);
    for (int j : {0, 1, 3}) {
        EXPECT_FALSE(separate.Phij[j].empty());
        const double s = cv::sum(exact.col(j))[0];
        EXPECT_LE(maxAbsDiff(separate.Phij[j] / s, reference.Phij[j]),
                  1e-14 * cv::norm(reference.Phij[j], cv::NORM_INF));
    }
}

TEST(Estats, KeptBaseMomentsGiveTheStatisticsOfAFreshWorkspace) {
    // One workspace through the passes of a reduction with splitting: the moments of the base
    // components it keeps from earlier passes must give, bit for bit, what a fresh workspace
    // gives, whatever changed in between: the reduced components only (the next iteration),
    // one number of one base component in a partly filled block, the number of base
    // components, tau, Ymean, or n and m.
    const Case c{3, 5, 5, true};
    const Components first = makeComponents(c, 11, 3, 200);
    const Components other = makeComponents(c, 11, 4, 300);
    const Components wide = makeComponents(Case{4, 6, 5, true}, 11, 3, 400);
    std::vector<Dytex> shifted = first.base;  // one entry of mu0 of base component 9
    shifted[9].mu0 = shifted[9].mu0.clone();
    shifted[9].mu0.at<double>(1) = std::nextafter(shifted[9].mu0.at<double>(1), 1e300);
    std::vector<Dytex> noisier = first.base;  // only the observation noise of base component 2
    noisier[2].R.mtx = cv::Mat(noisier[2].R.mtx * 1.5);  // new storage, first.base keeps its own
    std::vector<Dytex> fewer(first.base.begin(), first.base.begin() + 6);
    struct Pass {
        const char* what;
        std::vector<Dytex> base, reduced;
        int tau;
        bool useYmean;
    };
    const std::vector<Pass> passes = {
        {"first", first.base, first.reduced, 5, true},
        {"next iteration", first.base, other.reduced, 5, true},
        {"one mean one ulp off", shifted, other.reduced, 5, true},
        {"other noise", noisier, other.reduced, 5, true},
        {"fewer base components", fewer, other.reduced, 5, true},
        {"back to all", first.base, other.reduced, 5, true},
        {"longer tau", first.base, other.reduced, 7, true},
        {"without Ymean", first.base, other.reduced, 7, false},
        {"other n and m", wide.base, wide.reduced, 5, true},
        {"back to the first", first.base, first.reduced, 5, true},
    };
    auto weights = [](int i, const cv::Mat& ell, cv::Mat& w) {
        for (int j = 0; j < ell.cols; ++j) w.at<double>(0, j) = 1.0 + (i * 3 + j) % 4;
    };
    for (int threads : {1, 4}) {
        dttest::ThreadCount tc(threads);
        dytex_detail::HemWorkspace kept;
        for (const Pass& p : passes) {
            SCOPED_TRACE(cv::format("%d threads, %s", threads, p.what));
            std::vector<Dytex> base = p.base, reduced = p.reduced;
            Estats fresh(base, reduced, p.tau, p.useYmean);
            fresh.computeEllAndAggregateStats(weights);
            {
                Estats again(base, reduced, p.tau, p.useYmean, kept);
                again.computeEllAndAggregateStats(weights);
                expectSameStatistics(again, fresh);
            }
            // Ell alone on the same workspace, as the first pass of a run makes it.
            Estats ellOnly(base, reduced, p.tau, p.useYmean, kept);
            ellOnly.computeEll();
            EXPECT_TRUE(sameBits(ellOnly.Ell, fresh.Ell));
        }
    }
}

TEST(Estats, SingularInitialCovarianceGivesTheTrueStatistics) {
    // Diagonal S0 with some zero entries in the base and the reduced component: the filters
    // must not rely on an inverse of S0.
    Dytex b = randomDytex(hemModel(3, 4, true), 7);
    Dytex r = randomDytex(hemModel(3, 4, true), 8);
    b.S0.mtx.at<double>(1) = 0.0;
    r.S0.mtx.at<double>(0) = 0.0;
    r.S0.mtx.at<double>(2) = 0.0;
    std::vector<Dytex> base{b}, reduced{r};
    Estats es(base, reduced, 3, true);
    es.computeEll();
    es.computeAggregateStats(cv::Mat::ones(1, 1, CV_64F));
    const dttest::PairStats s = dttest::pairStats(b, r, 3, true);
    EXPECT_NEAR(es.Ell.at<double>(0, 0), s.ell, 1e-9 * std::fabs(s.ell));
    expectClose(es.etaj[0], s.etaj, "etaj");
    expectClose(es.Psij[0], s.Psij, "Psij");
    expectClose(es.Gammaj[0], s.Gammaj, "Gammaj");
    EXPECT_NEAR(es.Lambdaj[0], s.Lambdaj, 1e-9 * s.Lambdaj);
}

TEST(Estats, MeansPlayNoPartWithoutUseYmean) {
    Case c{2, 3, 3, false};
    Components comps = makeComponents(c, 1, 1, 90);
    Estats es(comps.base, comps.reduced, c.tau, false);
    es.computeEll();
    es.computeAggregateStats(cv::Mat::ones(1, 1, CV_64F));
    comps.base[0].Ymean = comps.base[0].Ymean + 5.0;
    comps.reduced[0].Ymean = cv::Mat();
    Estats es2(comps.base, comps.reduced, c.tau, false);
    es2.computeEll();
    es2.computeAggregateStats(cv::Mat::ones(1, 1, CV_64F));
    EXPECT_EQ(es.Ell.at<double>(0, 0), es2.Ell.at<double>(0, 0));
    EXPECT_EQ(maxAbsDiff(es.Gammaj[0], es2.Gammaj[0]), 0.0);
    EXPECT_EQ(maxAbsDiff(es.gammaj[0], es2.gammaj[0]), 0.0);
}

TEST(Estats, ComponentWithoutMeanCountsAsZeroMean) {
    // A ZERO_YMEAN component keeps no Ymean; with useYmean its mean is zero.
    Dytex b = randomDytex(hemModel(2, 3, false), 30);
    const Dytex r = randomDytex(hemModel(2, 3, true), 31);
    ASSERT_TRUE(b.Ymean.empty());
    std::vector<Dytex> base{b}, reduced{r};
    Estats es(base, reduced, 3, true);
    es.computeEll();
    es.computeAggregateStats(cv::Mat::ones(1, 1, CV_64F));
    b.Ymean = cv::Mat::zeros(3, 1, CV_64F);
    const dttest::PairStats s = dttest::pairStats(b, r, 3, true);
    EXPECT_NEAR(es.Ell.at<double>(0, 0), s.ell, 1e-9 * std::fabs(s.ell));
    expectClose(es.Gammaj[0], s.Gammaj, "Gammaj");
    EXPECT_NEAR(es.Lambdaj[0], s.Lambdaj, 1e-9 * s.Lambdaj);
}

TEST(Estats, EqualComponentsGiveMahalanobisTermM) {
    // A reduced component equal to the base one: the expected innovation quadratic form is m
    // at every step, so Ell = -1/2 sum_t (m + ld_t + m ln 2 pi).
    Dytex b = randomDytex(hemModel(3, 5, true), 21);
    std::vector<Dytex> base{b}, reduced{deepCopy(b)};
    const int tau = 4;
    Estats es(base, reduced, tau, true);
    es.computeEll();
    double want = 0.0;
    for (int t = 0; t < tau; ++t)
        want += -0.5 * (5 + es.dtjsa_Q_logdet.at<double>(t, 0) + 5 * std::log(2 * CV_PI));
    EXPECT_NEAR(es.Ell.at<double>(0, 0), want, 1e-10 * std::fabs(want));
}

TEST(Estats, CachesOfOneComponent) {
    Dytex r = randomDytex(hemModel(3, 2, false), 5);  // m < n: C is 2 x 3, of rank 2
    std::vector<Dytex> base{randomDytex(hemModel(3, 2, false), 6)}, reduced{r};
    const int tau = 3;
    Estats es(base, reduced, tau, false);
    // ld_t against ln det(C P_t C' + r I) formed densely, P_t the predicted covariances.
    const double rr = r.R.mtx.at<double>(0, 0);
    const cv::Mat M = r.C.t() * r.C / rr;
    cv::Mat P = cv::Mat::diag(r.S0.mtx);
    // The cubes that only tests read are formed when asked for: each against its dense form,
    // F_t = A - A K_t C with K_t = V_t C'/r, and backwards J_t = V_t A' P_{t+1}^-1,
    // H_t = A^-1 - J_t,
    // L_t = H_t + J_t L_{t+1} F_{t+1} with the cached smoother gains J_t.
    const cv::Mat Wt = es.dtjsa_Q_Wt(0), U = es.dtjsa_Q_foo(0), GC = es.dtjsa_Q_GtC2(0),
                  F = es.dtjsa_Q_Ft(0), Js = es.dtjsa_Q_Jt(0), H = es.dtjsa_Q_Ht(0),
                  L = es.dtjsa_Lt(0);
    std::vector<cv::Mat> Fs, Vs, Ps;
    for (int t = 0; t < tau; ++t) {
        EXPECT_NEAR(es.dtjsa_Q_logdet.at<double>(t, 0), dttest::denseLogdet(r.C, P, rr), 1e-10);
        const cv::Mat V = (P.inv() + M).inv();
        EXPECT_LT(maxAbsDiff(MatVid::frame(Wt, t), V), 1e-10);
        EXPECT_LT(maxAbsDiff(MatVid::frame(U, t), V), 1e-10);
        const cv::Mat GCt = r.A * V * r.C.t() * r.C / rr;
        EXPECT_LT(maxAbsDiff(MatVid::frame(GC, t), GCt), 1e-10);
        EXPECT_LT(maxAbsDiff(MatVid::frame(F, t), r.A - GCt), 1e-10);
        Fs.push_back(r.A - GCt);
        Vs.push_back(V);
        P = r.A * V * r.A.t() + r.Q.mtx;
        Ps.push_back(P.clone());  // P = expression writes into P's own buffer
    }
    const cv::Mat Ai = r.A.inv();
    cv::Mat Lnext = Ai.clone();
    for (int t = tau - 2; t >= 0; --t) {
        const cv::Mat J = MatVid::frame(Js, t);
        // J_t = V_t A' P_{t+1}^-1, P_{t+1} positive definite (Q is).
        EXPECT_LT(maxAbsDiff(J, Vs[t] * r.A.t() * Ps[t].inv()), 1e-10) << "J, frame " << t;
        EXPECT_LT(maxAbsDiff(MatVid::frame(H, t), Ai - J), 1e-10) << "H, frame " << t;
        const cv::Mat Lt = Ai - J + J * Lnext * Fs[t + 1];
        EXPECT_LT(maxAbsDiff(MatVid::frame(L, t), Lt), 1e-9) << "L, frame " << t;
        Lnext = Lt;
    }
    // The last frame of J and H is zero, of L the inverse of A.
    EXPECT_EQ(cv::norm(MatVid::frame(Js, tau - 1), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(MatVid::frame(H, tau - 1), cv::NORM_INF), 0.0);
    EXPECT_LT(maxAbsDiff(MatVid::frame(L, tau - 1), Ai), 1e-12);
    EXPECT_LT(maxAbsDiff(MatVid::frame(es.dtjsa_iA2(), 0), Ai), 1e-12);
    EXPECT_EQ(es.dtjsa_Szero.at<double>(0, 0), 0.0);
}

TEST(Estats, LogdetiidOfZeroMatrixIsCountTimesLnR) {
    EXPECT_NEAR(Estats::logdetiid(cv::Mat::zeros(3, 3, CV_64F), 0.5, 7), 7 * std::log(0.5), 1e-15);
}

TEST(Estats, LogdetiidAgainstTheEigenvalues) {
    // A positive semi-definite Q of rank 2 in 3 dimensions, and one with an eigenvalue below -r.
    const cv::Mat B = (cv::Mat_<double>(3, 2) << 1.0, 0.5, -2.0, 0.3, 0.7, 1.5);
    const cv::Mat Q = B * B.t();
    cv::Mat lambda;
    cv::eigen(Q, lambda);
    double want = 5 * std::log(0.4);
    for (int k = 0; k < 3; ++k) want += std::log(lambda.at<double>(k) / 0.4 + 1.0);
    EXPECT_NEAR(Estats::logdetiid(Q, 0.4, 5), want, 1e-13 * std::fabs(want));
    EXPECT_TRUE(std::isnan(Estats::logdetiid(-Q, 0.4, 5)));
}

TEST(Estats, AllZeroInitialCovarianceInTheCache) {
    Dytex r = randomDytex(hemModel(2, 3, false), 12);
    r.S0.mtx.setTo(0.0);
    std::vector<Dytex> base{randomDytex(hemModel(2, 3, false), 13)}, reduced{r};
    Estats es(base, reduced, 3, false);
    EXPECT_EQ(es.dtjsa_Szero.at<double>(0, 0), 1.0);
    EXPECT_EQ(cv::norm(MatVid::frame(es.dtjsa_Q_Wt(0), 0), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(MatVid::frame(es.dtjsa_Q_foo(0), 0), cv::NORM_INF), 0.0);
    EXPECT_LT(maxAbsDiff(MatVid::frame(es.dtjsa_Q_Ft(0), 0), r.A), 1e-15);
    EXPECT_NEAR(es.dtjsa_Q_logdet.at<double>(0, 0), 3 * std::log(r.R.mtx.at<double>(0, 0)),
                1e-12);
}

TEST(Estats, BlankReducedComponentIsSkipped) {
    Case c{2, 3, 3, true};
    Components comps = makeComponents(c, 2, 2, 60);
    comps.reduced[1].isempty = true;
    comps.reduced[1].dtopt.Sopt = CovMatrix::COV_FULL;  // never examined
    Estats es(comps.base, comps.reduced, c.tau, true);
    EXPECT_TRUE(es.dtjblank[1]);
    EXPECT_EQ(cv::norm(MatVid::frame(es.dtjsa_iA2(), 1), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(es.dtjsa_Q_logdet.col(1), cv::NORM_INF), 0.0);
    es.computeEll();
    EXPECT_EQ(es.Ell.at<double>(0, 1), -1e300);
    EXPECT_EQ(es.Ell.at<double>(1, 1), -1e300);
    es.computeAggregateStats(cv::Mat::ones(2, 2, CV_64F));
    EXPECT_TRUE(es.Phij[1].empty());
    EXPECT_TRUE(es.Gammaj[1].empty());
    EXPECT_EQ(es.Lambdaj[1], 0.0);
    EXPECT_FALSE(es.Phij[0].empty());
}

TEST(Estats, Errors) {
    const int kFixed = cv::Error::StsBackTrace;  // code -1
    auto make = [](uint64_t seed) { return randomDytex(hemModel(2, 3, false), seed); };
    std::vector<Dytex> base{make(1)}, reduced{make(2)};
    const cv::Mat W = cv::Mat::ones(1, 1, CV_64F);

    // Base and reduced components take the same checks; each error names the operation that
    // made it.
    {  // base S0 declared full
        std::vector<Dytex> b = base;
        b[0].dtopt.Sopt = CovMatrix::COV_FULL;
        Estats es(b, reduced, 3, false);
        EXPECT_TRUE(dttest::raisesCvError([&] { es.computeEll(); }, kFixed, "Cov type Not supported",
                                          "computeEll"));
        EXPECT_TRUE(dttest::raisesCvError([&] { es.computeAggregateStats(W); }, kFixed,
                                          "Cov type Not supported", "computeAggregateStats"));
    }
    {  // reduced S0 declared full
        std::vector<Dytex> r = reduced;
        r[0].dtopt.Sopt = CovMatrix::COV_FULL;
        EXPECT_TRUE(dttest::raisesCvError([&] { Estats es(base, r, 3, false); }, kFixed,
                                          "Cov type Not supported", "saveCache"));
    }
    {  // exactly one all-zero S0, and both
        std::vector<Dytex> b{deepCopy(base[0])}, r{deepCopy(reduced[0])};
        b[0].S0.mtx.setTo(0.0);
        Estats es(b, reduced, 3, false);
        EXPECT_TRUE(dttest::raisesCvError([&] { es.computeEll(); }, kFixed, "both must have S=0"));
        r[0].S0.mtx.setTo(0.0);
        Estats es2(base, r, 3, false);
        EXPECT_TRUE(dttest::raisesCvError([&] { es2.computeAggregateStats(W); }, kFixed,
                                          "both must have S=0"));
        Estats es3(b, r, 3, false);
        EXPECT_TRUE(dttest::raisesCvError([&] { es3.computeEll(); }, kFixed, "not supported yet"));
        EXPECT_TRUE(dttest::raisesCvError([&] { es3.computeAggregateStats(W); }, kFixed,
                                          "not supported yet"));
    }
    {  // observation noise that is not a single variance
        std::vector<Dytex> b{deepCopy(base[0])};
        b[0].R = CovMatrix(3, CovMatrix::COV_DIAG);
        b[0].R.mtx.setTo(0.5);
        Estats es(b, reduced, 3, false);
        const char* what = "component 1: observation noise R must be of kind COV_IID (a single "
                           "variance), got kind 1";
        EXPECT_TRUE(dttest::raisesCvError([&] { es.computeEll(); }, kFixed,
                                          std::string("base ") + what, "computeEll"));
        EXPECT_TRUE(dttest::raisesCvError([&] { Estats(reduced, b, 3, false); }, kFixed,
                                          std::string("reduced ") + what, "saveCache"));
    }
    // A base observation variance that is negative or not finite (zero is taken: the frames
    // then lie in C's column space).
    for (double r1 : {-0.5, std::nan("")}) {
        SCOPED_TRACE(cv::format("r1 %g", r1));
        std::vector<Dytex> b{deepCopy(base[0])};
        b[0].R.mtx.setTo(r1);
        Estats es(b, reduced, 3, false);
        const std::string what = cv::format(
            "base component 1: the observation noise variance must be non-negative and finite, "
            "got %g",
            r1);
        EXPECT_TRUE(dttest::raisesCvError([&] { es.computeEll(); }, kFixed, what));
        EXPECT_TRUE(dttest::raisesCvError([&] { es.computeAggregateStats(W); }, kFixed, what));
    }
    // Sequences shorter than two frames, and weights of the wrong shape or type.
    EXPECT_THROW(Estats(base, reduced, 1, false), cv::Exception);
    Estats es(base, reduced, 2, false);
    EXPECT_TRUE(dttest::raisesCvError([&] { es.computeAggregateStats(cv::Mat::ones(1, 1, CV_32F)); },
                                      cv::Error::StsAssert,
                                      "W.type() == CV_64F && W.rows >= Kb && W.cols >= Kr"));
    EXPECT_THROW(es.computeAggregateStats(cv::Mat::ones(0, 1, CV_64F)), cv::Exception);
}

}  // namespace

// A reduced component whose weights sum to a subnormal number (one base component at 4.9e-324
// or 1e-310, the others 0): its aggregates are the statistics of that base component, as with
// weight 1, to the rounding of the subnormal products, never NaN or infinite (the reciprocal
// of such a sum overflows).
TEST(Estats, SubnormalWeightSumsGiveFiniteAggregates) {
    Case c{3, 5, 5, true};
    Components comps = makeComponents(c, 4, 2, 150);
    const auto aggregatesWith = [&](double w) {
        auto es = std::make_unique<Estats>(comps.base, comps.reduced, c.tau, true);
        es->computeEllAndAggregateStats([&](int i, const cv::Mat&, cv::Mat& row) {
            row.setTo(0.0);
            if (i == 2) row.at<double>(0, 1) = w;
            if (i == 1) row.at<double>(0, 0) = 1.0;
        });
        return es;
    };
    const std::unique_ptr<Estats> unit = aggregatesWith(1.0);
    for (double w : {4.9e-324, 1e-310}) {
        SCOPED_TRACE(w);
        const std::unique_ptr<Estats> tiny = aggregatesWith(w);
        for (const auto& agg : {&Estats::xij, &Estats::etaj, &Estats::Phij, &Estats::varphij, &Estats::phij,
                                &Estats::betaj, &Estats::Psij, &Estats::Gammaj, &Estats::gammaj}) {
            const cv::Mat &got = ((*tiny).*agg)[1], &want = ((*unit).*agg)[1];
            ASSERT_TRUE(cv::checkRange(got));
            // 4.9e-324 keeps one bit of each product: the statistic to within its own size.
            EXPECT_LE(maxAbsDiff(got, want), (w < 1e-320 ? 1.0 : 1e-9) * cv::norm(want, cv::NORM_INF) + 1e-300);
        }
        EXPECT_TRUE(std::isfinite(tiny->Lambdaj[1]));
    }
}
