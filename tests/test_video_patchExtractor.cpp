/*
 * Checks PatchExtractor, which cuts a stream of frames into overlapping space-time windows on a
 * fixed grid of locations, buffers the frames and exposes each location's patch as a view. The
 * tests cover the grid and buffer views the constructor builds, when addFrames completes a window
 * and how many frames one call may take, cropping and type conversion of input, the variance test
 * that masks locations, the three normalisations, reset, turning per-location labels into an
 * image, and the text dumps. Expected values are recomputed here from a seeded random stream
 * instead of being read back from the extractor.
 */
#include "video/PatchExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "support/CvErrorCheck.h"
#include "support/StdoutCapture.h"
#include "support/VolumeElement.h"
#include "utils/utils.h"
#include "video/MatVid.h"

using dttest::at3;
using dttest::raisesCvError;
using dttest::StdoutCapture;

namespace {

// Frame i of a test stream: reproducible random values, 8-bit range.
cv::Mat streamFrame(int i, int rows, int cols) {
    // Seeding with 1000 + i makes frame i identical on every call, so the oracles below can
    // regenerate any frame instead of storing it.
    cv::Mat f(rows, cols, CV_64F);
    cv::RNG rng(1000 + i);
    rng.fill(f, cv::RNG::UNIFORM, 0.0, 256.0);
    return f;
}

// Frames [first, first + n) of the stream as a volume.
cv::Mat streamChunk(int first, int n, int rows, int cols) {
    cv::Mat vid = MatVid::create(n, rows, cols, CV_64F);
    for (int i = 0; i < n; ++i) {
        cv::Mat dst = MatVid::frame(vid, i);
        streamFrame(first + i, rows, cols).copyTo(dst);
    }
    return vid;
}

// Frames [first, first + n) of a list of frames as a volume.
cv::Mat toVolume(const std::vector<cv::Mat>& frames, int first, int n) {
    cv::Mat vid = MatVid::create(n, frames[0].rows, frames[0].cols, CV_64F);
    for (int i = 0; i < n; ++i) {
        cv::Mat dst = MatVid::frame(vid, i);
        frames[first + i].copyTo(dst);
    }
    return vid;
}

// Two-pass sample variance of a list of values.
double sampleVariance(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / v.size();
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    // Divides by n - 1; for a single value both the sum of squares and the divisor are 0, giving
    // NaN, the case VarianceTestLimits relies on.
    return ss / (v.size() - 1.0);
}

// Background-test statistic of the patch at (x, y) of the window whose first stream frame
// is z0, computed from the stream frames themselves.
double varianceStatistic(const std::vector<cv::Mat>& stream, int z0, int x, int y,
                         const PatchOptions& opt) {
    double sum = 0.0, minimum = std::numeric_limits<double>::infinity();
    for (int r = y; r < y + opt.win.y; ++r)
        for (int c = x; c < x + opt.win.x; ++c) {
            std::vector<double> values;
            // Only frames minvarf .. win.z - minvarf - 1 of the window are tested, leaving minvarf
            // frames out at each end.
            for (int f = opt.minvarf; f < opt.win.z - opt.minvarf; ++f)
                values.push_back(stream[z0 + f].at<double>(r, c));
            const double v = sampleVariance(values);
            sum += v;
            minimum = std::min(minimum, v);
        }
    // A positive minvar selects the mean of the per-pixel variances, otherwise the minimum;
    // callers skip this when minvar is 0, since the test is off then.
    return opt.minvar > 0 ? sum / (opt.win.x * opt.win.y) : minimum;
}

}  // namespace

