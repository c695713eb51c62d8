// Component splitting: the criteria's choice, the perturbed columns, the weights, the deep
// copy, and the growing schedules that are accepted and refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dytex/DytexMix.h"
#include "support/CvErrorCheck.h"
#include "support/StdoutCapture.h"
#include "support/RandomDytex.h"

namespace {

// C is kM x kN in these models; they are the first two DytexOptions arguments.
const int kN = 3, kM = 8;

// Builds one random component per weight; qscale, when given, multiplies each component's Q, so
// the variance criterion can be steered toward a chosen component.
DytexMix mixOf(const std::vector<double>& weights, cv::RNG& rng,
               const std::vector<double>& qscale = {}) {
    DytexMix mix(DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                              DytexOptions::NONZERO_YMEAN));
    for (size_t j = 0; j < weights.size(); j++) {
        Dytex d = dttest::randomDytex(dttest::orthogonalModel(kN, kM, DytexOptions::NONZERO_YMEAN), rng);
        // Random full Q, scaled per component.
        cv::Mat G(kN, kN, CV_64F);
        rng.fill(G, cv::RNG::NORMAL, 0, 1);
        d.Q.mtx = (qscale.empty() ? 1.0 : qscale[j]) * (G * G.t() + 0.1 * cv::Mat::eye(kN, kN, CV_64F));
        rng.fill(d.S0.mtx, cv::RNG::UNIFORM, 0.1, 2.0);
        cv::Mat scale(1, kN, CV_64F);
        rng.fill(scale, cv::RNG::UNIFORM, 0.5, 3.0);
        // col(k) is a header on C's data, so the in-place multiply rescales C itself. Unequal
        // column norms let the column choice depend on more than S0.
        for (int k = 0; k < kN; k++) d.C.col(k) *= scale.at<double>(k);
        mix.dt.push_back(d);
        mix.alpha.push_back(weights[j]);
    }
    return mix;
}

// Column of C scaled by a split, chosen independently: largest |C(:,k)|^2 * S0_k, first on ties.
int columnToPerturb(const Dytex& d) {
    int best = 0;
    // Scores are squared norms times S0 entries drawn from [0.1, 2), so they are never negative
    // and the first column always beats -1; the strict > keeps the first column on ties.
    double bestScore = -1;
    for (int k = 0; k < d.C.cols; k++) {
        const double s = cv::norm(d.C.col(k)) * cv::norm(d.C.col(k)) * d.S0.mtx.at<double>(k);
        if (s > bestScore) {
            bestScore = s;
            best = k;
        }
    }
    return best;
}

// Largest eigenvalue of the full m x m matrix C Q C'.
double topNoiseVariance(const Dytex& d) {
    cv::Mat ev;
    // C Q C' is symmetric, and cv::eigen returns the eigenvalues of a symmetric matrix in
    // descending order, so entry 0 is the largest.
    cv::eigen(d.C * d.Q.mtx * d.C.t(), ev);
    return ev.at<double>(0);
}

struct SplitResult {
    // The -99 starting values show whether the split ever wrote its outputs.
    int ctg = -99, csp = -99;
    std::string out;
};

SplitResult split(DytexMix& mix, DytexSplitParams::Split_crit crit, std::vector<int> ignore,
                  int target) {
    DytexSplitParams sp;
    sp.crit = crit;
    sp.ignore = ignore;
    sp.target = target;
    SplitResult r;
    // Text printed during the split is captured so its messages can be compared exactly.
    dttest::StdoutCapture cap;
    mix.dytex_mix_split(sp, r.ctg, r.csp);
    r.out = cap.text();
    return r;
}

bool sharesData(const cv::Mat& a, const cv::Mat& b) {
    // Two matrices share data when their buffers start at the same address; an empty matrix never
    // counts as sharing.
    return !a.empty() && a.datastart == b.datastart;
}

}  // namespace

