/*
 * Checks the batch extractor, which lays a grid of window-sized corners over a 3-D video volume
 * (frames, rows, columns) at the configured step, optionally limited by a range per axis. It keeps
 * the patches that pass the variance test and stores them as per-patch lists and as a packed cube.
 * Expected patches are cut straight from the volume, and segm_mask is compared with a brute-force
 * nearest-centre labelling. segm_mask needs exactly one class per accepted patch, taken in locall
 * order. The window-walk tests step next() through the temporal windows, whose grid gathers
 * corners and acceptance flags window by window.
 */
#include "video/PatchBatchExtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/CvErrorCheck.h"
#include "support/StdoutCapture.h"
#include "support/ThreadCount.h"
#include "video/MatVid.h"
#include "video/PatchWindowWalk.h"
#include "video/segmMask.h"

using dttest::raisesCvError;
using dttest::StdoutCapture;

namespace {

// The seeded RNG makes every test's volume reproducible; UNIFORM over [0, 256) on 8-bit data
// covers the full 0..255 range.
cv::Mat randomVolume(int frames, int rows, int cols, uint64 seed) {
    cv::Mat vid = MatVid::create(frames, rows, cols, CV_8U);
    cv::RNG(seed).fill(vid, cv::RNG::UNIFORM, 0, 256);
    return vid;
}

// The raw patch at corner p, as doubles, cut directly from the volume.
cv::Mat rawPatch(const cv::Mat& vid, const cv::Point3i& p, const cv::Point3i& win) {
    cv::Mat out;
    // Point3i holds x as column, y as row and z as frame, so subvid takes the frame, row and
    // column ranges in that order. The result is converted to CV_64F so that it compares exactly
    // against the extractor's double patches.
    MatVid::subvid(vid, p.z, p.z + win.z, p.y, p.y + win.y, p.x, p.x + win.x).convertTo(out, CV_64F);
    return out;
}

// The extractor prints progress while it is built, so construction runs inside a StdoutCapture.
// The default all-ranges select the whole volume.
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
    // The oracle uses win.x for both spatial extents, so it assumes square windows. A patch with
    // centre c covers [c - r, c - r + W); for example W = 4, r = 2 and corner 0 give centre 2 and
    // columns 0..3.
    const int W = pbe.patopt.win.x, r = W / 2;
    const bool single = pbe.allz.size() == 1;
    // With one temporal window the mask is a single frame and z is ignored. Otherwise each patch
    // claims step.z frames around its centre: for step 4, rz = 2, and a centre at frame 6 claims
    // frames 4..7.
    const int zsize = single ? 1 : pbe.patopt.step.z, rz = zsize / 2;
    const int frames = single ? 1 : pbe.vidsize.z;
    std::vector<int> label;
    std::vector<cv::Point3i> centre;
    // next advances only on accepted patches, so classes are handed out in locall order to
    // accepted patches alone. Rejected patches get label 0 and are skipped by inner.
    for (size_t i = 0, next = 0; i < pbe.locall.size(); ++i) {
        label.push_back(pbe.locall_mask[i] ? classes[next++] : 0);
        cv::Point3i c = pbe.locall[i] + pbe.coff;
        if (single) c.z = 0;
        centre.push_back(c);
    }
    // Returns the label of the covering patch whose centre is nearest in squared spatial distance.
    // Because the comparison is a strict <, the earliest patch keeps ties: with centres at x 2 and
    // 4, pixel 3 is at distance 1 from both and goes to the first. A pixel that no labelled patch
    // covers gets 0.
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
    // The extreme grid corners bound the region the grid covers; pixels outside it are clamped
    // onto its edge.
    const auto [x0, x1] = std::minmax_element(pbe.allx.begin(), pbe.allx.end());
    const auto [y0, y1] = std::minmax_element(pbe.ally.begin(), pbe.ally.end());
    const auto [z0, z1] = std::minmax_element(pbe.allz.begin(), pbe.allz.end());
    cv::Mat M = MatVid::create(frames, pbe.vidsize.y, pbe.vidsize.x, CV_8U);
    for (int z = 0; z < frames; ++z)
        for (int y = 0; y < pbe.vidsize.y; ++y)
            for (int x = 0; x < pbe.vidsize.x; ++x) {
                // The range runs from the first footprint's start to the last footprint's end. For
                // allx {0, 4, 8, 12}, W = 5 and coff 2, that is [0, 16], so column 18 copies
                // column 16.
                const int cx = clampTo(x, *x0 + pbe.coff.x - r, *x1 + pbe.coff.x - r + W - 1);
                const int cy = clampTo(y, *y0 + pbe.coff.y - r, *y1 + pbe.coff.y - r + W - 1);
                // A one-frame mask reads frame 0 everywhere. Otherwise frames clamp into the span
                // from the first window's step-sized block to the last one's.
                const int cz = frames == 1 ? 0
                                           : clampTo(z, *z0 + pbe.coff.z - rz,
                                                     *z1 + pbe.coff.z - rz + zsize - 1);
                M.at<uchar>(z, y, x) = static_cast<uchar>(inner(cz, cy, cx));
            }
    return M;
}