TEST(PatchExtractor, GridAndViews) {
    // Arguments are window side, window length, spatial step, temporal step, normalisation, minvar
    // and minvarf, as the text form in TextForms shows. On 20 columns a 5-wide window with step 4
    // starts at 0, 4, 8 and 12; a start at 16 would end at 21.
    PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_NONE, 0.0, 0);
    PatchExtractor pe(opt, 20, 20);
    EXPECT_EQ(pe.allx, (std::vector<int>{0, 4, 8, 12}));
    EXPECT_EQ(pe.ally, (std::vector<int>{0, 4, 8, 12}));
    ASSERT_EQ(pe.locyx.size(), 16u);
    // Locations run row by row with columns inner, so index 1 is x 4, y 0 and index 4 is x 0, y 4;
    // coff is half the window, rounded down.
    EXPECT_EQ(pe.locyx[1], cv::Point(4, 0)) << "columns inner";
    EXPECT_EQ(pe.locyx[4], cv::Point(0, 4));
    EXPECT_EQ(pe.locyx_mask, std::vector<bool>(16, true));
    EXPECT_EQ(pe.coff, cv::Point3i(2, 2, 2));
    EXPECT_EQ(pe.frame_patches.size[0], 4);
    // frame_patches spans four frames from the start of the buffer, and the views share its
    // memory: frame_center starts at buffer frame coff.z, and patches[5], location (4, 4), starts
    // 4 rows and 4 doubles of 8 bytes into the first frame.
    EXPECT_EQ(pe.frame_patches.data, pe.vbuf.data) << "buffer frames 0..3";
    EXPECT_EQ(pe.frame_center.data, pe.vbuf.data + 2 * pe.vbuf.step[0]);
    EXPECT_EQ(pe.patches[5].data, pe.vbuf.data + 4 * pe.vbuf.step[1] + 4 * 8);

    // Rectangular frames and window.
    PatchOptions rect(cv::Point3i(3, 2, 4), cv::Point3i(2, 3, 1), PatchOptions::NORM_NONE, 0, 0);
    // Point3i holds x, y, z for window and step alike: on 8 columns a 3-wide window with step 2
    // starts at 0, 2, 4, and on 7 rows a 2-high window with step 3 starts at 0, 3, giving six
    // locations and coff (1, 1, 2).
    PatchExtractor pr(rect, 7, 8);
    EXPECT_EQ(pr.allx, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(pr.ally, (std::vector<int>{0, 3}));
    EXPECT_EQ(pr.locyx.size(), 6u);
    EXPECT_EQ(pr.coff, cv::Point3i(1, 1, 2));
}

TEST(PatchExtractor, ConstructionErrors) {
    const PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_NONE, 0.0, 0);
    EXPECT_CV_ERROR(PatchExtractor(opt, 4, 20), -215,
                    "(vrows>=patopt.win.y) && (vcols>=patopt.win.x)");
    EXPECT_CV_ERROR(PatchExtractor(opt, 20, 4), -215,
                    "(vrows>=patopt.win.y) && (vcols>=patopt.win.x)");
    // Normalisation value 3 lies outside the enumeration and is refused with code -1.
    PatchOptions bad = opt;
    bad.normopt = static_cast<PatchOptions::norm_type>(3);
    EXPECT_CV_ERROR(PatchExtractor(bad, 20, 20), -1, "bad option");
    // A step longer than the window fails on the frame range of the window's frames.
    const PatchOptions longStep(5, 5, 4, 7, PatchOptions::NORM_NONE, 0.0, 0);
    EXPECT_THROW(PatchExtractor(longStep, 20, 20), cv::Exception);
}

