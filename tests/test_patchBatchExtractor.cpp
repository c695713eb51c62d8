#include "video/PatchBatchExtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/CvErrorCheck.h"
#include "support/StdoutCapture.h"
#include "video/MatVid.h"
#include "video/segmMask.h"

using dttest::raisesCvError;
using dttest::StdoutCapture;

namespace {

cv::Mat randomVolume(int frames, int rows, int cols, uint64 seed) {
    cv::Mat vid = MatVid::create(frames, rows, cols, CV_8U);
    cv::RNG(seed).fill(vid, cv::RNG::UNIFORM, 0, 256);
    return vid;
}

// The raw patch at corner p, as doubles, cut directly from the volume.
cv::Mat rawPatch(const cv::Mat& vid, const cv::Point3i& p, const cv::Point3i& win) {
    cv::Mat out;
    MatVid::subvid(vid, p.z, p.z + win.z, p.y, p.y + win.y, p.x, p.x + win.x).convertTo(out, CV_64F);
    return out;
}

PatchBatchExtractor extractQuietly(const cv::Mat& vid, const PatchOptions& opt,
                                   cv::Range bz = cv::Range::all(),
                                   cv::Range by = cv::Range::all(),
                                   cv::Range bx = cv::Range::all()) {
    StdoutCapture out;
    return PatchBatchExtractor(vid, opt, bz, by, bx);
}

cv::Mat maskQuietly(PatchBatchExtractor& pbe, const std::vector<int>& classes) {
    StdoutCapture out;
    return pbe.segm_mask(classes);
}

int clampTo(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// Brute-force label mask: every pixel inside the filled range takes the label of the
// accepted patch with the nearest centre among those whose footprint holds it (squared
// distances compared exactly, the first patch winning ties); outside it the pixel copies
// the clamped position.
cv::Mat oracleMask(const PatchBatchExtractor& pbe, const std::vector<int>& classes) {
    const int W = pbe.patopt.win.x, r = W / 2;
    const bool single = pbe.allz.size() == 1;
    const int zsize = single ? 1 : pbe.patopt.step.z, rz = zsize / 2;
    const int frames = single ? 1 : pbe.vidsize.z;
    std::vector<int> label;
    std::vector<cv::Point3i> centre;
    for (size_t i = 0, next = 0; i < pbe.locall.size(); ++i) {
        label.push_back(pbe.locall_mask[i] ? classes[next++] : 0);
        cv::Point3i c = pbe.locall[i] + pbe.coff;
        if (single) c.z = 0;
        centre.push_back(c);
    }
    auto inner = [&](int z, int y, int x) {
        long best = -1, bestD = 0;
        for (size_t i = 0; i < centre.size(); ++i) {
            const cv::Point3i& c = centre[i];
            if (label[i] == 0) continue;
            if (y < c.y - r || y >= c.y - r + W || x < c.x - r || x >= c.x - r + W) continue;
            if (z < c.z - rz || z >= c.z - rz + zsize) continue;
            const long d = long(x - c.x) * (x - c.x) + long(y - c.y) * (y - c.y);
            if (best < 0 || d < bestD) best = long(i), bestD = d;
        }
        return best < 0 ? 0 : label[best];
    };
    const auto [x0, x1] = std::minmax_element(pbe.allx.begin(), pbe.allx.end());
    const auto [y0, y1] = std::minmax_element(pbe.ally.begin(), pbe.ally.end());
    const auto [z0, z1] = std::minmax_element(pbe.allz.begin(), pbe.allz.end());
    cv::Mat M = MatVid::create(frames, pbe.vidsize.y, pbe.vidsize.x, CV_8U);
    for (int z = 0; z < frames; ++z)
        for (int y = 0; y < pbe.vidsize.y; ++y)
            for (int x = 0; x < pbe.vidsize.x; ++x) {
                const int cx = clampTo(x, *x0 + pbe.coff.x - r, *x1 + pbe.coff.x - r + W - 1);
                const int cy = clampTo(y, *y0 + pbe.coff.y - r, *y1 + pbe.coff.y - r + W - 1);
                const int cz = frames == 1 ? 0
                                           : clampTo(z, *z0 + pbe.coff.z - rz,
                                                     *z1 + pbe.coff.z - rz + zsize - 1);
                M.at<uchar>(z, y, x) = static_cast<uchar>(inner(cz, cy, cx));
            }
    return M;
}

}  // namespace

TEST(PatchBatchExtractor, AllPatchesOfAVolume) {
    cv::Mat vid = randomVolume(20, 20, 20, 1);
    PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_NONE, 0.0, 0);
    PatchBatchExtractor pbe = extractQuietly(vid, opt);
    EXPECT_EQ(pbe.allz, (std::vector<int>{0, 4, 8, 12}));
    EXPECT_EQ(pbe.allx, (std::vector<int>{0, 4, 8, 12}));
    EXPECT_EQ(pbe.vidsize, cv::Point3i(20, 20, 20));
    EXPECT_EQ(pbe.coff, cv::Point3i(2, 2, 2));
    ASSERT_EQ(pbe.locall.size(), 64u);
    ASSERT_EQ(pbe.patchesall.size(), 64u);
    EXPECT_EQ(pbe.locall[16], cv::Point3i(0, 0, 4));
    EXPECT_EQ(pbe.locall[17], cv::Point3i(4, 0, 4));
    // minvar 0 accepts everything: patches equal patchesall, copies of the volume.
    ASSERT_EQ(pbe.patches.size(), 64u);
    EXPECT_EQ(pbe.loc, pbe.locall);
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_NE(pbe.patches[i].data, pbe.patchesall[i].data);
        EXPECT_EQ(cv::norm(pbe.patches[i], pbe.patchesall[i], cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(pbe.patches[i], rawPatch(vid, pbe.locall[i], opt.win), cv::NORM_INF), 0.0);
    }
    EXPECT_CV_ERROR(PatchBatchExtractor(cv::Mat(3, 3, CV_8U), opt, cv::Range::all(),
                                        cv::Range::all(), cv::Range::all()),
                    -215, "vid.dims == 3");
}