double at3(const cv::Mat& vid, int f, int y, int x) {
    const int idx[3] = {f, y, x};
    return vid.at<double>(idx);
}

// Number of patch-pixel values of the cube that differ from those of the per-patch list
// (cube element (t, x * rows + y, i) against element (t, y, x) of patch i).
int cubeMismatches(const cv::Mat& cube, const std::vector<cv::Mat>& patches) {
    int bad = 0;
    for (size_t i = 0; i < patches.size(); ++i) {
        const cv::Mat& p = patches[i];
        // The cube stores each frame of a patch column by column, so pixel (y, x) sits at x * rows
        // + y; for 3 rows, (1, 2) maps to 7.
        const int rows = p.size[1];
        for (int t = 0; t < p.size[0]; ++t)
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < p.size[2]; ++x)
                    if (at3(cube, t, x * rows + y, static_cast<int>(i)) != at3(p, t, y, x)) ++bad;
    }
    return bad;
}

}  // namespace

TEST(PatchBatchExtractor, AllPatchesOfAVolume) {
    // Window 5 with step 4 over 20 gives starts 0, 4, 8 and 12; 16 would end at 21. Four starts
    // per axis make 64 patches.
    cv::Mat vid = randomVolume(20, 20, 20, 1);
    PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_NONE, 0.0, 0);
    PatchBatchExtractor pbe = extractQuietly(vid, opt);
    EXPECT_EQ(pbe.allz, (std::vector<int>{0, 4, 8, 12}));
    EXPECT_EQ(pbe.allx, (std::vector<int>{0, 4, 8, 12}));
    EXPECT_EQ(pbe.vidsize, cv::Point3i(20, 20, 20));
    EXPECT_EQ(pbe.coff, cv::Point3i(2, 2, 2));
    ASSERT_EQ(pbe.locall.size(), 64u);
    ASSERT_EQ(pbe.patchesall.size(), 64u);
    // x varies fastest, then y, then z. Each temporal window holds 4 x 4 = 16 corners, so index 16
    // opens the z = 4 layer and index 17 is its next column.
    EXPECT_EQ(pbe.locall[16], cv::Point3i(0, 0, 4));
    EXPECT_EQ(pbe.locall[17], cv::Point3i(4, 0, 4));
    // minvar 0 accepts everything: patches equal patchesall, copies of the volume.
    ASSERT_EQ(pbe.patches.size(), 64u);
    EXPECT_EQ(pbe.loc, pbe.locall);
    for (size_t i = 0; i < 64; ++i) {
        // The accepted lists hold their own buffers, separate from patchesall, yet have equal
        // contents.
        EXPECT_NE(pbe.patches[i].data, pbe.patchesall[i].data);
        EXPECT_EQ(cv::norm(pbe.patches[i], pbe.patchesall[i], cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(pbe.patches[i], rawPatch(vid, pbe.locall[i], opt.win), cv::NORM_INF), 0.0);
    }
    // A 2-D Mat fails the dimension assertion, which is reported with OpenCV's assertion code
    // -215.
    EXPECT_CV_ERROR(PatchBatchExtractor(cv::Mat(3, 3, CV_8U), opt, cv::Range::all(),
                                        cv::Range::all(), cv::Range::all()),
                    -215, "vid.dims == 3");
}