TEST(PatchExtractor, WindowBookkeeping) {
    PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_NONE, 0.0, 0);
    PatchExtractor pe(opt, 20, 20);
    // Before any frame locz is minus the temporal step, so the first window, needing win.z = 5
    // frames, lands at locz 0.
    EXPECT_EQ(pe.locz, -4);
    EXPECT_CV_ERROR(pe.getPatches(), -1, "not enough frames added yet!");
    // Five frames complete the window over frames 0..4, and nextz becomes 5 + 4 = 9.
    EXPECT_TRUE(pe.addFrames(streamChunk(0, 5, 20, 20)));
    EXPECT_EQ(pe.locz, 0);
    EXPECT_EQ(pe.nextz, 9);
    EXPECT_TRUE(pe.addFrames(streamChunk(5, 4, 20, 20)));
    EXPECT_EQ(pe.locz, 4);
    EXPECT_EQ(pe.nextz, 13);
    // Adding frame i makes curz i + 1, so 13 - (i + 1) = 12 - i frames remain before the window at
    // locz 8 completes; getPatches refuses between windows.
    for (int i = 9; i < 12; ++i) {
        EXPECT_FALSE(pe.addFrames(streamFrame(i, 20, 20)));
        EXPECT_EQ(pe.framesToNextPatch(), 12 - i);
        EXPECT_CV_ERROR(pe.getPatches(), -1, "getPatch at wrong time!");
    }
    EXPECT_TRUE(pe.addFrames(streamFrame(12, 20, 20)));
    EXPECT_EQ(pe.locz, 8);
    EXPECT_EQ(pe.curz, 13);

    // The patches are the stream frames locz .. locz + 4 at their locations.
    const std::vector<cv::Mat>& patches = pe.getPatches();
    // The patches hold stream frames 8..12 at each location, compared element by element.
    for (size_t k = 0; k < patches.size(); ++k)
        for (int f = 0; f < 5; ++f)
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 5; ++x)
                    ASSERT_EQ(at3(patches[k], f, y, x),
                              streamFrame(8 + f, 20, 20)
                                  .at<double>(pe.locyx[k].y + y, pe.locyx[k].x + x));
}

// A call may take up to step.z frames beyond the completion of the next window, never more,
// and never more than win.z frames at once (nothing is written then).
TEST(PatchExtractor, FramesUpToOneStepBeyondTheNextWindowAreTaken) {
    PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_NONE, 0.0, 0);
    PatchExtractor pe(opt, 20, 20);
    // Six frames exceed win.z = 5 and fail an assertion before anything is stored: curz stays 0
    // and the buffer stays all zero.
    EXPECT_CV_ERROR(pe.addFrames(streamChunk(0, 6, 20, 20)), -215, dttest::containing("(f>=0)"));
    EXPECT_EQ(pe.curz, 0);
    EXPECT_EQ(cv::norm(pe.getbuf(), cv::NORM_INF), 0.0) << "nothing written";

    EXPECT_FALSE(pe.addFrames(streamChunk(0, 4, 20, 20)));
    // curz reaches 9, exactly nextz 5 plus step 4; the call completes only the window at locz 0,
    // leaving nextz at 9.
    EXPECT_TRUE(pe.addFrames(streamChunk(4, 5, 20, 20)));  // 9 = nextz 5 + step 4
    EXPECT_EQ(pe.curz, 9);
    EXPECT_EQ(pe.locz, 0);
    EXPECT_EQ(pe.nextz, 9);
    // 9 + 5 = 14 exceeds 9 + 4, so the call is refused with code -1 and curz is unchanged.
    EXPECT_CV_ERROR(pe.addFrames(streamChunk(9, 5, 20, 20)), -1, "adding too many frames!");  // 14 > 9 + 4
    EXPECT_EQ(pe.curz, 9);
    EXPECT_TRUE(pe.addFrames(streamChunk(9, 4, 20, 20)));
    EXPECT_EQ(pe.curz, 13);
    EXPECT_EQ(pe.locz, 4);

    // With a step of 2 the bound is nextz + 2.
    PatchExtractor short2(PatchOptions(5, 5, 4, 2, PatchOptions::NORM_NONE, 0.0, 0), 20, 20);
    // Window 5 frames, step 2: after 3 frames nextz is 5, so 3 + 5 = 8 exceeds 5 + 2 while 3 + 4 =
    // 7 fits.
    EXPECT_FALSE(short2.addFrames(streamChunk(0, 3, 20, 20)));
    EXPECT_CV_ERROR(short2.addFrames(streamChunk(3, 5, 20, 20)), -1, "adding too many frames!");
    EXPECT_TRUE(short2.addFrames(streamChunk(3, 4, 20, 20)));
    EXPECT_EQ(short2.nextz, 7);
}