TEST(PatchBatchExtractor, RejectedPatchesStayInTheFullLists) {
    cv::Mat vid = randomVolume(9, 12, 12, 2);
    MatVid::subvid(vid, 0, 9, 0, 6, 0, 6).setTo(50);  // one flat quarter
    PatchOptions opt(4, 5, 2, 4, PatchOptions::NORM_ZMUV, 1.0, 0);
    PatchBatchExtractor pbe = extractQuietly(vid, opt);
    const size_t kept = std::count(pbe.locall_mask.begin(), pbe.locall_mask.end(), true);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, pbe.locall.size());
    ASSERT_EQ(pbe.patches.size(), kept);
    for (size_t i = 0, j = 0; i < pbe.locall.size(); ++i) {
        const cv::Point3i& p = pbe.locall[i];
        const bool flat = p.x + 4 <= 6 && p.y + 4 <= 6;
        EXPECT_EQ(pbe.locall_mask[i], !flat) << i;
        if (!pbe.locall_mask[i]) continue;
        EXPECT_EQ(pbe.loc[j], p);
        EXPECT_EQ(cv::norm(pbe.patches[j], pbe.patchesall[i], cv::NORM_INF), 0.0);
        ++j;
    }
}

TEST(PatchBatchExtractor, BoxesRestrictTheWorkingVolume) {
    cv::Mat vid = randomVolume(20, 16, 18, 3);
    PatchOptions opt(3, 5, 2, 4, PatchOptions::NORM_NONE, 0.0, 0);
    // Frames [3, 10): starts at 4, ends at min(20, 15).
    PatchBatchExtractor bz = extractQuietly(vid, opt, cv::Range(3, 10));
    EXPECT_EQ(bz.allz, (std::vector<int>{4, 8}));
    EXPECT_EQ(bz.vidsize, cv::Point3i(18, 16, 20));
    for (const cv::Point3i& p : bz.loc) EXPECT_GE(p.z, 4);
    // Columns [5, 9) with step 2: start 6, end min(18, 9 + 3) = 12.
    PatchBatchExtractor bx =
        extractQuietly(vid, opt, cv::Range::all(), cv::Range::all(), cv::Range(5, 9));
    EXPECT_EQ(bx.allx, (std::vector<int>{6, 8}));
    EXPECT_EQ(bx.ally.size(), 7u);
    for (const PatchBatchExtractor* b : {&bz, &bx})
        for (size_t i = 0; i < b->loc.size(); ++i)
            ASSERT_EQ(cv::norm(b->patches[i], rawPatch(vid, b->loc[i], opt.win), cv::NORM_INF), 0.0);
    EXPECT_THROW(extractQuietly(vid, opt, cv::Range(30, 40)), cv::Exception);

    std::ostringstream line;
    line << bx;
    EXPECT_EQ(line.str(),
              "PatchBatchExtractor (PatchOptions (win.yxz=3,3,5; step.yxz=2,2,4; normopt=none); "
              "numpatches=56; boxz=[:]; boxy=[:]; boxx=[5:9]; vsize=[18, 16, 20]; )");
    std::ostringstream script;
    bx.dump_matlab(script);
    EXPECT_EQ(script.str().find("clear patb;\npatb.winsize = [3, 3, 5];\npatb.step = [2, 2, 4];\n"
                                "patb.coff = [1, 1, 2];\npatb.xrange = [6;\n 8]'+1;\n"
                                "patb.yrange = [0;\n 2;\n 4;\n 6;\n 8;\n 10;\n 12]'+1;\n"
                                "patb.zrange = [0;\n 4;\n 8;\n 12]'+1;\npatb.bbox{1}"),
              0u);
    EXPECT_NE(script.str().find("patb.bbox{1} = [1,20];\npatb.bbox{2} = [1,16];\n"
                                "patb.bbox{3} = [6,9];\npatb.ipatch = {};\npatb.loc = [];\n"),
              std::string::npos);
    EXPECT_NE(script.str().find("patb.loc(end+1,:) = [0,6,0]+1;\n"), std::string::npos);
}

