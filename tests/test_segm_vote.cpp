// Majority-vote label filter against a brute-force count of every voxel's box.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "dytex/VidSegm.h"
#include "support/ThreadCount.h"
#include "support/VoteOracle.h"

using dttest::oracleVote;

namespace {

VidSegm segmenter(int K) { return VidSegm(5, 5, 4, 4, PatchOptions::NORM_ZM, 0.0, K, 2, 50.0, 0, 0); }

cv::Mat randomLabels(cv::RNG& rng, int F, int R, int C, int maxLabel) {
    const int sizes[] = {F, R, C};
    cv::Mat I = F > 0 ? cv::Mat(3, sizes, CV_8UC1) : cv::Mat(R, C, CV_8UC1);
    rng.fill(I, cv::RNG::UNIFORM, 0, maxLabel + 1);
    return I;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.dims == b.dims && a.size == b.size && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
           std::equal(a.datastart, a.dataend, b.datastart);
}

}  // namespace

TEST(MaxVoteFilt, MatchesBruteForceCountOnRandomVolumes) {
    struct Case {
        int F, R, C;   // F = 0: a 2-D input
        int sx, sy, sz;
        int maxLabel, numclass;
    };
    const Case cases[] = {
        {6, 9, 11, 5, 5, 5, 2, 2},
        {6, 9, 11, 4, 4, 4, 3, 3},     // even extents: one more after than before
        {5, 7, 8, 3, 5, 2, 3, 2},      // unequal extents; label 3 above numclass is not counted
        {2, 6, 7, 3, 3, 5, 2, 2},      // temporal window longer than the volume
        {4, 6, 6, 0, 3, -1, 2, 2},     // extents of 0 or less count as 1
        {0, 10, 12, 5, 5, 5, 2, 2},    // 2-D input, 2-D output
        {1, 10, 12, 3, 3, 3, 2, 2},    // one frame: 2-D output
        {4, 8, 9, 9, 9, 5, 4, 4},
        {0, 15, 17, 15, 17, 1, 2, 2},  // boxes of up to 255 voxels
        {0, 16, 16, 16, 16, 1, 2, 2},  // and of 256
    };
    cv::RNG rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.F << "x" << c.R << "x" << c.C << " window " << c.sx << "," << c.sy
                                          << "," << c.sz);
        const cv::Mat I = randomLabels(rng, c.F, c.R, c.C, c.maxLabel);
        const cv::Mat before = I.clone();
        const cv::Mat got = segmenter(2).maxvotefilt(I, c.sx, c.sy, c.sz, c.numclass);
        const cv::Mat want = oracleVote(I, c.sx, c.sy, c.sz, c.numclass);
        EXPECT_EQ(got.dims, (c.F <= 1) ? 2 : 3);
        ASSERT_TRUE(same(got, want));
        EXPECT_TRUE(same(I, before)) << "input changed";
    }
}

TEST(MaxVoteFilt, LargeWindowsDoNotSaturate) {
    // 7 x 7 x 7 = 343 voxels: 300 of label 2 against 43 of label 1 must give 2, not a tie
    // at 255 resolved to 1.
    const int sizes[] = {7, 7, 7};
    cv::Mat I(3, sizes, CV_8UC1, cv::Scalar(2));
    uchar* p = I.ptr<uchar>();
    for (int i = 0; i < 43; i++)
        p[i * 7] = 1;
    const cv::Mat got = segmenter(2).maxvotefilt(I, 7, 7, 7, 2);
    EXPECT_EQ(got.at<uchar>(3, 3, 3), 2);
}

TEST(MaxVoteFilt, CountsHoldTheFullestBox) {
    // One label everywhere: every voxel counts it at least once and keeps it, also where its
    // box is full, holding exactly the voxels at the bounds of 8- and 16-bit counts or one more.
    struct Case {
        int R, C;  // the box spans the whole image
    };
    for (const Case& c : {Case{15, 17}, Case{16, 16}, Case{255, 257}, Case{256, 256}}) {
        SCOPED_TRACE(::testing::Message() << c.R << " x " << c.C << " box");
        const cv::Mat I(c.R, c.C, CV_8UC1, cv::Scalar(1));
        const cv::Mat got = segmenter(2).maxvotefilt(I, c.R, c.C, 1, 2);
        EXPECT_EQ(cv::countNonZero(got == 1), c.R * c.C);
    }
}

TEST(MaxVoteFilt, EmptyVolumesGiveEmptyVolumes) {
    // A volume without frames, rows or columns has nothing to vote; the filter returns it as
    // it is rather than sizing buffers from the reach of an empty axis.
    for (const std::array<int, 3>& sizes : {std::array<int, 3>{0, 5, 6}, std::array<int, 3>{4, 0, 6},
                                             std::array<int, 3>{4, 5, 0}}) {
        SCOPED_TRACE(::testing::Message() << sizes[0] << " x " << sizes[1] << " x " << sizes[2]);
        const cv::Mat I(3, sizes.data(), CV_8UC1);
        cv::Mat got;
        ASSERT_NO_THROW(got = segmenter(2).maxvotefilt(I, 5, 5, 5, 2));
        ASSERT_EQ(got.dims, 3);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(got.size[0], sizes[0]);
        EXPECT_EQ(got.size[1], sizes[1]);
        EXPECT_EQ(got.size[2], sizes[2]);
    }
}