TEST(PatchExtractor, LargerFramesAreCroppedSmallerRefused) {
    PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_NONE, 0.0, 0);
    PatchExtractor pe(opt, 20, 20);
    PatchExtractor ref(opt, 20, 20);
    cv::Mat big = streamChunk(0, 5, 24, 30);
    {
        StdoutCapture out;
        // The 24 x 30 frames are cropped to their top-left 20 x 20 with a warning; the buffer must
        // equal that of an extractor fed the crop directly.
        EXPECT_TRUE(pe.addFrames(big));
        EXPECT_EQ(out.text(), "WARNING: addFrames: video is too large!  cropping.\n");
    }
    ref.addFrames(MatVid::subvid(big, cv::Range::all(), cv::Range(0, 20), cv::Range(0, 20)).clone());
    EXPECT_EQ(cv::norm(pe.vbuf, ref.vbuf, cv::NORM_INF), 0.0);
    {
        StdoutCapture out;
        EXPECT_FALSE(pe.addFrames(streamFrame(5, 24, 30)));  // one frame, cropped too
        EXPECT_EQ(out.text(), "WARNING: addFrames: video is too large!  cropping.\n");
    }
    // Frames short in either dimension are refused with code -1, not padded.
    EXPECT_CV_ERROR(pe.addFrames(streamFrame(6, 19, 30)), -1, "video not large enough!");
    EXPECT_CV_ERROR(pe.addFrames(streamFrame(6, 30, 19)), -1, "video not large enough!");
}

TEST(PatchExtractor, EightBitFramesAreConvertedUnscaled) {
    // A 3 x 3 window over 2 frames on a 3 x 3 frame gives a single location; the 8-bit value 200
    // must arrive as 200.0, not rescaled.
    PatchOptions opt(3, 2, 1, 1, PatchOptions::NORM_NONE, 0.0, 0);
    PatchExtractor pe(opt, 3, 3);
    cv::Mat f8(3, 3, CV_8U, cv::Scalar(200));
    pe.addFrames(f8);
    EXPECT_TRUE(pe.addFrames(f8));
    EXPECT_EQ(at3(pe.getPatches()[0], 1, 2, 2), 200.0);
}

TEST(PatchExtractor, VarianceTestAgainstDirectComputation) {
    // A stream whose left half is noise and right half constant, so that statistics
    // spread on both sides of the thresholds.
    const int rows = 12, cols = 16;
    std::vector<cv::Mat> stream;
    for (int i = 0; i < 14; ++i) {
        cv::Mat f = streamFrame(i, rows, cols);
        // The constant right half has variance 0, the left half is noise with large variance, and
        // the two edge columns scaled by 0.02 have small variance, so patches straddling the
        // halves give statistics in between.
        f.colRange(cols / 2, cols).setTo(7.0);
        f.colRange(cols / 2 - 2, cols / 2) *= 0.02;  // weak texture at the edge
        stream.push_back(f);
    }
    // minvar 0 turns the test off, a positive value thresholds the mean variance and a negative
    // one the minimum, both by absolute value; minvarf leaves that many frames out at each end.
    const struct {
        double minvar;
        int minvarf;
    } settings[] = {{0.0, 0}, {50.0, 0}, {2.0, 1}, {-1.0, 0}, {-0.5, 2}};
    for (const auto& s : settings) {
        // Windows are 4 wide, 3 high and 6 long, with steps 2, 3 and 2.
        PatchOptions opt(cv::Point3i(4, 3, 6), cv::Point3i(2, 3, 2), PatchOptions::NORM_NONE,
                         s.minvar, s.minvarf);
        PatchExtractor pe(opt, rows, cols);
        ASSERT_TRUE(pe.addFrames(toVolume(stream, 0, 6)));
        for (int z0 = 0;; z0 += 2) {
            ASSERT_EQ(pe.locz, z0);
            size_t accepted = 0;
            for (size_t k = 0; k < pe.locyx.size(); ++k) {
                bool expected = true;
                if (s.minvar != 0) {
                    const double st =
                        varianceStatistic(stream, z0, pe.locyx[k].x, pe.locyx[k].y, opt);
                    // Acceptance is strict: a statistic equal to the threshold rejects.
                    expected = st > std::fabs(s.minvar);
                }
                EXPECT_EQ(pe.locyx_mask[k], expected)
                    << "minvar " << s.minvar << " window " << z0 << " location " << k;
                accepted += pe.locyx_mask[k];
            }
            if (s.minvar != 0) {
                // Both bounds make sure each threshold actually splits the locations, so both
                // outcomes of the comparison occur.
                EXPECT_GT(accepted, 0u);
                EXPECT_LT(accepted, pe.locyx.size());
            }
            // Windows start at frames 0, 2, 4, 6 and 8; the next would need frames 14 and 15 of a
            // 14-frame stream.
            if (z0 + 6 + 2 > 14) break;
            ASSERT_TRUE(pe.addFrames(toVolume(stream, z0 + 6, 2)));
        }
    }
}

