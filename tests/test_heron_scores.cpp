// Precision, recall and F-measure of the tag rankings.
#include "demos/heron/precisionRecall.h"
#include "support/CvErrorCheck.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <set>

namespace {

constexpr int kTags = 35;

struct Fixture {
    std::vector<std::string> taglist;
    std::vector<std::vector<std::string>> annlist;
    std::vector<std::vector<int>> rankings;
    std::vector<int> testIds;
};

// Random rankings and ground truths; some ground truths name a tag twice or name tags
// outside the vocabulary, one is empty. Tag 34 is carried by no test video.
Fixture randomFixture(uint64_t seed) {
    // Each of the fourteen videos gets a ranking and a ground truth; cv::RNG seeded the same way
    // gives the same fixture on every run.
    cv::RNG rng(seed);
    Fixture f;
    for (int k = 0; k < kTags; ++k) f.taglist.push_back("tag" + std::to_string(k));
    const int numVideos = 14;
    for (int v = 0; v < numVideos; ++v) {
        std::vector<int> order(kTags);
        for (int k = 0; k < kTags; ++k) order[k] = k;
        // Fisher-Yates shuffle: uniform(0, k + 1) draws from 0..k, so each ranking is a
        // permutation of all 35 tag indices.
        for (int k = kTags - 1; k > 0; --k) std::swap(order[k], order[rng.uniform(0, k + 1)]);
        f.rankings.push_back(order);
        std::vector<std::string> gt;
        // Video 3 gets an empty ground truth; the others get 1 to 5 draws, since the upper bound
        // is excluded.
        const int count = v == 3 ? 0 : rng.uniform(1, 6);
        // Draws come from 0..33, so tag 34 is never drawn and every score for it must be zero.
        for (int i = 0; i < count; ++i) gt.push_back(f.taglist[rng.uniform(0, kTags - 1)]);
        // Videos 1, 5, 9 and 13 repeat their first tag.
        if (v % 4 == 1 && !gt.empty()) gt.push_back(gt[0]);  // named twice
        // Videos 2, 7 and 12 get a name outside the vocabulary, which the scores must ignore.
        if (v % 5 == 2) gt.push_back("not a tag");
        f.annlist.push_back(gt);
    }
    // Ten of the fourteen videos, not in sorted order; these include video 3 (empty truth) and
    // video 2 (unknown name), while videos 0, 5, 8 and 11 are never scored.
    f.testIds = {1, 3, 4, 6, 7, 9, 10, 12, 13, 2};
    return f;
}

}  // namespace

// Against a computation from sets: for tag k at level L, A = test videos whose L first
// tags hold k, R = test videos whose ground truth holds k.
TEST(HeronScores, MatchSetDefinitions) {
    for (uint64_t seed : {1u, 2u, 3u}) {
        const Fixture f = randomFixture(seed);
        const PRTables pr = scoreAnnotations(f.rankings, f.testIds, f.annlist, f.taglist);
        ASSERT_EQ(pr.precision.size(), size_t(kTags));
        for (int L = 1; L <= kTags; ++L)
            for (int k = 0; k < kTags; ++k) {
                std::set<int> A, R, AR;
                for (int v : f.testIds) {
                    const auto& rank = f.rankings[v];
                    // A video is in A when tag k lies among its first L ranked tags.
                    if (std::find(rank.begin(), rank.begin() + L, k) != rank.begin() + L) A.insert(v);
                    const auto& gt = f.annlist[v];
                    // std::find together with a set counts a tag named twice only once per video.
                    if (std::find(gt.begin(), gt.end(), f.taglist[k]) != gt.end()) R.insert(v);
                }
                for (int v : A)
                    if (R.count(v)) AR.insert(v);
                // An empty A or R scores 0 rather than dividing by zero.
                const double p = A.empty() ? 0.0 : double(AR.size()) / double(A.size());
                const double r = R.empty() ? 0.0 : double(AR.size()) / double(R.size());
                // F-measure is the harmonic mean: p = 0.5 and r = 2/3 give 2 * 0.5 * 0.667 / 1.167
                // ≈ 0.571.
                const double fm = (p > 0 && r > 0) ? 2 * p * r / (p + r) : 0.0;
                SCOPED_TRACE("seed " + std::to_string(seed) + " level " + std::to_string(L) + " tag " +
                             std::to_string(k));
                EXPECT_DOUBLE_EQ(pr.precision[L - 1][k], p);
                EXPECT_DOUBLE_EQ(pr.recall[L - 1][k], r);
                EXPECT_DOUBLE_EQ(pr.fmeasure[L - 1][k], fm);
                EXPECT_LE(pr.precision[L - 1][k], 1.0);
                EXPECT_LE(pr.recall[L - 1][k], 1.0);
            }
    }
}

