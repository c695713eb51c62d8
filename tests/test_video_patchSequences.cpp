// Patches cut from the video block by block are the patch cube's slots bit for bit, for every
// normalisation, with and without the background test, from 8-bit and double videos; their
// blocks start where the cube's rows would modulo the vector width; and learning from them
// gives the model learned from the cube, bits and labels, at any thread count.
#include "video/PatchSequences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dtgen/regionVideo.h"
#include "dytex/DytexMix.h"
#include "support/SameBits.h"
#include "support/StdoutCapture.h"
#include "support/ThreadCount.h"
#include "video/MatVid.h"
#include "video/PatchBatchExtractor.h"

using dttest::sameBits;
using dttest::StdoutCapture;

namespace {

struct Case {
    const char* name;
    PatchOptions::norm_type norm;
    double minvar;  // 0: no background test; negative: the minimum-variance form
    int minvarf;
    int depth;      // CV_8U or CV_64F video
    int stepxy;     // 4: runs of 8-bit patches read a word per patch
};

// Two textures side by side with a still (background) band at the top, so that the
// background test rejects some patches and keeps others.
cv::Mat testVideo(int depth) {
    const dtgen::RegionVideo rv = dtgen::makeRegionVideo(23, 26, 37, 18, 6.0, 7);
    cv::Mat vid = rv.video.clone();
    for (int f = 0; f < vid.size[0]; f++) MatVid::frame(vid, f).rowRange(0, 9).setTo(cv::Scalar(80));
    if (depth == CV_8U) return vid;
    cv::Mat d;
    vid.convertTo(d, CV_64F, 0.37, -11.0);  // fractional values: the means are not exact
    return d;
}

PatchBatchExtractor cubeOf(const cv::Mat& vid, const PatchOptions& opt) {
    StdoutCapture quiet;
    return PatchBatchExtractor(vid, opt, cv::Range::all(), cv::Range::all(), cv::Range::all(),
                               PatchBatchExtractor::CUBE_ONLY);
}

const Case kCases[] = {
    {"raw", PatchOptions::NORM_NONE, 0, 0, CV_8U, 3},
    {"raw, step 4", PatchOptions::NORM_NONE, 0, 0, CV_8U, 4},
    {"zero mean", PatchOptions::NORM_ZM, 0, 0, CV_8U, 3},
    {"zero mean, step 4", PatchOptions::NORM_ZM, 0, 0, CV_8U, 4},
    {"zero mean, doubles", PatchOptions::NORM_ZM, 0, 0, CV_64F, 4},
    {"unit variance", PatchOptions::NORM_ZMUV, 0, 0, CV_8U, 3},
    {"mean variance test, step 4", PatchOptions::NORM_ZM, 5.0, 1, CV_8U, 4},
    {"minimum variance test, doubles", PatchOptions::NORM_ZMUV, -0.5, 0, CV_64F, 3},
};

}  // namespace

TEST(PatchSequences, BlocksAreTheCubeSlotsBitForBit) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const cv::Mat vid = testVideo(c.depth);
        const PatchOptions opt(5, 4, c.stepxy, 2, c.norm, c.minvar, c.minvarf);
        const PatchBatchExtractor pbe = cubeOf(vid, opt);
        const PatchSequences seq(vid, opt);
        ASSERT_FALSE(pbe.loc.empty());
        if (c.minvar != 0) {
            ASSERT_LT(pbe.loc.size(), pbe.locall.size());  // the test rejected some
        }
        ASSERT_EQ(static_cast<size_t>(seq.count()), pbe.loc.size());
        ASSERT_EQ(seq.tau(), 4);
        ASSERT_EQ(seq.pixels(), 25);
        EXPECT_EQ(seq.grid().accepted, pbe.locall_mask);
        EXPECT_EQ(seq.grid().allx, pbe.allx);
        EXPECT_EQ(seq.grid().ally, pbe.ally);
        EXPECT_EQ(seq.grid().allz, pbe.allz);

        const cv::Mat& cube = pbe.Ycube;
        const int N = seq.count();
        cv::Mat buffer;
        // Blocks at odd starts and of odd widths, the last one short.
        for (int j0 = 0, cols = 1; j0 < N; j0 += cols, cols = cols * 3 + 2) {
            cols = std::min(cols, N - j0);
            const SequenceBlocks::Block b = seq.block(j0, cols, buffer);
            for (int t = 0; t < seq.tau(); t++)
                for (int p = 0; p < seq.pixels(); p++) {
                    const double* row = b.data + (static_cast<size_t>(t) * seq.pixels() + p) * b.stride;
                    const double* slot = cube.ptr<double>(t, p) + j0;
                    // The same place modulo 64 bytes (the cube's storage is aligned).
                    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(row) % 64,
                              reinterpret_cast<std::uintptr_t>(slot) % 64);
                    ASSERT_EQ(std::memcmp(row, slot, cols * sizeof(double)), 0)
                        << "t=" << t << " p=" << p << " j0=" << j0;
                }
            // A frame at a time, into rows wider than the block: the same values.
            EXPECT_EQ(seq.cutsFrames(), c.norm != PatchOptions::NORM_ZMUV);
            if (!seq.cutsFrames()) continue;
            cv::Mat state;
            seq.prepareFrames(j0, cols, state);
            const size_t stride = cols + 3;
            std::vector<double> frame(seq.pixels() * stride);
            for (int t = seq.tau() - 1; t >= 0; t--) {
                seq.cutFrame(j0, cols, t, state, frame.data(), stride);
                for (int p = 0; p < seq.pixels(); p++)
                    ASSERT_EQ(std::memcmp(&frame[p * stride], cube.ptr<double>(t, p) + j0, cols * sizeof(double)), 0)
                        << "frame " << t << " p=" << p << " j0=" << j0;
            }
        }
    }
}