TEST(PatchExtractor, VarianceTestLimits) {
    const int rows = 8, cols = 8;
    cv::Mat constant = MatVid::create(5, rows, cols, CV_64F);
    constant.setTo(3.0);
    // A constant video: mean and minimum variance 0, rejected whenever the test is on.
    for (double minvar : {0.5, -0.5}) {
        // A 4 x 4 x 5 window with spatial step 2 on 8 x 8 frames starts at 0, 2 and 4 in each
        // direction.
        PatchExtractor pe(PatchOptions(4, 5, 2, 1, PatchOptions::NORM_NONE, minvar, 0), rows, cols);
        pe.addFrames(constant);
        EXPECT_EQ(pe.locyx_mask, std::vector<bool>(pe.locyx.size(), false)) << minvar;
    }
    // One constant pixel rejects every location holding it under the minimum test only.
    cv::Mat vid = streamChunk(0, 5, rows, cols);
    // Only the location at (0, 0) covers pixel (1, 1); its zero variance drags the minimum to 0
    // but leaves the mean over 16 pixels above 0.5.
    for (int f = 0; f < 5; ++f) MatVid::frame(vid, f).at<double>(1, 1) = 4.0;
    for (double minvar : {0.5, -0.5}) {
        PatchExtractor pe(PatchOptions(4, 5, 2, 1, PatchOptions::NORM_NONE, minvar, 0), rows, cols);
        pe.addFrames(vid);
        for (size_t k = 0; k < pe.locyx.size(); ++k) {
            const bool holdsPixel = pe.locyx[k].x <= 1 && pe.locyx[k].y <= 1;
            EXPECT_EQ(pe.locyx_mask[k], minvar > 0 || !holdsPixel) << minvar << " " << k;
        }
    }
    // One tested frame: every variance is NaN and every location is accepted.
    PatchExtractor one(PatchOptions(4, 3, 2, 1, PatchOptions::NORM_NONE, 0.5, 1), rows, cols);
    one.addFrames(MatVid::subvid(constant, 0, 3, 0, rows, 0, cols));
    EXPECT_EQ(one.locyx_mask, std::vector<bool>(one.locyx.size(), true));
    // Too many frames left out.
    PatchExtractor none(PatchOptions(4, 4, 2, 1, PatchOptions::NORM_NONE, 0.5, 2), rows, cols);
    EXPECT_THROW(none.addFrames(MatVid::subvid(constant, 0, 4, 0, rows, 0, cols)), cv::Exception);
}

