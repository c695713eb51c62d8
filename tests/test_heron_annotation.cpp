// The tag ranking of a video, its readable annotation, and the pooling of base mixtures.
#include "demos/heron/annotation.h"
#include "demos/heron/tagPool.h"
#include "support/CvErrorCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

constexpr int kTags = 35;
constexpr int kTau = 20;

// Seeded, so each N gives the same N x kTags matrix; per-frame means then fall between -125 and
// -75.
cv::Mat randomLL(int N, uint64_t seed) {
    cv::RNG rng(seed);
    cv::Mat LL(N, kTags, CV_64F);
    rng.fill(LL, cv::RNG::UNIFORM, -2500.0, -1500.0);  // patch log-likelihoods of 20 frames
    return LL;
}

// Softmax of the per-frame mean log-likelihoods, in long double with a max shift.
std::vector<double> oracle(const cv::Mat& LL) {
    // m[j] ends as tag j's log-likelihood averaged over patches and then over the kTau frames.
    std::vector<long double> m(kTags, 0.0L);
    for (int j = 0; j < kTags; ++j) {
        for (int p = 0; p < LL.rows; ++p) m[j] += LL.at<double>(p, j);
        m[j] = m[j] / LL.rows / kTau;
    }
    // Subtracting the largest mean makes the top term exp(0) = 1, so z is at least 1 and the
    // division cannot be by a value that underflowed to zero.
    const long double top = *std::max_element(m.begin(), m.end());
    long double z = 0;
    for (long double v : m) z += std::exp(v - top);
    std::vector<double> smn;
    for (long double v : m) smn.push_back(static_cast<double>(std::exp(v - top) / z));
    return smn;
}

}  // namespace

// rankTags must return a permutation of the tags, in decreasing softmax value, matching the
// oracle, summing to 1 and led by the oracle's largest entry.
TEST(HeronRanking, SoftmaxOfMeanLogLikelihoodPerFrame) {
    for (int N : {1, 7, 120}) {
        const cv::Mat LL = randomLL(N, 100 + N);
        const std::vector<double> smn = oracle(LL);
        const TagRanking r = rankTags(LL, kTau);
        ASSERT_EQ(r.smnlab.size(), size_t(kTags));
        ASSERT_EQ(r.smnval.size(), size_t(kTags));
        std::vector<int> sorted = r.smnlab;
        std::sort(sorted.begin(), sorted.end());
        for (int k = 0; k < kTags; ++k) EXPECT_EQ(sorted[k], k) << "a permutation";
        double sum = 0;
        for (int i = 0; i < kTags; ++i) {
            // The 1e-300 keeps the bound positive when a tag's oracle value is so small that 1e-12
            // times it rounds to zero.
            EXPECT_NEAR(r.smnval[i], smn[r.smnlab[i]], 1e-12 * smn[r.smnlab[i]] + 1e-300) << "N " << N << " rank " << i;
            if (i > 0) {
                EXPECT_GE(r.smnval[i - 1], r.smnval[i]);
            }
            sum += r.smnval[i];
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
        EXPECT_EQ(r.smnlab[0], std::max_element(smn.begin(), smn.end()) - smn.begin());
    }
}

TEST(HeronRanking, DependsOnDifferencesOnly) {
    const cv::Mat LL = randomLL(30, 5);
    const TagRanking base = rankTags(LL, kTau);
    // Every mean moves by the same amount, so the softmax is unchanged; the looser 1e-9 allows for
    // low bits lost when about 2000 is shifted by 1e4.
    const TagRanking shifted = rankTags(LL - 1e4, kTau);
    EXPECT_EQ(shifted.smnlab, base.smnlab);
    for (int i = 0; i < kTags; ++i) EXPECT_NEAR(shifted.smnval[i], base.smnval[i], 1e-9 * base.smnval[i]);

    // One unit of mean log-likelihood per frame between two tags is a factor e.
    cv::Mat two = cv::Mat::zeros(4, kTags, CV_64F);
    // Tag 3 gains kTau in each of 4 patches, so its per-frame mean is 1 against 0 for the other 34
    // tags, giving e / (e + 34) at the top.
    two.col(3) += kTau * 1.0;
    const TagRanking r = rankTags(two, kTau);
    EXPECT_EQ(r.smnlab[0], 3);
    EXPECT_NEAR(r.smnval[0] / r.smnval[1], std::exp(1.0), 1e-12);
    EXPECT_NEAR(r.smnval[0], std::exp(1.0) / (std::exp(1.0) + kTags - 1), 1e-13);
}

// Tags are ranked by their mean log-likelihood over the patches. A tag whose mixture gives
// some patch -inf just ranks last; when every tag does, every mean is -inf and the softmax
// 0/0, and the video cannot be ranked.
TEST(HeronRanking, SomeTagMustExplainEveryPatch) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* what;
        std::vector<double> LL;  // 2 patches x 3 tags
        bool ranked;
    } cases[] = {
        {"all finite", {-1, -2, -3, -4, -5, -6}, true},
        {"one tag at -inf for a patch", {-inf, -2, -3, -4, -5, -6}, true},
        {"two tags, each at -inf for another patch", {-inf, -2, -3, -4, -inf, -6}, true},
        {"every tag at -inf for one patch", {-inf, -inf, -inf, -4, -5, -6}, false},
        {"every tag at -inf for another patch", {-inf, -2, -inf, -4, -inf, -6}, false},
    };
    for (const auto& c : cases) {
        // reshape(1, 2) turns the six values into 2 patches x 3 tags, row by row.
        const cv::Mat LL = cv::Mat(c.LL, true).reshape(1, 2);
        // In the last case no patch is -inf for every tag, yet each column holds a -inf (tag 0 in
        // patch 0, tag 1 in patch 1, tag 2 in patch 0), so no tag explains both patches.
        EXPECT_EQ(someTagExplainsEveryPatch(LL), c.ranked) << c.what;
        if (c.ranked) {
            const TagRanking r = rankTags(LL, kTau);
            for (double v : r.smnval) EXPECT_FALSE(std::isnan(v)) << c.what;
        }
    }
}