TEST(PatchBatchExtractor, RejectedPatchesStayInTheFullLists) {
    cv::Mat vid = randomVolume(9, 12, 12, 2);
    // Spatial window 4 with step 2 puts corners 0 and 2 entirely inside this 6 x 6 constant block.
    // Their variance of 0 is below minvar 1, so they are rejected.
    MatVid::subvid(vid, 0, 9, 0, 6, 0, 6).setTo(50);  // one flat quarter
    PatchOptions opt(4, 5, 2, 4, PatchOptions::NORM_ZMUV, 1.0, 0);
    PatchBatchExtractor pbe = extractQuietly(vid, opt);
    const size_t kept = std::count(pbe.locall_mask.begin(), pbe.locall_mask.end(), true);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, pbe.locall.size());
    ASSERT_EQ(pbe.patches.size(), kept);
    // j walks the accepted lists alongside i. loc and patches keep only the accepted entries, in
    // the same order as locall.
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
    // Frame 4 ends at 9 and frame 8 ends at 13, both within 15; 12 would end at 17. vidsize still
    // reports the whole volume, because boxes do not shrink it.
    EXPECT_EQ(bz.allz, (std::vector<int>{4, 8}));
    EXPECT_EQ(bz.vidsize, cv::Point3i(18, 16, 20));
    for (const cv::Point3i& p : bz.loc) EXPECT_GE(p.z, 4);
    // Columns [5, 9) with step 2: start 6, end min(18, 9 + 3) = 12.
    PatchBatchExtractor bx =
        extractQuietly(vid, opt, cv::Range::all(), cv::Range::all(), cv::Range(5, 9));
    EXPECT_EQ(bx.allx, (std::vector<int>{6, 8}));
    // The row range is unrestricted: starts 0..12 in steps of 2 make 7, and 12 + 3 = 15 fits in 16
    // rows.
    EXPECT_EQ(bx.ally.size(), 7u);
    for (const PatchBatchExtractor* b : {&bz, &bx})
        for (size_t i = 0; i < b->loc.size(); ++i)
            ASSERT_EQ(cv::norm(b->patches[i], rawPatch(vid, b->loc[i], opt.win), cv::NORM_INF), 0.0);
    // A frame box lying wholly past the 20 frames throws.
    EXPECT_THROW(extractQuietly(vid, opt, cv::Range(30, 40)), cv::Exception);

    std::ostringstream line;
    // numpatches is 56 = 2 column starts x 7 row starts x 4 frame starts (0, 4, 8, 12). Boxes
    // print as given, and vsize is printed in x, y, z order.
    line << bx;
    EXPECT_EQ(line.str(),
              "PatchBatchExtractor (PatchOptions (win.yxz=3,3,5; step.yxz=2,2,4; normopt=none); "
              "numpatches=56; boxz=[:]; boxy=[:]; boxx=[5:9]; vsize=[18, 16, 20]; )");
    std::ostringstream script;
    // Offset 0 means the script begins with this text. Ranges are written 0-based with +1 added,
    // and the half-open box [5, 9) becomes the 1-based inclusive [6, 9].
    bx.dump_matlab(script);
    EXPECT_EQ(script.str().find("clear patb;\npatb.winsize = [3, 3, 5];\npatb.step = [2, 2, 4];\n"
                                "patb.coff = [1, 1, 2];\npatb.xrange = [6;\n 8]'+1;\n"
                                "patb.yrange = [0;\n 2;\n 4;\n 6;\n 8;\n 10;\n 12]'+1;\n"
                                "patb.zrange = [0;\n 4;\n 8;\n 12]'+1;\npatb.bbox{1}"),
              0u);
    EXPECT_NE(script.str().find("patb.bbox{1} = [1,20];\npatb.bbox{2} = [1,16];\n"
                                "patb.bbox{3} = [6,9];\npatb.ipatch = {};\npatb.loc = [];\n"),
              std::string::npos);
    // The first corner, x 6, y 0, z 0, is written as [0,6,0], with y before x and then z.
    EXPECT_NE(script.str().find("patb.loc(end+1,:) = [0,6,0]+1;\n"), std::string::npos);
}