TEST(PatchExtractor, NormalisationsAgainstDirectComputation) {
    const int rows = 9, cols = 10;
    const PatchOptions::norm_type norms[] = {PatchOptions::NORM_NONE, PatchOptions::NORM_ZM,
                                             PatchOptions::NORM_ZMUV};
    for (PatchOptions::norm_type norm : norms) {
        // Window 3 wide, 4 high and 5 long with steps 3, 2, 2; frames 0..4 then 5..6 complete the
        // window at locz 2, hence stream frames 2 + f below.
        PatchOptions opt(cv::Point3i(3, 4, 5), cv::Point3i(3, 2, 2), norm, 0.0, 0);
        PatchExtractor pe(opt, rows, cols);
        pe.addFrames(streamChunk(0, 5, rows, cols));
        ASSERT_TRUE(pe.addFrames(streamChunk(5, 2, rows, cols)));
        const std::vector<cv::Mat>& patches = pe.getPatches();
        const int N = 5 * 4 * 3;
        for (size_t k = 0; k < patches.size(); ++k) {
            const cv::Point p = pe.locyx[k];
            // Raw window values and each pixel's temporal mean over the whole window.
            std::vector<double> zm(N);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 3; ++x) {
                    double mean = 0.0;
                    for (int f = 0; f < 5; ++f)
                        mean += streamFrame(2 + f, rows, cols).at<double>(p.y + y, p.x + x);
                    mean /= 5;
                    for (int f = 0; f < 5; ++f) {
                        const double raw = streamFrame(2 + f, rows, cols).at<double>(p.y + y, p.x + x);
                        // zm is laid out frame, row, column like the patch; NORM_ZM subtracts each
                        // pixel's own temporal mean over the 5 frames, not the mean of the whole
                        // patch.
                        zm[(f * 4 + y) * 3 + x] = norm == PatchOptions::NORM_NONE ? raw : raw - mean;
                    }
                }
            double ss = 0.0;
            for (double v : zm) ss += v * v;
            // NORM_ZMUV then divides by the sample standard deviation of all 60 zero-mean values,
            // so their squares sum to N - 1 = 59.
            const double scale = norm == PatchOptions::NORM_ZMUV ? 1.0 / std::sqrt(ss / (N - 1)) : 1.0;
            double sumSq = 0.0;
            for (int f = 0; f < 5; ++f)
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 3; ++x) {
                        const double got = at3(patches[k], f, y, x);
                        ASSERT_NEAR(got, zm[(f * 4 + y) * 3 + x] * scale, 1e-9)
                            << "norm " << norm << " location " << k;
                        sumSq += got * got;
                    }
            if (norm == PatchOptions::NORM_ZMUV) {
                EXPECT_NEAR(sumSq, N - 1, 1e-9);
            }
        }
        if (norm == PatchOptions::NORM_ZM) {
            EXPECT_NE(pe.vbuf_zm.data, nullptr);
            // Under NORM_ZM the patches are views sharing vbuf_zm's allocation.
            EXPECT_EQ(patches[0].u, pe.vbuf_zm.u) << "zero-mean patches are views";
        }
    }
}

TEST(PatchExtractor, ConstantPatchStaysZeroUnderUnitVariance) {
    cv::Mat vid = streamChunk(0, 3, 6, 6);
    // The 3 x 3 x 3 block at the origin is constant, so location 0's zero-mean patch is all zero
    // with zero deviation; the extractor must keep it zero rather than divide by that 0 and
    // produce NaN.
    MatVid::subvid(vid, 0, 3, 0, 3, 0, 3).setTo(42.0);
    PatchExtractor pe(PatchOptions(3, 3, 3, 1, PatchOptions::NORM_ZMUV, 0.0, 0), 6, 6);
    ASSERT_TRUE(pe.addFrames(vid));
    EXPECT_EQ(cv::countNonZero(pe.getPatches()[0].reshape(1, 1)), 0);
    EXPECT_TRUE(cv::checkRange(pe.getPatches()[0])) << "no NaN";
    // Location 1 still varies; its 27 normalised values are checked through MatVid::norm2 against
    // 27 - 1 = 26, the same sum of squares as in the normalisation test.
    EXPECT_NEAR(MatVid::norm2(pe.getPatches()[1]), 26.0, 1e-9);
}