TEST(DytexMixSplit, SingleComponentSplitsIntoAnIndependentPerturbedCopy) {
    cv::RNG rng(1);
    DytexMix mix = mixOf({1.0}, rng);
    const Dytex before = mix.dt[0];
    const cv::Mat C0 = before.C.clone();
    const int k = columnToPerturb(before);

    // With one component no criteria header is printed. Cluster numbers print 1-based, so source 0
    // and new index 1 appear as 1 and 2. The source's column is scaled by 0.99 and the copy's by
    // 1.01.
    SplitResult r = split(mix, DytexSplitParams::SPLITQ, {}, -1);
    EXPECT_EQ(r.out, "Spliting Cluster 1 : new cluster 2\nperturbing C by 0.01\nperturbing C by -0.01\n");
    EXPECT_EQ(r.ctg, 1);
    EXPECT_EQ(r.csp, 0);
    ASSERT_EQ(mix.dt.size(), 2u);
    // The source's weight of 1.0 is halved between the source and its copy.
    EXPECT_EQ(mix.alpha, (std::vector<double>{0.5, 0.5}));

    const Dytex& src = mix.dt[0];
    const Dytex& cpy = mix.dt[1];
    for (int c = 0; c < kN; c++) {
        const double fs = c == k ? 0.99 : 1.0, fc = c == k ? 1.01 : 1.0;
        EXPECT_LE(cv::norm(src.C.col(c), fs * C0.col(c), cv::NORM_INF), 1e-15) << c;
        EXPECT_LE(cv::norm(cpy.C.col(c), fc * C0.col(c), cv::NORM_INF), 1e-15) << c;
    }
    // A model that shared the source's C before the split is not perturbed through it.
    EXPECT_EQ(cv::norm(before.C, C0, cv::NORM_INF), 0.0);

    // Everything else is an equal copy that shares no data.
    EXPECT_FALSE(cpy.isempty);
    // Each field is picked from both models and their buffers are compared.
    for (auto pick : std::vector<std::function<cv::Mat(const Dytex&)>>{
             [](const Dytex& d) { return d.A; }, [](const Dytex& d) { return d.mu0; },
             [](const Dytex& d) { return d.Ymean; }, [](const Dytex& d) { return d.R.mtx; },
             [](const Dytex& d) { return d.Q.mtx; }, [](const Dytex& d) { return d.S0.mtx; },
             [](const Dytex& d) { return d.C; }}) {
        EXPECT_FALSE(sharesData(pick(src), pick(cpy)));
    }
    EXPECT_EQ(cv::norm(src.A, cpy.A, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(src.Q.mtx, cpy.Q.mtx, cv::NORM_INF), 0.0);
    EXPECT_EQ(cpy.R.covopt, src.R.covopt);
    EXPECT_EQ(cpy.S0.covopt, src.S0.covopt);
    // Changing the copy afterwards must leave the source untouched.
    const cv::Mat A0 = src.A.clone();
    mix.dt[1].A.at<double>(0, 0) += 5;
    mix.dt[1].S0.mtx.at<double>(0) += 5;
    EXPECT_EQ(cv::norm(mix.dt[0].A, A0, cv::NORM_INF), 0.0);
}

TEST(DytexMixSplit, VarianceCriterionPicksLargestPrincipalNoiseVariance) {
    cv::RNG rng(2);
    // A Q scale of 30 on component 1 is meant to give it the largest top eigenvalue of C Q C'; the
    // ASSERT confirms this before the split result relies on it.
    DytexMix mix = mixOf({0.2, 0.3, 0.5}, rng, {1.0, 30.0, 3.0});
    std::vector<double> v;
    for (const Dytex& d : mix.dt) v.push_back(topNoiseVariance(d));
    const int best = static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
    ASSERT_EQ(best, 1);

    DytexMix m1 = mix;
    SplitResult r = split(m1, DytexSplitParams::SPLITQ, {}, -1);
    // rfind with position 0 checks that the output starts with the given text. Source 2 and new
    // cluster 4 are 1-based for csp 1 and ctg 3.
    EXPECT_EQ(r.out.rfind("*** split criteria ***\nSpliting Cluster 2 : new cluster 4\n", 0), 0u) << r.out;
    EXPECT_EQ(r.csp, 1);
    EXPECT_EQ(r.ctg, 3);
    // Component 1's 0.3 becomes 0.15, and the new component is appended with the other 0.15.
    EXPECT_EQ(m1.alpha, (std::vector<double>{0.2, 0.15, 0.5, 0.15}));

    // Ignored and blank components are passed over.
    DytexMix m2 = mix;
    m2.dt[2].isempty = true;
    // With component 1 ignored and component 2 blank, only component 0 is left to split.
    r = split(m2, DytexSplitParams::SPLITQ, {1}, -1);
    EXPECT_EQ(r.csp, 0);
}

TEST(DytexMixSplit, NothingToSplitAppendsABlankComponent) {
    cv::RNG rng(3);
    DytexMix mix = mixOf({0.6, 0.4}, rng);
    mix.dt[1].isempty = true;
    // Component 0 is ignored and component 1 is blank, so there is no source: csp is -1, which
    // prints as cluster 0, and the blank is appended at index 2 with weight 0.
    SplitResult r = split(mix, DytexSplitParams::SPLITQ, {0}, -1);
    EXPECT_EQ(r.out, "*** split criteria ***\nnothing to split\nSpliting Cluster 0 : new cluster 3\n");
    EXPECT_EQ(r.csp, -1);
    EXPECT_EQ(r.ctg, 2);
    ASSERT_EQ(mix.dt.size(), 3u);
    EXPECT_TRUE(mix.dt[2].isempty);
    EXPECT_EQ(mix.alpha, (std::vector<double>{0.6, 0.4, 0.0}));

    // The placeholder has no model: it is never picked as a source, whatever the criterion.
    DytexMix lone(mix.opt);
    // A lone placeholder with weight 1.0: even the weight criterion finds no source, and the split
    // appends a second blank.
    lone.dt.push_back(Dytex());
    lone.alpha.push_back(1.0);
    r = split(lone, DytexSplitParams::SPLITP, {}, -1);
    EXPECT_EQ(r.csp, -1);
    EXPECT_TRUE(lone.dt[1].isempty);
}

// Each case gives the component the weight criterion should pick. When every component is ignored,
// it still picks component 0.
TEST(DytexMixSplit, WeightCriterion) {
    const struct {
        std::vector<double> w;
        std::vector<int> ignore;
        int source;
    } cases[] = {
        {{0.2, 0.5, 0.3}, {1}, 2},
        {{0.4, 0.4, 0.2}, {}, 0},   // first of a tie
        {{0.2, 0.5, 0.3}, {-1}, 1},  // -1 (a split that found nothing) names no component
        {{0.2, 0.5, 0.3}, {0, 1, 2}, 0},
    };
    for (const auto& c : cases) {
        // Every case reseeds, so all cases draw the same models.
        cv::RNG rng(4);
        DytexMix mix = mixOf(c.w, rng);
        SplitResult r = split(mix, DytexSplitParams::SPLITP, c.ignore, -1);
        EXPECT_EQ(r.csp, c.source);
        // The source keeps half its weight, and the copy appended at index 3 gets the other half.
        EXPECT_DOUBLE_EQ(mix.alpha[c.source], c.w[c.source] / 2);
        EXPECT_DOUBLE_EQ(mix.alpha[3], c.w[c.source] / 2);
    }
}

TEST(DytexMixSplit, RefillReplacesTheTarget) {
    cv::RNG rng(5);
    DytexMix mix = mixOf({0.1, 0.3, 0.6}, rng);
    const cv::Mat oldA = mix.dt[1].A.clone();
    // With target 2 the component at index 1 is overwritten instead of a new one being appended:
    // ctg is 1, the size stays 3, and index 1 takes half of the source's 0.6.
    SplitResult r = split(mix, DytexSplitParams::SPLITP, {}, 2);
    // The first "Spliting" line in the output must be this one.
    EXPECT_EQ(r.out.find("Spliting Cluster 3 : new cluster 2\n"), r.out.find("Spliting"));
    EXPECT_EQ(r.ctg, 1);
    EXPECT_EQ(r.csp, 2);
    ASSERT_EQ(mix.dt.size(), 3u);
    EXPECT_EQ(mix.alpha, (std::vector<double>{0.1, 0.3, 0.3}));
    // A is not perturbed, so the refilled model's A equals the source's A and differs from the old
    // one.
    EXPECT_EQ(cv::norm(mix.dt[1].A, mix.dt[2].A, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(mix.dt[1].A, oldA, cv::NORM_INF), 0.0);
}

TEST(DytexMixSplit, UnsupportedSettingsFail) {
    cv::RNG rng(6);
    DytexMix mix = mixOf({0.5, 0.5}, rng);
    dttest::StdoutCapture cap;
    int ctg, csp;
    DytexSplitParams sp;
    // Criterion value 7 is not one the split handles, so it fails with "TO DO" before anything is
    // appended.
    sp.crit = static_cast<DytexSplitParams::Split_crit>(7);
    EXPECT_CV_ERROR(mix.dytex_mix_split(sp, ctg, csp), -1, "TO DO");
    EXPECT_EQ(mix.dt.size(), 2u);  // nothing appended

    sp.crit = DytexSplitParams::SPLITP;
    // Mode 1 fails only after the source is chosen: tied weights pick component 0, whose 0.5 is
    // already split into 0.25 and 0.25.
    sp.mode = static_cast<DytexSplitParams::Split_mode>(1);
    EXPECT_CV_ERROR(mix.dytex_mix_split(sp, ctg, csp), -1, "TO DO");
    // The copy and the halved weights are already in place.
    ASSERT_EQ(mix.dt.size(), 3u);
    EXPECT_EQ(mix.alpha, (std::vector<double>{0.25, 0.5, 0.25}));
}

TEST(DytexMixSplit, PpertCTieGoesToFirstColumn) {
    // Column scores are 1^2 * 4 = 4 and 2^2 * 1 = 4, a tie, so column 0 is scaled by 1 + 0.5 to
    // 1.5 and column 1 keeps 2.
    cv::Mat C = (cv::Mat_<double>(2, 2) << 1, 0, 0, 2);
    cv::Mat S0 = (cv::Mat_<double>(2, 1) << 4, 1);
    DytexMix::ppertC(C, S0, 0.5);
    EXPECT_EQ(C.at<double>(0, 0), 1.5);
    EXPECT_EQ(C.at<double>(1, 1), 2.0);
}

// An empty schedule is filled with 1..K. Accepted schedules may repeat a size, end at any K, or
// pass K (8 for K = 4). They are refused when they grow more than twofold, do not start at 1,
// never reach K, hold a non-positive entry, or when K is below 1.
TEST(DytexMixSchedule, AcceptedAndRefused) {
    const struct {
        std::vector<int> sched;
        int K;
        std::vector<int> filled;  // empty when refused
        std::string error;
    } cases[] = {
        {{}, 4, {1, 2, 3, 4}, ""},
        {{1, 2, 4}, 4, {1, 2, 4}, ""},
        {{1, 2, 5}, 5, {1, 2, 5}, ""},
        {{1, 2, 4, 8}, 4, {1, 2, 4, 8}, ""},
        {{1, 1, 2}, 2, {1, 1, 2}, ""},
        {{1, 2, 4}, 3, {1, 2, 4}, ""},
        {{1, 3}, 3, {}, "cannot grow K more than 2 times previous"},
        {{2, 4}, 4, {}, "schedule must start with 1!"},
        {{1, 2}, 4, {}, "schedule never reaches K=4"},
        {{1, 0, 1}, 1, {}, "schedule entries must be positive, entry 1 is 0"},
        {{}, 0, {}, "K must be at least 1, got 0"},
    };
    for (const auto& c : cases) {
        std::vector<int> s = c.sched;
        dttest::StdoutCapture cap;
        try {
            // The function name is passed through and reported as the exception's func.
            DytexMix::checkSchedule(s, c.K, "learnWithSplitting");
            const std::string out = cap.text();
            // Reaching this line means the schedule was accepted; if an error was expected, the
            // message shows which one.
            EXPECT_TRUE(c.error.empty()) << "accepted: " << c.error;
            EXPECT_EQ(s, c.filled);
            // An accepted schedule prints its entries, each followed by a space, and then the
            // target K.
            std::string expected = "Growing schedule: ";
            for (int e : c.filled) expected += std::to_string(e) + " ";
            expected += "\nKs: " + std::to_string(c.K) + "\n";
            EXPECT_EQ(out, expected);
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, -1);
            EXPECT_EQ(e.err, c.error);
            EXPECT_EQ(e.func, "learnWithSplitting");
        }
    }
}

TEST(DytexMixSchedule, GrowthPassIgnoresComponentsOfItsEarlierSplits) {
    cv::RNG rng(8);
    DytexMix mix = mixOf({0.5, 0.5}, rng);
    DytexSplitParams sp;  // SPLITQ
    sp.ignore = {0, 1};   // not read by a growth pass
    sp.target = 0;
    dttest::StdoutCapture cap;
    // Growing from 2 to 5 components takes three splits.
    mix.growBySplitting(sp, 5);
    const std::string out = cap.text();
    // Split 1 takes one of the two, split 2 the other, split 3 finds every component taken.
    ASSERT_EQ(mix.dt.size(), 5u);
    // The third split has no source: csp -1 prints as 0, and its new index 4 prints as 5.
    EXPECT_NE(out.find("Spliting Cluster 0 : new cluster 5\n"), std::string::npos) << out;
    EXPECT_TRUE(mix.dt[4].isempty);
    EXPECT_EQ(mix.alpha[4], 0.0);
    EXPECT_DOUBLE_EQ(mix.alpha[0] + mix.alpha[1] + mix.alpha[2] + mix.alpha[3], 1.0);
    // Each original 0.5 is halved once, so the four real components hold 0.25 each and the blank
    // holds 0.
    for (int j = 0; j < 4; j++) EXPECT_DOUBLE_EQ(mix.alpha[j], 0.25);
}