TEST(PatchBatchExtractor, ShortVolumeHasNoWindow) {
    PatchBatchExtractor pbe =
        extractQuietly(randomVolume(3, 8, 8, 4), PatchOptions(3, 5, 2, 2, PatchOptions::NORM_NONE, 0, 0));
    EXPECT_TRUE(pbe.allz.empty());
    EXPECT_TRUE(pbe.locall.empty());
    EXPECT_FALSE(pbe.allx.empty());
    // allz is empty rather than holding one entry, so the mask stays 3-D with all 3 frames at
    // zero.
    cv::Mat mask = maskQuietly(pbe, {});
    ASSERT_EQ(mask.dims, 3);
    EXPECT_EQ(mask.size[0], 3);
    EXPECT_EQ(cv::countNonZero(mask.reshape(1, 1)), 0);
}

TEST(SegmMask, MatchesBruteForceNearestCentre) {
    cv::RNG rng(77);
    for (int trial = 0; trial < 40; ++trial) {
        const int W = 3 + trial % 4;          // 3..6, even windows included
        // stepxy ranges over 1..W+1. A step larger than W leaves gaps between footprints, and
        // pixels in those gaps must come out 0.
        const int stepxy = 1 + rng.uniform(0, W + 1);  // gaps when larger than W
        const int winz = 2 + rng.uniform(0, 4);
        const int stepz = 1 + rng.uniform(0, winz);
        // frames is at least winz, so there is always at least one temporal window.
        const int frames = winz + rng.uniform(0, 3 * stepz + 2);
        const int rows = W + rng.uniform(0, 10), cols = W + rng.uniform(0, 10);
        PatchOptions opt(W, winz, stepxy, stepz, PatchOptions::NORM_NONE, 0.0, 0);
        PatchBatchExtractor pbe = extractQuietly(randomVolume(frames, rows, cols, trial), opt);
        std::vector<int> classes;
        for (size_t i = 0; i < pbe.locall_mask.size(); ++i) {
            // Overwriting the mask after extraction keeps about three quarters of the patches.
            // Each kept patch gets a class in 1..255, so a label is never 0.
            pbe.locall_mask[i] = rng.uniform(0, 4) != 0;
            if (pbe.locall_mask[i]) classes.push_back(rng.uniform(1, 256));
        }
        // With one temporal window segm_mask returns a 2-D mask and vidsize.z reads 1, so only
        // frame 0 of the oracle is compared.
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
    // Two frames of 4 x 6 with window 4 and step 2 give corners x 0 and 2 at y 0 and z 0. The
    // single temporal window makes the mask 2-D, so at(1, x) is row 1, column x.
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
    // Column 1 lies in the first footprint [0, 4) but outside the second, [2, 6).
    EXPECT_EQ(b.at<uchar>(1, 1), 0) << "only the rejected patch covers it";
}

TEST(SegmMask, ProgressLinesAndInputChecks) {
    PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_NONE, 0.0, 0);
    PatchBatchExtractor pbe = extractQuietly(randomVolume(5, 9, 9, 6), opt);
    // Window 5 with step 4 over 9 rows and columns gives starts 0 and 4 on each axis, and frame 0
    // only, so there are 4 patches.
    ASSERT_EQ(pbe.locall.size(), 4u);
    {
        StdoutCapture out;
        pbe.segm_mask({1, 2, 3, 4});
        std::string expected;
        // The test expects exactly six progress lines, numbered 0 to 5 out of 6.
        for (int s = 0; s < 6; ++s) expected += "segm_mask: nn fill " + std::to_string(s) + "/6\n";
        EXPECT_EQ(out.text(), expected);
    }
    EXPECT_CV_ERROR(maskQuietly(pbe, {1, 2, 3}), -215, "classes.size() == accepted");
    EXPECT_CV_ERROR(maskQuietly(pbe, {1, 2, 3, 256}), -215, "c >= 0 && c <= 255");
    EXPECT_CV_ERROR(maskQuietly(pbe, {1, -1, 3, 4}), -215, "c >= 0 && c <= 255");
    // The checks run in order, so the length mismatch is reached only with a valid class list of
    // matching count.
    pbe.locall_mask.pop_back();
    EXPECT_CV_ERROR(maskQuietly(pbe, {1, 2, 3}), -215, "locall_mask.size() == locall.size()");
}