// The least squares read the patches a frame at a time in blocks of 2048 sequences (several
// of them here, the last one short): the model of the cube, bit for bit, with the mean taken
// out of raw patches and of zero-mean ones, and without a mean.
TEST(PatchSequences, LeastSquaresFrameByFrameEqualTheCube) {
    const struct {
        PatchOptions::norm_type norm;
        DytexOptions::Ymean_type yopt;
        int depth;
    } cases[] = {{PatchOptions::NORM_NONE, DytexOptions::NONZERO_YMEAN, CV_8U},
                 {PatchOptions::NORM_ZM, DytexOptions::ZERO_YMEAN, CV_8U},
                 {PatchOptions::NORM_ZM, DytexOptions::NONZERO_YMEAN, CV_64F}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "norm " << c.norm << ", mean " << c.yopt << ", depth " << c.depth);
        const cv::Mat vid = testVideo(c.depth);
        const PatchOptions opt(5, 4, 1, 2, c.norm, 0, 0);
        const PatchBatchExtractor pbe = cubeOf(vid, opt);
        const PatchSequences seq(vid, opt);
        ASSERT_TRUE(seq.cutsFrames());
        ASSERT_GT(seq.count(), 3 * 2048);
        ASSERT_NE(seq.count() % 2048, 0);
        const DytexOptions dopt(3, 25, CovMatrix::COV_IID, CovMatrix::COV_DIAG, c.yopt);
        Dytex fromCube(dopt);
        fromCube.learnLeastSquaresCube(pbe.Ycube);
        for (int threads : {1, 3}) {
            dttest::ThreadCount tc(threads);
            Dytex fromVideo(dopt);
            fromVideo.learnLeastSquares(seq);
            dttest::expectSameComponent(fromVideo, fromCube, std::to_string(threads) + " threads");
        }
    }
}

// The whole learning, splitting from one component to two, from the cut patches and from the
// cube: every parameter and every label the same, at one and at three threads. The raw
// patches learn a mixture with a mean, the zero-mean ones one without.
TEST(PatchSequences, LearningEqualsLearningFromTheCube) {
    for (auto norm : {PatchOptions::NORM_ZM, PatchOptions::NORM_NONE}) {
        SCOPED_TRACE(norm);
        const cv::Mat vid = testVideo(CV_8U);
        const PatchOptions opt(5, 5, 4, 4, norm, 0, 0);
        const PatchBatchExtractor pbe = cubeOf(vid, opt);
        const DytexOptions dopt(2, 25, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                                norm == PatchOptions::NORM_NONE ? DytexOptions::NONZERO_YMEAN
                                                                : DytexOptions::ZERO_YMEAN);
        const DytexRegOptions reg(CovMatrix::COV_REG_MIN, 50, CovMatrix::COV_REG_MIN, 50, CovMatrix::COV_REG_MIN, 50);
        const EMOptions em(2, reg, 0.0001, EMOptions::QUITE);
        DytexMix fromCube(dopt);
        {
            StdoutCapture quiet;
            fromCube.learnWithSplitting(pbe.Ycube, em);
        }
        for (int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            dttest::ThreadCount tc(threads);
            const PatchSequences seq(vid, opt);
            DytexMix fromVideo(dopt);
            {
                StdoutCapture quiet;
                fromVideo.learnWithSplitting(seq, em);
            }
            ASSERT_EQ(fromVideo.dt.size(), 2u);
            ASSERT_EQ(fromCube.dt.size(), 2u);
            for (int k = 0; k < 2; k++) dttest::expectSameComponent(fromVideo.dt[k], fromCube.dt[k], "component");
            EXPECT_EQ(fromVideo.alpha, fromCube.alpha);
            EXPECT_EQ(fromVideo.classes, fromCube.classes);
        }
    }
}

TEST(PatchSequences, RefusesVideosItCannotCut) {
    const PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_ZM, 0, 0);
    EXPECT_THROW(PatchSequences(MatVid::create(10, 4, 30, CV_8U), opt), cv::Exception);  // frames too small
    EXPECT_THROW(PatchSequences(cv::Mat(30, 30, CV_8U), opt), cv::Exception);             // not a volume
    // Shorter than the window: no patch at all, which learning then reports.
    EXPECT_EQ(PatchSequences(MatVid::create(3, 30, 30, CV_8U), opt).count(), 0);
}