TEST(PatchBatchExtractor, ShortVolumeHasNoWindow) {
    PatchBatchExtractor pbe =
        extractQuietly(randomVolume(3, 8, 8, 4), PatchOptions(3, 5, 2, 2, PatchOptions::NORM_NONE, 0, 0));
    EXPECT_TRUE(pbe.allz.empty());
    EXPECT_TRUE(pbe.locall.empty());
    EXPECT_FALSE(pbe.allx.empty());
    cv::Mat mask = maskQuietly(pbe, {});
    ASSERT_EQ(mask.dims, 3);
    EXPECT_EQ(mask.size[0], 3);
    EXPECT_EQ(cv::countNonZero(mask.reshape(1, 1)), 0);
}

TEST(SegmMask, MatchesBruteForceNearestCentre) {
    cv::RNG rng(77);
    for (int trial = 0; trial < 40; ++trial) {
        const int W = 3 + trial % 4;          // 3..6, even windows included
        const int stepxy = 1 + rng.uniform(0, W + 1);  // gaps when larger than W
        const int winz = 2 + rng.uniform(0, 4);
        const int stepz = 1 + rng.uniform(0, winz);
        const int frames = winz + rng.uniform(0, 3 * stepz + 2);
        const int rows = W + rng.uniform(0, 10), cols = W + rng.uniform(0, 10);
        PatchOptions opt(W, winz, stepxy, stepz, PatchOptions::NORM_NONE, 0.0, 0);
        PatchBatchExtractor pbe = extractQuietly(randomVolume(frames, rows, cols, trial), opt);
        std::vector<int> classes;
        for (size_t i = 0; i < pbe.locall_mask.size(); ++i) {
            pbe.locall_mask[i] = rng.uniform(0, 4) != 0;
            if (pbe.locall_mask[i]) classes.push_back(rng.uniform(1, 256));
        }
        const bool single = pbe.allz.size() == 1;
        const cv::Mat expected = oracleMask(pbe, classes);
        const cv::Mat mask = maskQuietly(pbe, classes);
        SCOPED_TRACE(testing::Message() << "trial " << trial << " W " << W << " step " << stepxy
                                        << " winz " << winz << " stepz " << stepz << " size "
                                        << frames << "x" << rows << "x" << cols);
        if (single) {
            ASSERT_EQ(mask.dims, 2);
            EXPECT_EQ(pbe.vidsize.z, 1);
            EXPECT_EQ(cv::norm(mask, MatVid::frame(expected, 0), cv::NORM_INF), 0.0);
        } else {
            ASSERT_EQ(mask.dims, 3);
            EXPECT_EQ(mask.size[0], frames);
            EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
        }
    }
}

TEST(SegmMask, TiesGoToTheEarlierPatch) {
    // Window 4, step 1: the pixel between two horizontal neighbours' centres at equal
    // distance takes the first patch's label; with the order of labels swapped, the other.
    PatchOptions opt(4, 2, 2, 2, PatchOptions::NORM_NONE, 0.0, 0);
    PatchBatchExtractor pbe = extractQuietly(randomVolume(2, 4, 6, 5), opt);
    ASSERT_EQ(pbe.locall.size(), 2u);  // corners x = 0 and 2, centres 2 and 4
    cv::Mat a = maskQuietly(pbe, {7, 9});
    EXPECT_EQ(a.at<uchar>(1, 3), 7) << "equidistant from both centres";
    EXPECT_EQ(a.at<uchar>(1, 2), 7);
    EXPECT_EQ(a.at<uchar>(1, 4), 9);
    EXPECT_EQ(a.at<uchar>(1, 5), 9);
    // The first patch rejected: its pixels go to the second where that reaches them.
    pbe.locall_mask[0] = false;
    cv::Mat b = maskQuietly(pbe, {9});
    EXPECT_EQ(b.at<uchar>(1, 3), 9);
    EXPECT_EQ(b.at<uchar>(1, 2), 9);
    EXPECT_EQ(b.at<uchar>(1, 1), 0) << "only the rejected patch covers it";
}

TEST(SegmMask, ProgressLinesAndInputChecks) {
    PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_NONE, 0.0, 0);
    PatchBatchExtractor pbe = extractQuietly(randomVolume(5, 9, 9, 6), opt);
    ASSERT_EQ(pbe.locall.size(), 4u);
    {
        StdoutCapture out;
        pbe.segm_mask({1, 2, 3, 4});
        std::string expected;
        for (int s = 0; s < 6; ++s) expected += "segm_mask: nn fill " + std::to_string(s) + "/6\n";
        EXPECT_EQ(out.text(), expected);
    }
    EXPECT_CV_ERROR(maskQuietly(pbe, {1, 2, 3}), -215, "classes.size() == accepted");
    EXPECT_CV_ERROR(maskQuietly(pbe, {1, 2, 3, 256}), -215, "c >= 0 && c <= 255");
    EXPECT_CV_ERROR(maskQuietly(pbe, {1, -1, 3, 4}), -215, "c >= 0 && c <= 255");
    pbe.locall_mask.pop_back();
    EXPECT_CV_ERROR(maskQuietly(pbe, {1, 2, 3}), -215, "locall_mask.size() == locall.size()");
}