// The patch cube and the window walk shared with the segmenter: the cube holds exactly the
// patches of the per-patch extraction, in the same order, and the walk streams the windows
// of any volume.
TEST(PatchCube, HoldsThePerPatchExtractionInItsOrder) {
    struct Case {
        const char* what;
        cv::Point3i win, step;
        PatchOptions::norm_type norm;
        double minvar;
    };
    // win and step are given as x, y, z. {3, 5, 4} has 5 rows and 3 columns, which exercises the x
    // * rows + y layout with rows != columns.
    const Case cases[] = {
        {"raw patches, all kept", {5, 5, 5}, {4, 4, 4}, PatchOptions::NORM_NONE, 0.0},
        {"zero mean, some rejected", {5, 5, 5}, {4, 4, 4}, PatchOptions::NORM_ZM, 1.0},
        {"unit variance, some rejected", {4, 4, 3}, {2, 2, 2}, PatchOptions::NORM_ZMUV, -0.5},
        {"more rows than columns in a window", {3, 5, 4}, {2, 3, 3}, PatchOptions::NORM_ZM, 0.0},
        {"many patches per window: several gather blocks", {3, 3, 3}, {1, 1, 2}, PatchOptions::NORM_NONE, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat vid = randomVolume(17, 23, 26, 3);
        // A still corner, rejected by the variance test where it is on.
        MatVid::subvid(vid, 0, 17, 0, 9, 0, 11).setTo(70);
        const PatchOptions opt(c.win, c.step, c.norm, c.minvar, 0);
        StdoutCapture quiet;
        const PatchBatchExtractor lists(vid, opt, cv::Range::all(), cv::Range::all(), cv::Range::all());
        const PatchBatchExtractor cube(vid, opt, cv::Range::all(), cv::Range::all(), cv::Range::all(),
                                       PatchBatchExtractor::CUBE_ONLY);
        ASSERT_FALSE(lists.patches.empty());
        // Any nonzero minvar, the negative one included, must reject something here.
        if (c.minvar != 0) {
            ASSERT_LT(lists.patches.size(), lists.patchesall.size()) << "nothing rejected";
        }
        // CUBE_ONLY leaves both patch lists empty, yet locations and the acceptance mask match the
        // list build exactly.
        EXPECT_TRUE(cube.patches.empty() && cube.patchesall.empty()) << "lists only when asked for";
        EXPECT_EQ(cube.loc, lists.loc);
        EXPECT_EQ(cube.locall, lists.locall);
        EXPECT_EQ(cube.locall_mask, lists.locall_mask);

        const int n = static_cast<int>(lists.patches.size());
        // Both builds must produce a continuous double cube of win.z x (win.x * win.y) x
        // accepted-count.
        for (const PatchBatchExtractor* pbe : {&lists, &cube}) {
            const cv::Mat& Y = pbe->Ycube;
            ASSERT_EQ(Y.dims, 3);
            EXPECT_TRUE(Y.isContinuous());
            EXPECT_EQ(Y.type(), CV_64F);
            EXPECT_EQ(Y.size[0], c.win.z);
            EXPECT_EQ(Y.size[1], c.win.x * c.win.y);
            ASSERT_EQ(Y.size[2], n);
            EXPECT_EQ(cubeMismatches(Y, lists.patches), 0);
        }
        // patch(i) rebuilds patch i from the cube; the first, middle and last are checked.
        for (int i : {0, n / 2, n - 1})
            EXPECT_EQ(cv::norm(cube.patch(i), lists.patches[i], cv::NORM_INF), 0.0) << i;
    }
}

// The windows are extracted in parallel blocks and each window's accepted patches squeezed
// into place: with a still region that some windows reject and others do not, the cube is
// the same for any thread count, and every raw patch is the volume's own pixels at its corner.
TEST(PatchCube, SameForAnyThreadCountWithRejectionsInSomeWindows) {
    cv::Mat vid = randomVolume(41, 19, 22, 5);
    // Still in frames 9 to 30 over the left half: windows within them reject it.
    MatVid::subvid(vid, 9, 31, 0, 19, 0, 11).setTo(40);
    for (const PatchOptions::norm_type norm : {PatchOptions::NORM_NONE, PatchOptions::NORM_ZM}) {
        SCOPED_TRACE(norm);
        // Window 5 with step 3 over 41 frames gives starts 0, 3, ..., 36, which makes 13 temporal
        // windows.
        const PatchOptions opt(cv::Point3i(4, 4, 5), cv::Point3i(3, 3, 3), norm, 1.0, 0);
        cv::Mat reference;
        std::vector<cv::Point3i> referenceLoc;
        for (int threads : {1, 2, 4}) {
            dttest::ThreadCount tc(threads);
            const PatchBatchExtractor pbe(vid, opt, cv::Range::all(), cv::Range::all(), cv::Range::all(),
                                          PatchBatchExtractor::CUBE_ONLY);
            ASSERT_GE(pbe.allz.size(), 10u);
            const size_t perWindow = pbe.allx.size() * pbe.ally.size();
            ASSERT_LT(pbe.loc.size(), pbe.locall.size()) << "nothing rejected";
            // Only windows starting at 9, 12, 15, 18, 21 and 24 lie wholly inside frames 9..30,
            // and in them only the left columns are flat. Fewer than 6 windows' worth of patches
            // can therefore be rejected.
            ASSERT_GT(pbe.loc.size(), pbe.locall.size() - 6 * perWindow) << "whole windows rejected";
            if (threads == 1) {
                // pbe is rebuilt on each pass, so the one-thread cube is cloned to outlive it.
                reference = pbe.Ycube.clone();
                referenceLoc = pbe.loc;
                // Only unnormalized patches equal the raw pixels; ZM subtracts the mean.
                if (norm == PatchOptions::NORM_NONE) {
                    for (size_t i = 0; i < pbe.loc.size(); ++i)
                        ASSERT_EQ(cv::norm(pbe.patch(static_cast<int>(i)), rawPatch(vid, pbe.loc[i], opt.win),
                                           cv::NORM_INF),
                                  0.0)
                            << "patch " << i;
                }
                continue;
            }
            EXPECT_EQ(pbe.loc, referenceLoc) << threads << " threads";
            ASSERT_EQ(pbe.Ycube.size[2], reference.size[2]);
            // The cubes must be byte-identical, not merely close.
            EXPECT_EQ(std::memcmp(pbe.Ycube.data, reference.data, reference.total() * sizeof(double)), 0)
                << threads << " threads";
        }
    }
}

TEST(PatchCube, EmptyWhenNoPatchIsAccepted) {
    StdoutCapture quiet;
    cv::Mat flat = MatVid::create(9, 12, 12, CV_8U);
    flat.setTo(5);
    // Every patch of a constant volume has variance 0 < minvar 1, so all are rejected. Corners are
    // still listed, but the cube is empty.
    const PatchBatchExtractor none(flat, PatchOptions(4, 5, 2, 4, PatchOptions::NORM_NONE, 1.0, 0),
                                   cv::Range::all(), cv::Range::all(), cv::Range::all(),
                                   PatchBatchExtractor::CUBE_ONLY);
    EXPECT_FALSE(none.locall.empty());
    EXPECT_TRUE(none.loc.empty());
    EXPECT_TRUE(none.Ycube.empty());
}

TEST(PatchWindowWalk, StreamsEveryWholeWindowOfAnyVolume) {
    // Window 5 x 5 x 5, step 4 x 4 x 4 over 23 columns and 18 rows (neither a multiple of the
    // step): grid columns 0..16, rows 0..12, the columns and rows past the last window unused.
    struct Case {
        const char* what;
        int frames;
        std::vector<int> allz;
    };
    const Case cases[] = {
        {"frames past the last whole step are not streamed", 14, {0, 4, 8}},
        {"exactly whole steps", 13, {0, 4, 8}},
        {"a single temporal window", 8, {0}},
        {"exactly one window", 5, {0}},
        {"shorter than the window", 4, {}},
    };
    const PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_ZM, 0.0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat vid = randomVolume(c.frames, 18, 23, 7);
        // The origin shifts the grid coordinates by x 100, y 200, z 300. The extractor's own locz
        // and locyx stay relative to the volume.
        PatchWindowWalk walk(vid, opt, cv::Point3i(100, 200, 300));
        const PatchGrid& grid = walk.grid();
        std::vector<int> allz;
        for (int z : c.allz) allz.push_back(z + 300);
        EXPECT_EQ(grid.allz, allz);
        // Starts over 23 columns: 16 + 5 = 21 fits and 20 would end at 25. Over 18 rows: 12 + 5 =
        // 17 fits.
        EXPECT_EQ(grid.allx, (std::vector<int>{100, 104, 108, 112, 116}));
        EXPECT_EQ(grid.ally, (std::vector<int>{200, 204, 208, 212}));
        EXPECT_EQ(grid.vidsize, cv::Point3i(23, 18, c.frames));
        EXPECT_EQ(grid.coff, cv::Point3i(2, 2, 2));

        size_t windows = 0;
        while (walk.next()) {
            const PatchExtractor& pe = walk.extractor();
            EXPECT_EQ(pe.locz, static_cast<int>(4 * windows)) << "window start in the stream";
            // minvar 0 keeps all 5 x 4 = 20 locations of every window.
            EXPECT_EQ(walk.accepted(), 20);
            ++windows;
            // Each next() appends one window's locations to the grid's acceptance list.
            ASSERT_EQ(grid.accepted.size(), windows * grid.locations());
            // Patch i of the grid is the extractor's location i of this window.
            for (size_t k = 0; k < pe.locyx.size(); ++k) {
                // Grid index = window number x locations per window + k.
                const cv::Point3i corner = grid.corner((windows - 1) * grid.locations() + k);
                EXPECT_EQ(corner, cv::Point3i(pe.locyx[k].x + 100, pe.locyx[k].y + 200, pe.locz + 300));
            }
        }
        EXPECT_EQ(windows, c.allz.size());
        // Calling next() past the end keeps returning false.
        EXPECT_FALSE(walk.next()) << "stays at the end";
    }
}