TEST(MaxVoteFilt, TiesGoToTheLowerLabel) {
    // One row of four voxels, labels 0 1 1 0 / 1 2 2 1 : window 1 x 4 around voxel 1 counts
    // positions 0..3.
    struct Case {
        uchar a, b;
        uchar want;
    };
    for (const Case& c : {Case{0, 1, 0}, Case{1, 2, 1}, Case{2, 1, 1}}) {
        cv::Mat I = (cv::Mat_<uchar>(1, 4) << c.a, c.b, c.b, c.a);
        const cv::Mat got = segmenter(2).maxvotefilt(I, 1, 4, 1, 2);
        EXPECT_EQ(got.at<uchar>(0, 1), c.want);
    }
}

TEST(MaxVoteFilt, LongVolumesVoteTheSameAcrossFrameSlabs) {
    // Enough frames that the vote runs in several slabs of frames; every voxel must see the
    // frames of its box, also next to the boundaries between slabs.
    struct Case {
        int F, sz;
    };
    // The slabs run in parallel: the same votes on one thread or several.
    cv::RNG rng(31);
    // Extents of 34 and 41 frames reach back and ahead further than the frames voted together.
    for (const Case& c :
         {Case{40, 5}, Case{37, 4}, Case{33, 9}, Case{17, 1}, Case{70, 6}, Case{50, 34}, Case{70, 41}}) {
        SCOPED_TRACE(::testing::Message() << c.F << " frames, temporal extent " << c.sz);
        const cv::Mat I = randomLabels(rng, c.F, 6, 7, 2);
        const cv::Mat expected = oracleVote(I, 3, 3, c.sz, 2);
        for (int threads : {1, 4}) {
            dttest::ThreadCount tc(threads);
            ASSERT_TRUE(same(segmenter(2).maxvotefilt(I, 3, 3, c.sz, 2), expected)) << threads << " threads";
        }
    }
}

TEST(MaxVoteFilt, TilesOfFramesAndRowsVoteAsTheWholeVolume) {
    // Several tiles along frames and rows; row windows wider than a tile; column windows
    // summed directly and (wider than 16) by sliding; one thread or several.
    struct Case {
        int F, R, C, sx, sy, sz;
    };
    cv::RNG rng(43);
    for (const Case& c : {Case{19, 45, 23, 5, 5, 5}, Case{11, 37, 40, 7, 21, 3}, Case{9, 50, 12, 40, 3, 2},
                          Case{1, 70, 30, 4, 17, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.F << "x" << c.R << "x" << c.C << " window " << c.sx << "," << c.sy
                                          << "," << c.sz);
        const cv::Mat I = randomLabels(rng, c.F, c.R, c.C, 3);
        const cv::Mat expected = oracleVote(I, c.sx, c.sy, c.sz, 3);
        for (int threads : {1, 4}) {
            dttest::ThreadCount tc(threads);
            ASSERT_TRUE(same(segmenter(3).maxvotefilt(I, c.sx, c.sy, c.sz, 3), expected)) << threads << " threads";
        }
    }
}

TEST(MaxVoteFilt, ExtentsBeyondTheVolumeCountTheWholeAxis) {
    // A box of extent 2L - 1 already reaches every position of an axis of length L, so any
    // larger extent, up to the largest int, must count the same voxels (and not overflow).
    // Two tiles along frames and rows; wide column windows slide.
    const int F = 12, R = 20, C = 18;
    cv::RNG rng(5);
    const cv::Mat I = randomLabels(rng, F, R, C, 2);
    const int huge = std::numeric_limits<int>::max();
    struct Case {
        int sx, sy, sz;      // extents handed to the filter
        int ox, oy, oz;      // the same boxes, cut to the volume, for the oracle
    };
    for (const Case& c : {Case{3, 3, huge, 3, 3, 2 * F - 1}, Case{3, 3, 1000000, 3, 3, 2 * F - 1},
                          Case{huge, 3, 5, 2 * R - 1, 3, 5}, Case{huge, huge, huge, 2 * R - 1, 2 * C - 1, 2 * F - 1},
                          Case{3, huge - 1, 4, 3, 2 * C, 4}}) {
        SCOPED_TRACE(::testing::Message() << "window " << c.sx << "," << c.sy << "," << c.sz);
        ASSERT_TRUE(same(segmenter(2).maxvotefilt(I, c.sx, c.sy, c.sz, 2), oracleVote(I, c.ox, c.oy, c.oz, 2)));
    }
}
