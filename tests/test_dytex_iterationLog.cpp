// The iteration bookkeeping shared by EM and HEM: likelihood changes, the ring of label
// changes, the stopping rule and the lines printed for them.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "dytex/fit/IterationLog.h"
#include "support/CvErrorCheck.h"
#include "support/ThreadCount.h"

namespace {

using dytex_detail::IterationLog;

IterationLog makeLog(IterationLog::Level level, int maxiter, double termvalue) {
    return IterationLog(level, 3, maxiter, termvalue,
                        [](double L, int iter) { return "L=" + std::to_string(L) + " iter=" + std::to_string(iter); });
}

TEST(IterationLog, TraceAndCompactLines) {
    IterationLog log = makeLog(IterationLog::Level::COMPACT, 10, 1e-3);
    const struct {
        double L;
        std::vector<int> labels;
        bool stops;
    } steps[] = {
        {-100.0, {1, 1, 2}, false},
        {-90.0, {1, 2, 2}, false},
        {-95.0, {1, 2, 2}, false},     // a decrease: warned, never a stop on the change
        {-94.99999, {1, 2, 2}, true},  // a small relative increase
    };
    testing::internal::CaptureStdout();
    for (const auto& s : steps) EXPECT_EQ(log.record(s.L, s.labels), s.stops) << s.L;
    const std::string out = testing::internal::GetCapturedStdout();

    const auto& it = log.trace().iterations;
    ASSERT_EQ(it.size(), 4u);
    EXPECT_EQ(it[0].dL, DBL_MAX);
    EXPECT_EQ(it[0].pL, DBL_MAX);
    EXPECT_EQ(it[1].dL, 10.0);
    EXPECT_EQ(it[1].pL, 0.1);
    EXPECT_EQ(it[2].dL, -5.0);
    EXPECT_EQ(it[3].pL, std::fabs((-94.99999 + 95.0) / -95.0));
    // Changes against 4, 3, 2 and 1 iterations earlier; labelings not yet made are all zero.
    EXPECT_EQ(it[0].dclass, (std::array<int, 4>{3, 3, 3, 3}));
    EXPECT_EQ(it[1].dclass, (std::array<int, 4>{3, 3, 3, 1}));
    EXPECT_EQ(it[2].dclass, (std::array<int, 4>{3, 3, 1, 0}));
    EXPECT_EQ(it[3].dclass, (std::array<int, 4>{3, 1, 0, 0}));
    EXPECT_EQ(log.trace().stop, FitTrace::Stop::SmallChange);
    EXPECT_EQ(out,
              "iter= 1; L= -100 (pL= 1.79769e+308); dclass = 3 3 3 3 ;  \n"
              "iter= 2; L= -90 (pL= 0.1); dclass = 3 3 3 1 ;  \n"
              "iter= 3; L= -95 (pL= 0.0555556); dclass = 3 3 1 0 ;  \n"
              "WARNING -- change in log likelihood is negative???\n"
              "iter= 4; L= -95 (pL= 1.05263e-07); dclass = 3 1 0 0 ;  \n"
              "\n***** done -- small percent change in data likelihood\n\n");
}

TEST(IterationLog, RingWrapsAfterFiveIterations) {
    IterationLog log = makeLog(IterationLog::Level::QUIET, 100, 0.0);
    const std::vector<std::vector<int>> labels = {
        {1, 1, 1}, {2, 1, 1}, {2, 2, 1}, {2, 2, 2}, {1, 1, 1}, {1, 1, 2}, {1, 1, 2}};
    testing::internal::CaptureStdout();
    for (size_t k = 0; k < labels.size(); ++k) log.record(-10.0 + k, labels[k]);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto& it = log.trace().iterations;
    // Iteration 5 against iterations 1..4, iteration 6 against 2..5.
    EXPECT_EQ(it[5].dclass, (std::array<int, 4>{2, 3, 2, 1}));
    EXPECT_EQ(it[6].dclass, (std::array<int, 4>{3, 2, 1, 0}));
}

TEST(IterationLog, StopLinesByLevel) {
    const struct {
        IterationLog::Level level;
        const char* out;
    } cases[] = {
        {IterationLog::Level::QUIET, ""},
        {IterationLog::Level::COMPACT,
         "iter= 1; L= -7 (pL= 1.79769e+308); dclass = 3 3 3 3 ;  \n"
         "\n***** done -- max iter reached\n\n"},
        {IterationLog::Level::VERBOSE, "dclass = 3 3 3 3 \n***** done -- max iter reached\n\n"},
    };
    for (const auto& c : cases) {
        IterationLog log = makeLog(c.level, 0, 1e-3);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(log.record(-7.0, {1, 1, 1}));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(log.trace().stop, FitTrace::Stop::MaxIter);
    }
}

TEST(IterationLog, SmallChangeOutranksTheIterationLimit) {
    IterationLog log = makeLog(IterationLog::Level::QUIET, 1, 1e-3);
    EXPECT_FALSE(log.record(-7.0, {1, 1, 1}));
    EXPECT_TRUE(log.record(-7.0, {1, 1, 1}));
    EXPECT_EQ(log.trace().stop, FitTrace::Stop::SmallChange);
}

TEST(IterationLog, NonFiniteLikelihoodRaisesBeforePrinting) {
    for (const double L : {std::nan(""), -HUGE_VAL}) {
        IterationLog log = makeLog(IterationLog::Level::COMPACT, 5, 1e-3);
        testing::internal::CaptureStdout();
        log.record(-7.0, {1, 1, 1});
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        // The second iteration: counted from 1, as its "iter= " line would have counted it.
        EXPECT_TRUE(dttest::raisesCvError([&] { log.record(L, {1, 1, 1}); },
                                          cv::Error::StsBackTrace,
                                          "L=" + std::to_string(L) + " iter=2"));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(log.trace().iterations.size(), 1u);
    }
}

// The label changes against a brute-force count over the labelings recorded so far, for logs
// of more labels than one parallel block compares, with zero labels among them (a labeling not
// yet made counts as all zeros), and logs that keep their ring in the caller's storage one
// after the other, as the runs of a learning do: a log never reads the labelings of the one
// before it.
TEST(IterationLog, LabelChangesOverManyItemsAndAKeptRing) {
    const int items = 150001;
    cv::RNG rng(7);
    IterationLog::Labelings ring;
    for (int threads : {1, 4}) {
        dttest::ThreadCount tc(threads);
        for (int run = 0; run < 3; run++) {
            SCOPED_TRACE(testing::Message() << threads << " threads, run " << run);
            IterationLog log(IterationLog::Level::QUIET, items, 100, 0.0,
                             [](double, int) { return std::string("not finite"); }, run == 1 ? nullptr : &ring);
            std::vector<std::vector<int>> seen;
            for (int k = 0; k < 7; k++) {
                std::vector<int> labels(items);
                // Mostly unchanged from the last labeling, so that the counts differ by slot.
                for (int i = 0; i < items; i++)
                    labels[i] = !seen.empty() && rng.uniform(0.0, 1.0) < 0.7 ? seen.back()[i] : rng.uniform(0, 3);
                testing::internal::CaptureStdout();
                log.record(-100.0 + k, labels);
                testing::internal::GetCapturedStdout();
                std::array<int, 4> expected{};
                for (int d = 4; d >= 1; d--) {
                    int changed = 0;
                    for (int i = 0; i < items; i++)
                        changed += labels[i] != (k - d >= 0 ? seen[k - d][i] : 0);
                    expected[4 - d] = changed;
                }
                EXPECT_EQ(log.trace().iterations.back().dclass, expected) << "iteration " << k;
                seen.push_back(labels);
            }
        }
    }
}

TEST(IterationLog, RefusesLabelingsOfAnotherSize) {
    IterationLog log = makeLog(IterationLog::Level::QUIET, 5, 1e-3);
    EXPECT_TRUE(dttest::raisesCvError([&] { log.record(-7.0, {1, 1}); }, cv::Error::StsBackTrace,
                                      "the iteration log holds 3 labels per iteration, got 2"));
    EXPECT_TRUE(log.trace().iterations.empty());
}

}  // namespace