TEST(PatchWindowWalk, WritesTheAcceptedPatchesAtAnySlot) {
    cv::Mat vid = randomVolume(9, 14, 15, 11);
    // Columns 0..5 are zero in every frame, so 3 x 3 patches that fit inside them have variance 0
    // and are rejected.
    MatVid::subvid(vid, 0, 9, 0, 14, 0, 6).setTo(0);  // still left part: rejected
    const PatchOptions opt(3, 5, 2, 4, PatchOptions::NORM_NONE, 1.0, 0);
    PatchWindowWalk walk(vid, opt);
    cv::Mat storage;
    int window = 0;
    while (walk.next()) {
        const PatchExtractor& pe = walk.extractor();
        const int kept = walk.accepted();
        ASSERT_GT(kept, 0);
        ASSERT_LT(kept, static_cast<int>(pe.locyx.size()));
        // Slots 3 .. 3 + kept - 1 of a wider cube; the slots around them stay untouched.
        cv::Mat cube = patchCubeIn(storage, 5, 9, kept + 5);
        cube.setTo(-1.0);
        walk.writeAccepted(cube, 3);
        std::vector<cv::Mat> expected;
        for (size_t k = 0; k < pe.locyx.size(); ++k)
            if (pe.locyx_mask[k]) {
                cv::Mat p;
                // Window w starts at frame 4 * w, and expected keeps the accepted patches in locyx
                // order.
                MatVid::subvid(vid, 4 * window, 4 * window + 5, pe.locyx[k].y, pe.locyx[k].y + 3,
                               pe.locyx[k].x, pe.locyx[k].x + 3)
                    .convertTo(p, CV_64F);
                expected.push_back(p);
            }
        const cv::Range all = cv::Range::all();
        const cv::Range inner[3] = {all, all, cv::Range(3, 3 + kept)};
        EXPECT_EQ(cubeMismatches(cube(inner).clone(), expected), 0);
        for (int slot : {0, 1, 2, kept + 3, kept + 4})
            for (int t = 0; t < 5; ++t)
                for (int p = 0; p < 9; ++p) ASSERT_EQ(at3(cube, t, p, slot), -1.0) << slot;
        ++window;
    }
    // Starts 0 and 4 fit in 9 frames (4 + 5 = 9), which makes two windows.
    EXPECT_EQ(window, 2);
}

