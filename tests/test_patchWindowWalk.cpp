// The shared window walk and the patch cube: the cube holds exactly the patches of the
// per-patch extraction, in the same order, and the walk streams the windows of any volume.
#include "video/PatchWindowWalk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/StdoutCapture.h"
#include "video/MatVid.h"
#include "video/PatchBatchExtractor.h"

using dttest::StdoutCapture;

namespace {

// The seeded RNG reproduces each volume; UNIFORM over [0, 256) fills the full 8-bit range.
cv::Mat randomVolume(int frames, int rows, int cols, uint64 seed) {
    cv::Mat vid = MatVid::create(frames, rows, cols, CV_8U);
    cv::RNG(seed).fill(vid, cv::RNG::UNIFORM, 0, 256);
    return vid;
}

// Indexes a 3-D CV_64F Mat at (frame, row, column); both cubes and patches use that type.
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
        // Each frame of a patch is stored column by column: with 3 rows, pixel (1, 2) sits at 2 *
        // 3 + 1 = 7.
        const int rows = p.size[1];
        for (int t = 0; t < p.size[0]; ++t)
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < p.size[2]; ++x)
                    if (at3(cube, t, x * rows + y, static_cast<int>(i)) != at3(p, t, y, x)) ++bad;
    }
    return bad;
}

}  // namespace

TEST(PatchCube, HoldsThePerPatchExtractionInItsOrder) {
    struct Case {
        const char* what;
        cv::Point3i win, step;
        PatchOptions::norm_type norm;
        double minvar;
    };
    // win and step are x, y, z. {3, 5, 4} has more rows than columns, which checks the
    // column-major index.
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
        if (c.minvar != 0) {
            ASSERT_LT(lists.patches.size(), lists.patchesall.size()) << "nothing rejected";
        }
        // CUBE_ONLY skips both patch lists but must give the same locations and acceptance mask.
        EXPECT_TRUE(cube.patches.empty() && cube.patchesall.empty()) << "lists only when asked for";
        EXPECT_EQ(cube.loc, lists.loc);
        EXPECT_EQ(cube.locall, lists.locall);
        EXPECT_EQ(cube.locall_mask, lists.locall_mask);

        const int n = static_cast<int>(lists.patches.size());
        // Both builds must give a continuous double cube of win.z x (win.x * win.y) x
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
        // patch(i) rebuilds patch i from the cube, checked at the first, middle and last index.
        for (int i : {0, n / 2, n - 1})
            EXPECT_EQ(cv::norm(cube.patch(i), lists.patches[i], cv::NORM_INF), 0.0) << i;
    }
}

TEST(PatchCube, EmptyWhenNoPatchIsAccepted) {
    StdoutCapture quiet;
    cv::Mat flat = MatVid::create(9, 12, 12, CV_8U);
    flat.setTo(5);
    // A constant volume has zero variance everywhere, so minvar 1 rejects every patch and leaves
    // the cube empty while corners stay listed.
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
        // The origin offsets grid coordinates, while the extractor's locz and locyx stay relative
        // to the volume.
        PatchWindowWalk walk(vid, opt, cv::Point3i(100, 200, 300));
        const PatchGrid& grid = walk.grid();
        std::vector<int> allz;
        for (int z : c.allz) allz.push_back(z + 300);
        EXPECT_EQ(grid.allz, allz);
        // Over 23 columns the last start is 16 (16 + 5 = 21); over 18 rows it is 12 (12 + 5 = 17).
        EXPECT_EQ(grid.allx, (std::vector<int>{100, 104, 108, 112, 116}));
        EXPECT_EQ(grid.ally, (std::vector<int>{200, 204, 208, 212}));
        EXPECT_EQ(grid.vidsize, cv::Point3i(23, 18, c.frames));
        EXPECT_EQ(grid.coff, cv::Point3i(2, 2, 2));

        size_t windows = 0;
        while (walk.next()) {
            const PatchExtractor& pe = walk.extractor();
            EXPECT_EQ(pe.locz, static_cast<int>(4 * windows)) << "window start in the stream";
            // minvar 0 accepts all 5 x 4 = 20 locations of each window.
            EXPECT_EQ(walk.accepted(), 20);
            ++windows;
            // The grid's acceptance list grows by one window's locations per next().
            ASSERT_EQ(grid.accepted.size(), windows * grid.locations());
            // Patch i of the grid is the extractor's location i of this window.
            for (size_t k = 0; k < pe.locyx.size(); ++k) {
                // The grid index is window number x locations per window + k, and its corner
                // carries the origin.
                const cv::Point3i corner = grid.corner((windows - 1) * grid.locations() + k);
                EXPECT_EQ(corner, cv::Point3i(pe.locyx[k].x + 100, pe.locyx[k].y + 200, pe.locz + 300));
            }
        }
        EXPECT_EQ(windows, c.allz.size());
        // Once exhausted, next() keeps returning false.
        EXPECT_FALSE(walk.next()) << "stays at the end";
    }
}

TEST(PatchWindowWalk, WritesTheAcceptedPatchesAtAnySlot) {
    cv::Mat vid = randomVolume(9, 14, 15, 11);
    // The zeroed columns 0..5 give variance 0 to the patches inside them, below minvar 1.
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
                // Window w covers frames 4w .. 4w + 4, and expected follows the accepted entries
                // of locyx in order.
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
    // Nine frames hold starts 0 and 4 only.
    EXPECT_EQ(window, 2);
}

TEST(PatchWindowWalk, CubeStorageIsReusedUntilItIsTooSmall) {
    cv::Mat storage;
    const cv::Mat a = patchCubeIn(storage, 5, 25, 100);
    const uchar* first = storage.data;
    const cv::Mat b = patchCubeIn(storage, 5, 25, 60);
    // 60 slots fit in the storage allocated for 100, so no new memory is used.
    EXPECT_EQ(b.data, first) << "a smaller cube lives in the same memory";
    EXPECT_TRUE(b.isContinuous());
    EXPECT_EQ(b.size[2], 60);
    const cv::Mat c = patchCubeIn(storage, 5, 25, 300);
    EXPECT_EQ(c.size[2], 300);
    EXPECT_TRUE(c.isContinuous());
    // Even after growing to 300 slots, the returned view is continuous and starts at storage.data.
    EXPECT_EQ(c.data, storage.data);
}