TEST(PatchExtractor, ResetGivesTheSamePatchesAsAFreshExtractor) {
    for (auto norm : {PatchOptions::NORM_NONE, PatchOptions::NORM_ZMUV}) {
        // Window 4 x 4 x 5 with spatial step 2, temporal step 3 and the variance test on with one
        // frame left out, so the masks are compared as well as the patches.
        PatchOptions opt(4, 5, 2, 3, norm, 1.0, 1);
        PatchExtractor used(opt, 10, 12);
        used.addFrames(streamChunk(0, 5, 10, 12));
        used.addFrames(streamChunk(5, 3, 10, 12));
        used.addFrames(streamChunk(8, 1, 10, 12));
        // Reset follows a third call that went one frame into the next window; afterwards curz is
        // 0, locz is minus the step 3, and a full 5 frames are needed again.
        used.reset();
        EXPECT_EQ(used.curz, 0);
        EXPECT_EQ(used.locz, -3);
        EXPECT_EQ(used.framesToNextPatch(), 5);
        PatchExtractor fresh(opt, 10, 12);
        ASSERT_TRUE(used.addFrames(streamChunk(20, 5, 10, 12)));
        ASSERT_TRUE(fresh.addFrames(streamChunk(20, 5, 10, 12)));
        EXPECT_EQ(used.locyx_mask, fresh.locyx_mask);
        for (size_t k = 0; k < used.patches.size(); ++k)
            ASSERT_EQ(cv::norm(used.patches[k], fresh.patches[k], cv::NORM_INF), 0.0);
    }
}

TEST(PatchExtractor, LabelImageFromNearestCentres) {
    // Grid of 3 x 4 locations, 5 x 5 window, step 3: blocks of 3 x 3 around the centres,
    // margins replicated; labels of one byte and of four.
    const int rows = 13, cols = 17;
    // A 5 x 5 x 3 window with step 3 on 13 x 17 frames starts at columns 0..12 and rows 0, 3, 6:
    // 15 locations whose centres sit 2 pixels in.
    PatchExtractor pe(PatchOptions(5, 3, 3, 1, PatchOptions::NORM_NONE, 0.0, 0), rows, cols);
    ASSERT_EQ(pe.allx, (std::vector<int>{0, 3, 6, 9, 12}));
    ASSERT_EQ(pe.ally, (std::vector<int>{0, 3, 6}));
    for (int type : {CV_32S, CV_8U}) {
        SCOPED_TRACE(type == CV_8U ? "8-bit labels" : "32-bit labels");
        cv::Mat labels(3, 5, CV_32S);
        // Labels form a 3 x 5 grid in the same row-major order as locyx, so location k gets 10 +
        // k.
        for (int k = 0; k < 15; ++k) labels.at<int>(k / 5, k % 5) = 10 + k;
        labels.convertTo(labels, type);
        cv::Mat img;
        pe.patchLabelsToImage(labels, img, PatchExtractor::FILL_NN);
        ASSERT_EQ(img.type(), type);
        ASSERT_EQ(img.size(), cv::Size(cols, rows));
        cv::Mat got;
        img.convertTo(got, CV_32S);
        // Oracle: a pixel, clamped into the covered rectangle, takes the label of the nearest
        // centre (no ties with odd steps).
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                // Centres run from 2 to 8 in rows and from 2 to 14 in columns; clamping one pixel
                // beyond them covers each outer centre's 3 x 3 block, and pixels further out
                // replicate the edge block.
                const int cy = std::min(std::max(y, 2 - 1), 8 + 1);
                const int cx = std::min(std::max(x, 2 - 1), 14 + 1);
                int best = -1;
                double bestD = 1e9;
                for (int k = 0; k < 15; ++k) {
                    const double dx = std::abs(cx - (pe.locyx[k].x + 2));
                    const double dy = std::abs(cy - (pe.locyx[k].y + 2));
                    // Taking the larger of the two offsets makes each nearest-centre region a
                    // square block.
                    const double d = std::max(dx, dy);
                    if (d < bestD) bestD = d, best = k;
                }
                ASSERT_EQ(got.at<int>(y, x), 10 + best) << y << "," << x;
            }
    }

    cv::Mat labels(3, 5, CV_32S, cv::Scalar(1)), img;
    EXPECT_CV_ERROR(pe.patchLabelsToImage(labels, img, PatchExtractor::FILL_VOTE), -1,
                    "other fills not implemented");
    // Four columns give 12 labels for 15 locations.
    EXPECT_CV_ERROR(pe.patchLabelsToImage(labels.colRange(0, 4), img, PatchExtractor::FILL_NN),
                    -215, "patLabels.total() == locyx.size()");
}

