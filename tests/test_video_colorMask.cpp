/*
 * Tests of the colouring helpers in vidutils. colorMask turns an 8-bit one-channel image or volume
 * into a BGR picture tinted by a label mask, with white outlines when a border width is given. It
 * fills the shared table g_mask_lut on its first good call and prints a notice then. mask2Border
 * computes the outline ring that the brute-force test checks, and imgmontage tiles images into a
 * grid. Stdout is captured throughout, either to check the printed text or to keep it out of the
 * test log.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "support/CvErrorCheck.h"
#include "support/StdoutCapture.h"
#include "video/MatVid.h"
#include "video/vidutils.h"

using dttest::raisesCvError;
using dttest::StdoutCapture;

namespace {

// Colours into a fresh output with the table-building notice captured and dropped, then reads the
// BGR pixel at row y, column x.
cv::Vec3b colourQuietly(const cv::Mat& img, const cv::Mat& mask, int y, int x, int border = 0) {
    StdoutCapture out;
    cv::Mat o;
    colorMask(img, mask, o, border);
    return o.at<cv::Vec3b>(y, x);
}

}  // namespace

// Releasing every table first puts the process back in its state before any call, so the notice is
// expected here whatever test ran earlier. A call that throws on its 16-bit mask must print
// nothing, so it must not have built the tables. The first good call prints once, and a later
// call, even with a different border, prints nothing.
TEST(ColorMask, TablesAreBuiltByTheFirstGoodCallOnly) {
    for (auto& row : g_mask_lut)
        for (cv::Mat& lut : row) lut.release();
    cv::Mat img(2, 2, CV_8U, cv::Scalar(5)), mask(2, 2, CV_8U, cv::Scalar(1)), out;
    {
        StdoutCapture capture;
        EXPECT_THROW(colorMask(img, cv::Mat(2, 2, CV_16U), out, 0), cv::Exception);
        EXPECT_EQ(capture.text(), "");
    }
    {
        StdoutCapture capture;
        colorMask(img, mask, out, 0);
        EXPECT_EQ(capture.text(), "\n** building RGB tables **\n");
    }
    StdoutCapture capture;
    colorMask(img, mask, out, 1);
    EXPECT_EQ(capture.text(), "");
}

TEST(ColorMask, TintByLabelOrder) {
    // BGR results; multipliers truncated, not rounded.
    cv::Mat grey(1, 3, CV_8U, cv::Scalar(200));
    cv::Mat labels = (cv::Mat_<uchar>(1, 3) << 0, 1, 2);
    EXPECT_EQ(colourQuietly(grey, labels, 0, 0), cv::Vec3b(200, 200, 200));
    // The first label after label 0 keeps red and scales blue and green: 200 x 0.7 gives 140.
    EXPECT_EQ(colourQuietly(grey, labels, 0, 1), cv::Vec3b(140, 140, 200));
    EXPECT_EQ(colourQuietly(grey, labels, 0, 2), cv::Vec3b(140, 200, 140));

    // Labels 5 and 9 alone take the indices 1 and 2.
    cv::Mat g2 = (cv::Mat_<uchar>(1, 4) << 90, 170, 180, 255);
    cv::Mat l5 = (cv::Mat_<uchar>(1, 4) << 5, 5, 5, 9);
    // 90 x 0.7 is computed just under 63 and truncates to 62. Likewise 170 gives 118 and 180 gives
    // 125.
    EXPECT_EQ(colourQuietly(g2, l5, 0, 0), cv::Vec3b(62, 62, 90));
    EXPECT_EQ(colourQuietly(g2, l5, 0, 1), cv::Vec3b(118, 118, 170));
    EXPECT_EQ(colourQuietly(g2, l5, 0, 2), cv::Vec3b(125, 125, 180));
    // Label 9 is the second label, so blue and red are scaled: 255 x 0.7 = 178.5 becomes 178.
    EXPECT_EQ(colourQuietly(g2, l5, 0, 3), cv::Vec3b(178, 255, 178));

    // Labels 1 to 13: label 10 has index 10 (red x 0.5), 12 wraps to index 0, 13 to 1.
    cv::Mat g3(1, 13, CV_8U, cv::Scalar(255));
    cv::Mat l13(1, 13, CV_8U);
    for (int i = 0; i < 13; ++i) l13.at<uchar>(0, i) = static_cast<uchar>(i + 1);
    // Column 9 holds label 10, whose 255 x 0.5 = 127.5 truncates to 127. Column 11 holds label 12
    // and stays untinted like label 0, and column 12, label 13, is tinted like label 1.
    EXPECT_EQ(colourQuietly(g3, l13, 0, 9), cv::Vec3b(255, 255, 127));
    EXPECT_EQ(colourQuietly(g3, l13, 0, 11), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(colourQuietly(g3, l13, 0, 12), cv::Vec3b(178, 178, 255));
}

TEST(ColorMask, OutlinesAndVolumes) {
    cv::Mat grey(4, 4, CV_8U, cv::Scalar(100));
    cv::Mat mask(4, 4, CV_8U, cv::Scalar(0));
    // Columns 0 and 1 carry label 1 and columns 2 and 3 label 0, so any outline can only lie on
    // the vertical edge between them.
    mask.colRange(0, 2).setTo(1);
    cv::Mat o, plain;
    {
        StdoutCapture out;
        colorMask(grey, mask, o, 1);
        colorMask(grey, mask, plain, 0);
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const bool white = o.at<cv::Vec3b>(y, x) == cv::Vec3b(255, 255, 255);
            // With border 1 only column 2, the first column past the label-1 region, turns white;
            // with border 0 no pixel does.
            EXPECT_EQ(white, x == 2) << y << "," << x;
            EXPECT_NE(plain.at<cv::Vec3b>(y, x), cv::Vec3b(255, 255, 255));
        }

    // A volume with a 2-D mask: every frame as the image alone; oimg changes type.
    cv::Mat vid = MatVid::create(3, 4, 4, CV_8U);
    cv::randu(vid, 0, 256);
    // The output starts as a 2 x 2 double matrix so the test shows that colorMask replaces both
    // its shape and its type.
    cv::Mat ov(2, 2, CV_64F);
    {
        StdoutCapture out;
        colorMask(vid, mask, ov, 1);
    }
    ASSERT_EQ(ov.dims, 3);
    EXPECT_EQ(ov.type(), CV_8UC3);
    for (int f = 0; f < 3; ++f) {
        cv::Mat one;
        StdoutCapture out;
        // Each frame is cloned into a 2-D image and coloured alone; the volume result must match
        // it exactly, frame by frame.
        colorMask(MatVid::frame(vid, f).clone(), mask, one, 1);
        EXPECT_EQ(cv::norm(MatVid::frame(ov, f), one, cv::NORM_INF), 0.0) << f;
    }

    // A 3-D mask: frame by frame, outlines per frame.
    cv::Mat mask3 = MatVid::create(3, 4, 4, CV_8U);
    mask3.setTo(0);
    // Frame f labels columns 0 to f, so the outline in row 2 should be column f + 1 alone, showing
    // that each frame uses its own mask.
    for (int f = 0; f < 3; ++f) MatVid::frame(mask3, f).colRange(0, f + 1).setTo(1);
    {
        StdoutCapture out;
        colorMask(vid, mask3, ov, 1);
    }
    for (int f = 0; f < 3; ++f)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(MatVid::frame(ov, f).at<cv::Vec3b>(2, x) == cv::Vec3b(255, 255, 255),
                      x == f + 1)
                << f << "," << x;
}

// Each case pairs a call with the expected OpenCV code: -215 for a failed assertion, whose message
// is the asserted expression, and -1 for an explicit error. The 3-channel image fails on its
// channel count before any depth check. vmask has 3 frames against vid's 2, and a 2-D image with a
// 3-D mask is "Bad inputs".
TEST(ColorMask, InputChecks) {
    cv::Mat img(4, 5, CV_8U, cv::Scalar(1)), mask(4, 5, CV_8U, cv::Scalar(1)), o;
    cv::Mat vid = MatVid::create(2, 4, 5, CV_8U), vmask = MatVid::create(3, 4, 5, CV_8U);
    cv::Mat vmask2 = MatVid::create(2, 4, 6, CV_8U);
    unsigned char flags[256] = {0};
    const struct {
        std::function<void()> fn;
        int code;
        const char* message;
    } cases[] = {
        {[&] { colorMask(cv::Mat(4, 5, CV_8UC3), mask, o, 0); }, -1, "too many channels"},
        {[&] { colorMask(img, cv::Mat(4, 5, CV_32S), o, 0); }, -1, "mask not 8-bit"},
        {[&] { colorMask(cv::Mat(4, 5, CV_16U), mask, o, 0); }, -215, "img.depth() == CV_8U"},
        {[&] { colorMask(img, mask.rowRange(0, 3), o, 0); }, -215, "img.rows == mask.rows"},
        {[&] { colorMask(img, mask.colRange(0, 3), o, 0); }, -215, "img.cols == mask.cols"},
        {[&] { colorMask(vid, mask.rowRange(0, 3), o, 0); }, -215, "img.size[1] == mask.rows"},
        {[&] { colorMask(vid, mask.colRange(0, 3), o, 0); }, -215, "img.size[2] == mask.cols"},
        {[&] { colorMask(vid, vmask, o, 0); }, -215, "img.size[0] == mask.size[0]"},
        {[&] { colorMask(vid, vmask2, o, 0); }, -215, "img.size[2] == mask.size[2]"},
        {[&] { colorMask(img, vmask, o, 0); }, -1, "Bad inputs"},
        {[&] { mask2Border(mask, 0, flags); }, -215, "border>0"},
        {[&] { mask2Border(mask, 1, nullptr); }, -1, "should provide mask_values"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_TRUE(raisesCvError(cases[i].fn, cases[i].code, cases[i].message)) << "case " << i;
}

TEST(ColorMask, OutlinesAgainstBruteForceDilation) {
    // Random labels 0..3 with label 2 not flagged; the ring of each flagged label is its
    // dilation (element anchored at its centre, the 2 x 2 block at its lower right) minus
    // the region, and nothing grows in from outside the image.
    cv::Mat mask(9, 12, CV_8U);
    // Seed 5 keeps the labels the same on every run; UNIFORM excludes the upper bound, so the
    // labels are 0 to 3.
    cv::RNG(5).fill(mask, cv::RNG::UNIFORM, 0, 4);
    unsigned char flags[256] = {0};
    flags[0] = flags[1] = flags[3] = 1;
    for (int border : {1, 2, 3}) {
        const cv::Mat element =
            border == 1 ? cv::Mat::ones(2, 2, CV_8U)
                        : cv::getStructuringElement(cv::MORPH_ELLIPSE,
                                                    cv::Size(2 * border + 1, 2 * border + 1));
        // For the 2 x 2 element the anchor is (1, 1), so it covers the pixel, its left and upper
        // neighbours and the upper-left one. For a border-2 ellipse of 5 x 5 the anchor (2, 2) is
        // its centre.
        const cv::Point anchor(element.cols / 2, element.rows / 2);
        const cv::Mat ring = mask2Border(mask, border, flags);
        for (int y = 0; y < mask.rows; ++y)
            for (int x = 0; x < mask.cols; ++x) {
                bool expected = false;
                for (int c : {0, 1, 3}) {
                    // A pixel already carrying label c lies inside c's region, so it never counts
                    // as part of c's ring.
                    if (mask.at<uchar>(y, x) == c) continue;
                    for (int ey = 0; ey < element.rows; ++ey)
                        for (int ex = 0; ex < element.cols; ++ex) {
                            const int sy = y + ey - anchor.y, sx = x + ex - anchor.x;
                            // Offsets that leave the image are skipped, so no ring appears along
                            // the edges from outside.
                            if (element.at<uchar>(ey, ex) && sy >= 0 && sy < mask.rows &&
                                sx >= 0 && sx < mask.cols && mask.at<uchar>(sy, sx) == c)
                                expected = true;
                        }
                }
                ASSERT_EQ(ring.at<uchar>(y, x), expected ? 255 : 0)
                    << "border " << border << " at " << y << "," << x;
            }
    }
}

TEST(ImgMontage, GridOfCells) {
    cv::Mat a(10, 10, CV_8U, cv::Scalar(1)), b(10, 10, CV_8U, cv::Scalar(2));
    cv::Mat m;
    {
        StdoutCapture out;
        // The printed line reports a grid of 3 x 1 cells from the three images. The empty Mat
        // still takes a cell, filled with the background value 9.
        m = imgmontage({a, b, cv::Mat()}, 3, 2, cv::Scalar(9), 1);
        EXPECT_EQ(out.text(), "montage: (3,1) images; image dims=(10,10); --> (12,36);\n");
    }
    // Each 10 x 10 cell gets a margin of 1 on every side: 10 + 2 = 12 rows, and 3 x 12 = 36
    // columns. That puts the cells at x = 1, 13 and 25.
    ASSERT_EQ(m.size(), cv::Size(36, 12));
    EXPECT_EQ(cv::countNonZero(m(cv::Rect(1, 1, 10, 10)) != 1), 0);
    EXPECT_EQ(cv::countNonZero(m(cv::Rect(13, 1, 10, 10)) != 2), 0);
    EXPECT_EQ(cv::countNonZero(m(cv::Rect(25, 1, 10, 10)) != 9), 0) << "empty cell";
    EXPECT_EQ(m.at<uchar>(0, 0), 9);
    // Column 11 is the right margin of the first cell, which keeps the background value.
    EXPECT_EQ(m.at<uchar>(5, 11), 9) << "spacing";
    // Images of different types are rejected by assertion before anything is tiled.
    EXPECT_CV_ERROR(imgmontage({a, cv::Mat(3, 3, CV_16U)}, 2, 0, cv::Scalar(0), 0), -215,
                    "mtype == imgs[i].type()");
}