// At the last level each ranking holds all 35 tags, so A holds all ten test videos.
TEST(HeronScores, LastLevelAnnotatesEveryTag) {
    const Fixture f = randomFixture(7);
    const PRTables pr = scoreAnnotations(f.rankings, f.testIds, f.annlist, f.taglist);
    const double numTest = double(f.testIds.size());
    for (int k = 0; k < kTags; ++k) {
        int c = 0;
        for (int v : f.testIds) {
            const auto& gt = f.annlist[v];
            c += std::find(gt.begin(), gt.end(), f.taglist[k]) != gt.end();
        }
        EXPECT_DOUBLE_EQ(pr.recall[kTags - 1][k], c > 0 ? 1.0 : 0.0) << k;
        // Precision is the share of test videos that carry the tag, for example 3 carriers out of
        // 10 give 0.3.
        EXPECT_DOUBLE_EQ(pr.precision[kTags - 1][k], c / numTest) << k;
    }
    // Tag 34 is never drawn: zero everywhere.
    for (int l = 0; l < kTags; ++l) {
        EXPECT_EQ(pr.precision[l][kTags - 1], 0.0);
        EXPECT_EQ(pr.recall[l][kTags - 1], 0.0);
        EXPECT_EQ(pr.fmeasure[l][kTags - 1], 0.0);
    }
}

TEST(HeronScores, TagNamedTwiceCountsOnce) {
    // One test video carrying tag 0 (named twice) and ranking it first.
    std::vector<std::string> taglist;
    for (int k = 0; k < kTags; ++k) taglist.push_back("t" + std::to_string(k));
    std::vector<int> order(kTags);
    for (int k = 0; k < kTags; ++k) order[k] = k;
    // Video 0 ranks tag 0 first, so A, R and their overlap each hold one video at every level, and
    // every score is 1.
    const PRTables pr = scoreAnnotations({order}, {0}, {{"t0", "t0"}}, taglist);
    for (int l = 0; l < kTags; ++l) {
        EXPECT_EQ(pr.precision[l][0], 1.0);
        EXPECT_EQ(pr.recall[l][0], 1.0);
        EXPECT_EQ(pr.fmeasure[l][0], 1.0);
    }
}

TEST(HeronScores, RankingMustOrderEveryTag) {
    std::vector<int> order(kTags);
    // The reversed order is still a permutation of all 35 tags, so this ranking passes.
    for (int k = 0; k < kTags; ++k) order[k] = kTags - 1 - k;
    EXPECT_NO_THROW(checkRanking(order, kTags, "f.bin"));

    std::vector<int> shortList(order.begin(), order.end() - 1), repeated = order, outside = order, negative = order;
    // One tag now appears twice and another is missing, while the length stays 35.
    repeated[5] = repeated[6];
    outside[2] = kTags;
    negative[0] = -1;
    // The expected messages are matched as substrings of the error; the out-of-range cases also
    // name the offending entry.
    const struct { const char* what; std::vector<int> ranking; std::string message; } cases[] = {
        {"too short", shortList, "f.bin: the ranking holds 34 tags instead of 35"},
        {"empty", {}, "f.bin: the ranking holds 0 tags instead of 35"},
        {"a tag twice", repeated, "f.bin: the ranking is not an order of the 35 tags"},
        {"index too large", outside, "f.bin: the ranking is not an order of the 35 tags (entry 35)"},
        {"negative index", negative, "f.bin: the ranking is not an order of the 35 tags (entry -1)"},
    };
    for (const auto& c : cases)
        EXPECT_CV_ERROR(checkRanking(c.ranking, kTags, "f.bin"), dttest::kAnyCode, dttest::containing(c.message))
            << c.what;
}