TEST(PatchExtractor, TextForms) {
    PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_ZM, 0.0, 0);
    // On 9 x 13 frames the window fits at columns 0, 4, 8 and rows 0, 4, hence size(loc)=6 and the
    // ranges in the MATLAB text, shifted to 1-based by +1.
    PatchExtractor pe(opt, 9, 13);
    std::ostringstream line;
    line << pe;
    EXPECT_EQ(line.str(),
              "PatchExtractor (PatchOptions (win.yxz=5,5,5; step.yxz=4,4,4; normopt=zero-mean); "
              "vidsize=[9x13]; locz=-4; curz=0; nextz=5; size(loc)=6; coff=[2,2,2])");
    std::ostringstream init;
    pe.dump_matlab_init(init);
    EXPECT_EQ(init.str(),
              "clear pat;\npat.winsize = [5, 5, 5];\npat.step = [4, 4, 4];\n"
              "pat.coff = [2, 2, 2];\npat.xrange = [0;\n 4;\n 8]'+1;\n"
              "pat.yrange = [0;\n 4]'+1;\npat.zrange = [];\npat.ipatch = {};\npat.loc = [];\n");

    // A 1 x 1 x 1 window on a 1 x 2 frame makes each pixel its own patch, so one frame completes a
    // window and the dump lists both values with their locations and the window's frame, each +1.
    PatchExtractor small(PatchOptions(1, 1, 1, 1, PatchOptions::NORM_NONE, 0.0, 0), 1, 2);
    cv::Mat f = (cv::Mat_<double>(1, 2) << 3, 4);
    small.addFrames(f);
    std::ostringstream patches;
    small.dump_matlab_patches(patches);
    EXPECT_EQ(patches.str(),
              "pat.ipatch{end+1} = cat(3, [3]);\n;\npat.loc(end+1,:) = [0,0,0]+1;\n"
              "pat.ipatch{end+1} = cat(3, [4]);\n;\npat.loc(end+1,:) = [0,1,0]+1;\n"
              "pat.zrange(end+1) = 0+1;\n");
}

TEST(PatchExtractor, VarianceStatisticIsExactlyThePerPixelVarianceOfTheVolume) {
    // The statistic equals, bit for bit, the mean (or minimum) of computeVariance3dDouble
    // over one-pixel sub-volumes: a threshold equal to it rejects, the next smaller double
    // accepts.
    const int rows = 10, cols = 11;
    cv::Mat vid = streamChunk(0, 7, rows, cols);
    for (int mode = 0; mode < 2; ++mode) {
        // Window 3 wide, 4 high and 7 long with one frame left out at each end, so frames 1..5 are
        // tested, the same sub-volume passed to computeVariance3dDouble.
        PatchOptions opt(cv::Point3i(3, 4, 7), cv::Point3i(2, 3, 1), PatchOptions::NORM_NONE,
                         1.0, 1);
        PatchExtractor probe(opt, rows, cols);
        for (size_t k = 0; k < probe.locyx.size(); k += 3) {
            const cv::Point p = probe.locyx[k];
            double s = 0.0;
            bool first = true;
            for (int r = p.y; r < p.y + 4; ++r)
                for (int c = p.x; c < p.x + 3; ++c) {
                    const double v = computeVariance3dDouble(
                        MatVid::subvid(vid, 1, 6, r, r + 1, c, c + 1));
                    if (mode == 0) {
                        s += v;
                    } else if (first || v < s) {
                        s = v;
                    }
                    first = false;
                }
            if (mode == 0) s /= 12;
            for (bool atThreshold : {true, false}) {
                // nextafter towards 0 gives the largest double below s, the smallest threshold
                // that must still accept.
                const double t = atThreshold ? s : std::nextafter(s, 0.0);
                // The sign selects the mean statistic in mode 0 and the minimum in mode 1.
                opt.minvar = mode == 0 ? t : -t;
                PatchExtractor pe(opt, rows, cols);
                ASSERT_TRUE(pe.addFrames(vid));
                EXPECT_EQ(pe.locyx_mask[k], !atThreshold) << "mode " << mode << " location " << k;
            }
        }
    }
}
