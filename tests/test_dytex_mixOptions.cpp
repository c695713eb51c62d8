// Defaults and schedules of the split, EM and HEM option classes.
#include <gtest/gtest.h>

#include <vector>

#include "dytex/DytexSplitParams.h"
#include "dytex/EMOptions.h"
#include "dytex/HEMOptions.h"
#include "support/CvErrorCheck.h"

namespace {

// The three values differ, so each field can be checked on its own: the tests below expect Qval to
// read 0.02 and Sval to read 0.03.
DytexRegOptions someReg() {
    return DytexRegOptions(CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_MIN, 0.02,
                           CovMatrix::COV_REG_MIN, 0.03);
}

// Checks the split fields that every default shares; only crit differs between uses, and sched is
// checked by each caller because EMOptions fills it and HEMOptions does not.
void expectDefaultSplitFields(const DytexSplitParams& p, DytexSplitParams::Split_crit crit) {
    EXPECT_EQ(p.crit, crit);
    EXPECT_EQ(p.mode, DytexSplitParams::MODEP);
    EXPECT_EQ(p.vars, DytexSplitParams::VARC);
    EXPECT_DOUBLE_EQ(p.pert, 0.01);
    EXPECT_EQ(p.target, -1);
    EXPECT_TRUE(p.ignore.empty());
}

// The members EMOptions and HEMOptions share, with their constructor's defaults.
template <class Options>
void expectSharedDefaults(const Options& o, int K, double termvalue) {
    EXPECT_EQ(o.K, K);
    EXPECT_DOUBLE_EQ(o.termvalue, termvalue);
    EXPECT_DOUBLE_EQ(o.termvalBest, 1e-5);
    EXPECT_EQ(o.maxiter, 500);
    // The empty-cluster split uses the weight criterion SPLITP, while the growth split uses the
    // variance criterion SPLITQ.
    expectDefaultSplitFields(o.emptySplitOpt, DytexSplitParams::SPLITP);
    expectDefaultSplitFields(o.splitOpt, DytexSplitParams::SPLITQ);
    // Only the empty-cluster schedule is always empty here; the growth schedule depends on the
    // class and on K.
    EXPECT_TRUE(o.emptySplitOpt.sched.empty());
}

}  // namespace

TEST(DytexSplitParams, Defaults) {
    DytexSplitParams p;
    EXPECT_TRUE(p.sched.empty());
    expectDefaultSplitFields(p, DytexSplitParams::SPLITQ);
}

TEST(EMOptions, StoresArgumentsAndDefaults) {
    EMOptions o(3, someReg(), 1e-4, EMOptions::VERBOSE);
    expectSharedDefaults(o, 3, 1e-4);
    EXPECT_DOUBLE_EQ(o.regopt.Qval, 0.02);
    EXPECT_EQ(o.verbose, EMOptions::VERBOSE);
}

// In these cases only even K of at least 4 gets a schedule: K = 1, 2, 3 and 5 leave it empty, and
// powers of two double all the way, e.g. 16 gives 1 2 4 8 16.
TEST(EMOptions, GrowingScheduleByK) {
    const struct {
        int K;
        std::vector<int> sched;
    } cases[] = {
        {1, {}},
        {2, {}},
        {3, {}},
        {5, {}},
        {4, {1, 2, 4}},
        {16, {1, 2, 4, 8, 16}},
        // Even K that doubling never meets: the last step goes from the largest power of two
        // below K straight to K.
        {6, {1, 2, 4, 6}},
        {12, {1, 2, 4, 8, 12}},
        {10, {1, 2, 4, 8, 10}},
    };
    for (const auto& c : cases) {
        EMOptions o(c.K, someReg(), 1e-4, EMOptions::QUITE);
        // The tag names the failing case, since all cases share one test.
        EXPECT_EQ(o.splitOpt.sched, c.sched) << "K=" << c.K;
        // Every schedule built obeys the learner's rules.
        for (size_t p = 1; p < o.splitOpt.sched.size(); p++)
            EXPECT_LE(o.splitOpt.sched[p] / o.splitOpt.sched[p - 1], 2) << "K=" << c.K;
    }
}

// Zero and negative K both throw a cv::Exception with code -1 whose message contains the quoted
// text.
TEST(EMOptions, RejectsKBelowOne) {
    for (int K : {0, -3})
        EXPECT_CV_ERROR(EMOptions(K, someReg(), 1e-4, EMOptions::QUITE), -1, dttest::containing("K must be at least 1"))
            << "K=" << K;
}

TEST(HEMOptions, Defaults) {
    HEMOptions o(4, someReg(), 1e-4, DytexOptions::NONZERO_YMEAN, HEMOptions::COMPACT);
    expectSharedDefaults(o, 4, 1e-4);
    EXPECT_EQ(o.N, 1000);
    EXPECT_EQ(o.tau, 20);
    EXPECT_DOUBLE_EQ(o.regopt.Sval, 0.03);
    EXPECT_EQ(o.verbose, HEMOptions::COMPACT);
    EXPECT_EQ(o.Ymean, DytexOptions::NONZERO_YMEAN);
    EXPECT_TRUE(o.splitOpt.sched.empty());
}

// Copies are expected to hold their own vectors: growing b's schedule or ignore list leaves a
// unchanged.
TEST(MixtureOptions, CopiesAreIndependent) {
    EMOptions a(4, someReg(), 1e-4, EMOptions::COMPACT);
    EMOptions b = a;
    b.termvalue = b.termvalBest;
    b.maxiter = 50;
    b.splitOpt.sched.push_back(8);
    b.emptySplitOpt.ignore.push_back(0);
    EXPECT_DOUBLE_EQ(a.termvalue, 1e-4);
    EXPECT_EQ(a.maxiter, 500);
    // a still holds the schedule its constructor built for K = 4.
    EXPECT_EQ(a.splitOpt.sched, (std::vector<int>{1, 2, 4}));
    EXPECT_TRUE(a.emptySplitOpt.ignore.empty());

    HEMOptions h(2, someReg(), 1e-3, DytexOptions::ZERO_YMEAN, HEMOptions::QUITE);
    HEMOptions g = h;
    g.splitOpt.sched = {1, 2};
    g.maxiter = 50;
    // HEMOptions leaves the growth schedule empty, so the copy's assignment must not show through.
    EXPECT_TRUE(h.splitOpt.sched.empty());
    EXPECT_EQ(h.maxiter, 500);
}