TEST(PatchWindowWalk, CubeStorageIsReusedUntilItIsTooSmall) {
    cv::Mat storage;
    const cv::Mat a = patchCubeIn(storage, 5, 25, 100);
    const uchar* first = storage.data;
    const cv::Mat b = patchCubeIn(storage, 5, 25, 60);
    // 60 slots fit in the 100 already allocated, so the view reuses that memory.
    EXPECT_EQ(b.data, first) << "a smaller cube lives in the same memory";
    EXPECT_TRUE(b.isContinuous());
    EXPECT_EQ(b.size[2], 60);
    const cv::Mat c = patchCubeIn(storage, 5, 25, 300);
    EXPECT_EQ(c.size[2], 300);
    EXPECT_TRUE(c.isContinuous());
    // A request larger than the storage still yields a continuous view starting at storage.data.
    EXPECT_EQ(c.data, storage.data);
}

// A thread's walk, kept for its next volume, streams that volume from its own first frame
// with the origin given, and lets each volume go once it is streamed.
TEST(PatchWindowWalk, AThreadsWalkStartsAfreshAndHoldsNoVolume) {
    const PatchOptions opt(3, 5, 2, 4, PatchOptions::NORM_ZM, 0.0, 0);
    const cv::Mat first = randomVolume(13, 10, 11, 21), second = randomVolume(9, 10, 11, 22);
    for (const cv::Mat* vol : {&first, &second}) {
        PatchWindowWalk fresh(*vol, opt, cv::Point3i(1, 2, 40));
        // ofThread hands back a walk kept for the calling thread, reset here to the new volume and
        // origin. It must stream exactly what a new walk streams.
        PatchWindowWalk& kept = PatchWindowWalk::ofThread(*vol, opt, cv::Point3i(1, 2, 40));
        EXPECT_EQ(kept.grid().allz, fresh.grid().allz);
        EXPECT_EQ(kept.grid().allx, fresh.grid().allx);
        EXPECT_EQ(kept.grid().ally, fresh.grid().ally);
        int windows = 0;
        while (fresh.next()) {
            ASSERT_TRUE(kept.next());
            EXPECT_EQ(kept.extractor().locz, fresh.extractor().locz);
            for (size_t k = 0; k < fresh.extractor().patches.size(); ++k)
                ASSERT_EQ(cv::norm(kept.extractor().patches[k], fresh.extractor().patches[k], cv::NORM_INF), 0.0)
                    << "window " << windows << " patch " << k;
            ++windows;
        }
        EXPECT_FALSE(kept.next());
        EXPECT_GE(windows, 2);
        // Both walks are still alive here, yet after streaming neither refers to the volume's
        // data.
        EXPECT_EQ(vol->u->refcount, 1) << "a walk still holds the volume";
    }
}