TEST(HeronAnnotationText, FourLines) {
    const std::vector<std::string> taglist = {"a", "b", "c"};
    const struct { std::vector<std::string> gtruth; bool train; std::string text; } cases[] = {
        {{"b", "a"}, true, "vid\nGtruth: {b, a}\nDTM-HEM: {c, a, b}\nTrain Video\n"},
        {{}, false, "vid\nGtruth: {}\nDTM-HEM: {c, a, b}\nTest Video\n"},
        {{"c"}, false, "vid\nGtruth: {c}\nDTM-HEM: {c, a, b}\nTest Video\n"},
    };
    // The ranking {2, 0, 1} lists tags c, a, b; the ground truth keeps its given order and the
    // flag picks the last line.
    for (const auto& c : cases) EXPECT_EQ(annotationText("vid", c.gtruth, taglist, {2, 0, 1}, c.train), c.text);
}

namespace {

// A mixture whose components are told apart by their 1 x 1 transition matrix.
DytexMix mixture(const std::vector<double>& alpha, double firstMark, int n) {
    // Component i gets A = firstMark + i, so the pooled order can be read back from A alone.
    DytexMix m;
    for (size_t i = 0; i < alpha.size(); ++i) {
        Dytex d;
        d.dtopt = DytexOptions(n, 49, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
        d.A = cv::Mat(1, 1, CV_64F, cv::Scalar(firstMark + i));
        m.dt.push_back(d);
        m.alpha.push_back(alpha[i]);
    }
    return m;
}

}  // namespace

TEST(HeronPool, ComponentsInOrderWeightsNormalised) {
    const DytexMix one = mixture({0.5, 0.25, 0.25}, 10, 7);
    const DytexMix two = mixture({0.1, 0.9}, 20, 9);
    const DytexMix pooled = poolMixtures({one, two});
    ASSERT_EQ(pooled.dt.size(), 5u);
    const double marks[] = {10, 11, 12, 20, 21};
    // Each mixture's weights are divided by the number of mixtures pooled: 0.5 / 2 = 0.25, 0.9 / 2
    // = 0.45.
    const double alpha[] = {0.25, 0.125, 0.125, 0.05, 0.45};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pooled.dt[i].A.at<double>(0, 0), marks[i]);
        EXPECT_DOUBLE_EQ(pooled.alpha[i], alpha[i]);
    }
    // Mixture one was built with n = 7 and mixture two with n = 9, so 7 shows the options come
    // from the first.
    EXPECT_EQ(pooled.opt.n, 7) << "options of the first component";
    EXPECT_TRUE(pooled.classes.empty());
    EXPECT_TRUE(pooled.kfb.empty());

    // With one mixture the divisor is 1 and its weights stand unchanged.
    const DytexMix single = poolMixtures({two});
    EXPECT_DOUBLE_EQ(single.alpha[0], 0.1);
    EXPECT_DOUBLE_EQ(single.alpha[1], 0.9);

    // A mixture with no components is rejected with an error rather than pooled.
    EXPECT_CV_ERROR(poolMixtures({DytexMix()}), dttest::kAnyCode, "no component to pool");
}
