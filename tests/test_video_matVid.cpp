/*
 * Tests of MatVid, which treats a 3-D cv::Mat as frames x rows x columns. frame and subvid give
 * views that write through to the volume. vectorize and unvectorize turn a volume into a matrix
 * with one column per frame and back, and vectorize1 and unvectorize1 do the same for one frame.
 * reduce, repeat, norm2 and dump_matlab work on whole volumes. rampVolume stores each element's
 * position in its value, so a misplaced element shows up in a comparison. hasShape reports the
 * actual shape whenever a check fails.
 */
#include "video/MatVid.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/CvErrorCheck.h"
#include "support/VolumeElement.h"

using dttest::at3;
using dttest::raisesCvError;

namespace {

// Volume whose element (f, y, x) is 100*f + 10*y + x, of the given type.
cv::Mat rampVolume(int frames, int rows, int cols, int type) {
    cv::Mat vid = MatVid::create(frames, rows, cols, type);
    for (int f = 0; f < frames; ++f)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const int idx[3] = {f, y, x};
                const double v = 100 * f + 10 * y + x;
                // 8-bit values saturate at 255, so an 8-bit ramp is exact only while 100f + 10y +
                // x stays at or below 255, as for one 2 x 3 frame. Any other depth is written as
                // double.
                if (CV_MAT_DEPTH(type) == CV_8U)
                    vid.at<uchar>(idx) = cv::saturate_cast<uchar>(v);
                else
                    vid.at<double>(idx) = v;
            }
    return vid;
}

::testing::AssertionResult hasShape(const cv::Mat& vid, int frames, int rows, int cols, int type) {
    // dims is checked first so that size[1] and size[2] are never read on a 2-D matrix.
    if (vid.dims != 3) return ::testing::AssertionFailure() << "dims " << vid.dims;
    if (vid.size[0] != frames || vid.size[1] != rows || vid.size[2] != cols || vid.type() != type)
        return ::testing::AssertionFailure() << vid.size[0] << " x " << vid.size[1] << " x "
                                             << vid.size[2] << " of type " << vid.type();
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(MatVid, CreateGivesFramesRowsCols) {
    EXPECT_TRUE(hasShape(MatVid::create(4, 2, 3, CV_8UC3), 4, 2, 3, CV_8UC3));
}

TEST(MatVid, FrameIsAWritableHeaderOverTheVolume) {
    cv::Mat vid = rampVolume(3, 4, 5, CV_64F);
    cv::Mat f2 = MatVid::frame(vid, 2);
    ASSERT_EQ(f2.dims, 2);
    EXPECT_EQ(f2.rows, 4);
    EXPECT_EQ(f2.cols, 5);
    // Frame 2, row 3, column 1 holds 200 + 30 + 1 = 231.
    EXPECT_EQ(f2.at<double>(3, 1), 231.0);
    // A null u means the header shares no reference count on the data, so the volume must outlive
    // any frame taken from it.
    EXPECT_EQ(f2.u, nullptr) << "frame must not hold a reference to the data";
    f2.at<double>(1, 4) = -7.0;
    EXPECT_EQ(at3(vid, 2, 1, 4), -7.0);

    // A frame of a sub-volume view keeps the view's row step.
    cv::Mat sub = MatVid::subvid(vid, 1, 3, 1, 3, 2, 5);
    // sub starts at frame 1, row 1 and column 2, so its frame 1, element (1, 2), is the volume's
    // element (2, 2, 4).
    cv::Mat g = MatVid::frame(sub, 1);
    EXPECT_EQ(g.at<double>(1, 2), at3(vid, 2, 2, 4));
}

TEST(MatVid, SubvidIsAViewOfTheRanges) {
    cv::Mat vid = rampVolume(3, 4, 5, CV_64F);
    cv::Mat top = MatVid::subvid(vid, cv::Range::all(), cv::Range(0, 2), cv::Range::all());
    ASSERT_TRUE(hasShape(top, 3, 2, 5, CV_64F));
    // Element (2, 1, 3) of the top rows is 200 + 10 + 3 = 213, the same position in the volume.
    EXPECT_EQ(at3(top, 2, 1, 3), 213.0);
    const int idx[3] = {1, 1, 1};
    top.at<double>(idx) = -1.0;
    EXPECT_EQ(at3(vid, 1, 1, 1), -1.0);

    cv::Mat whole = MatVid::subvid(vid, 0, vid.size[0], 0, vid.size[1], 0, vid.size[2]);
    // Full ranges give a view starting at the same data pointer, with nothing copied.
    EXPECT_EQ(whole.data, vid.data);
    EXPECT_EQ(whole.size[0], 3);
    cv::Mat inner = MatVid::subvid(vid, 1, 2, 1, 3, 2, 4);
    EXPECT_TRUE(hasShape(inner, 1, 2, 2, CV_64F));
    // inner spans frame 1, rows 1 and 2 and columns 2 and 3; its (0, 1, 1) is the volume's (1, 2,
    // 3) = 123.
    EXPECT_EQ(at3(inner, 0, 1, 1), 123.0);
}

// Ranges are half-open: a start must lie below the size and an end must be above 0 and at most the
// size. That rejects (3, 3) for frames by its start, and an end of 4 by its end. Only the true
// form of vectorize and vectorize1 is implemented, and reduce accepts option 0 and option 1 only.
// A float volume fails norm2's type check, while the double volumes below pass it.
TEST(MatVid, PreconditionsRaiseTheAssertedExpression) {
    const cv::Mat vid = rampVolume(3, 4, 5, CV_64F);
    const cv::Mat img(2, 2, CV_64F, cv::Scalar(1));
    const cv::Mat vidF(3, std::vector<int>{2, 2, 2}.data(), CV_32F, cv::Scalar(1));
    cv::Mat out;
    const struct {
        std::function<void()> fn;
        int code;
        const char* message;
    } cases[] = {
        {[&] { MatVid::frame(vid, 3); }, -215, "(f>=0) && (f<vid.size[0])"},
        {[&] { MatVid::frame(vid, -1); }, -215, "(f>=0) && (f<vid.size[0])"},
        {[&] { MatVid::frame(img, 0); }, -215, "vid.dims == 3"},
        {[&] { MatVid::subvid(vid, 3, 3, 0, 4, 0, 5); }, -215,
         "frange.start >= 0 && frange.start < vid.size[0]"},
        {[&] { MatVid::subvid(vid, 0, 4, 0, 4, 0, 5); }, -215,
         "frange.end > 0 && frange.end <= vid.size[0]"},
        {[&] { MatVid::subvid(vid, 0, 3, -1, 4, 0, 5); }, -215,
         "rrange.start >= 0 && rrange.start < vid.size[1]"},
        {[&] { MatVid::subvid(vid, 0, 3, 0, 0, 0, 5); }, -215,
         "rrange.end > 0 && rrange.end <= vid.size[1]"},
        {[&] { MatVid::subvid(vid, 0, 3, 0, 4, 5, 5); }, -215,
         "crange.start >= 0 && crange.start < vid.size[2]"},
        {[&] { MatVid::subvid(vid, 0, 3, 0, 4, 0, 6); }, -215,
         "crange.end > 0 && crange.end <= vid.size[2]"},
        {[&] { MatVid::vectorize(img, true); }, -215, "vid.dims == 3"},
        {[&] { MatVid::vectorize(vid, false); }, -1, "not implemented"},
        {[&] { MatVid::vectorize1(vid, true); }, -215, "m.dims == 2"},
        {[&] { MatVid::vectorize1(img, false); }, -1, "not implemented"},
        {[&] { MatVid::unvectorize(cv::Mat(6, 4, CV_64F), 2, 2); }, -215, "rows*cols == m.rows"},
        {[&] { MatVid::unvectorize1(cv::Mat(4, 2, CV_64F), 2, 2); }, -215, "v.cols == 1"},
        {[&] { MatVid::unvectorize1(cv::Mat(4, 1, CV_64F), 2, 3); }, -215, "v.rows == rows*cols"},
        {[&] { MatVid::reduce(vid, out, 2); }, -1, "bad option, or unimplemented!"},
        {[&] { MatVid::reduce(vid, out, -1); }, -1, "bad option, or unimplemented!"},
        {[&] { MatVid::repeat(img, 0); }, -215, "nf>0"},
        {[&] { MatVid::norm2(img); }, -215, "vid.dims == 3"},
        {[&] { MatVid::norm2(vidF); }, -215, "vid.type() == OPT_MAT_TYPE"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_TRUE(raisesCvError(cases[i].fn, cases[i].code, cases[i].message)) << "case " << i;
}

// Pixels are stacked column by column: element (y, x) goes to row x * rows + y.
TEST(MatVid, VectorizeStacksPixelsColumnByColumn) {
    // One frame (a b; c d) becomes the column (a c b d).
    cv::Mat one = MatVid::create(1, 2, 2, CV_64F);
    cv::Mat f0 = MatVid::frame(one, 0);
    cv::Mat abcd = (cv::Mat_<double>(2, 2) << 1, 2, 3, 4);
    abcd.copyTo(f0);
    cv::Mat acbd = (cv::Mat_<double>(4, 1) << 1, 3, 2, 4);
    EXPECT_EQ(cv::norm(MatVid::vectorize(one, true), acbd, cv::NORM_INF), 0.0);

    // Every element of a larger volume and of a strided view lands at row x*rows + y of
    // column f.
    cv::Mat vid = rampVolume(4, 3, 5, CV_64F);
    // The sub-volume has a row step wider than its 3 columns, so vectorize must follow the strides
    // rather than copy memory in one run.
    for (const cv::Mat& src : {vid, MatVid::subvid(vid, 1, 4, 1, 3, 1, 4)}) {
        const int frames = src.size[0], rows = src.size[1], cols = src.size[2];
        cv::Mat m = MatVid::vectorize(src, true);
        ASSERT_EQ(m.rows, rows * cols);
        ASSERT_EQ(m.cols, frames);
        for (int f = 0; f < frames; ++f)
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x)
                    ASSERT_EQ(m.at<double>(x * rows + y, f), at3(src, f, y, x));
        // unvectorize takes the frame count from the matrix's columns and must restore every frame
        // exactly.
        cv::Mat back = MatVid::unvectorize(m, rows, cols);
        ASSERT_EQ(back.dims, 3);
        EXPECT_EQ(back.size[0], frames);
        for (int f = 0; f < frames; ++f)
            EXPECT_EQ(cv::norm(MatVid::frame(back, f), MatVid::frame(src, f), cv::NORM_INF), 0.0);
    }
}

TEST(MatVid, VectorizeKeepsTypeAndChannels) {
    cv::Mat vid = MatVid::create(2, 2, 3, CV_8UC3);
    cv::randu(vid, 0, 256);
    cv::Mat m = MatVid::vectorize(vid, true);
    EXPECT_EQ(m.type(), CV_8UC3);
    const int idx[3] = {1, 0, 2};
    // Frame 1, row 0, column 2 lands at row 2 x 2 + 0 = 4 of column 1.
    EXPECT_EQ(m.at<cv::Vec3b>(2 * 2 + 0, 1), vid.at<cv::Vec3b>(idx));
    cv::Mat back = MatVid::unvectorize(m, 2, 3);
    EXPECT_EQ(back.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(back, vid, cv::NORM_INF), 0.0);

    // unvectorize of 6 x 4 with 2 x 3 frames: 4 frames.
    EXPECT_TRUE(hasShape(MatVid::unvectorize(cv::Mat(6, 4, CV_32S, cv::Scalar(5)), 2, 3), 4, 2,
                         3, CV_32S));
}

TEST(MatVid, Vectorize1MatchesOneFrameOfVectorize) {
    cv::Mat vid = rampVolume(3, 4, 5, CV_64F);
    cv::Mat m = MatVid::vectorize(vid, true);
    cv::Mat f1 = MatVid::frame(vid, 1);
    cv::Mat v = MatVid::vectorize1(f1, true);
    // Vectorizing frame 1 alone must give the same column as column 1 of the whole volume.
    EXPECT_EQ(cv::norm(v, m.col(1), cv::NORM_INF), 0.0);
    cv::Mat back = MatVid::unvectorize1(m.col(2), 4, 5);
    EXPECT_EQ(cv::norm(back, MatVid::frame(vid, 2), cv::NORM_INF), 0.0);
}

TEST(MatVid, ReduceSumsInDoubleAndAverages) {
    cv::Mat two = MatVid::create(2, 2, 3, CV_8U);
    two.setTo(200);
    cv::Mat out;
    // Option 0 sums over the frames in double: 200 + 200 = 400, with no 8-bit saturation.
    MatVid::reduce(two, out, 0);
    EXPECT_EQ(out.type(), CV_64F);
    EXPECT_EQ(cv::norm(out, cv::Mat(2, 3, CV_64F, cv::Scalar(400)), cv::NORM_INF), 0.0);

    cv::Mat one = rampVolume(1, 2, 3, CV_8U);
    // Option 1 averages, so the mean of a single frame is that frame, converted to double.
    MatVid::reduce(one, out, 1);
    cv::Mat expected;
    MatVid::frame(one, 0).convertTo(expected, CV_64F);
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);

    // Mean over frames of a double volume against a direct sum; out's old contents are
    // cleared.
    cv::Mat vid = rampVolume(3, 2, 2, CV_64F);
    // out already has the right size and type and holds 1e6 everywhere; the mean must replace it,
    // not add to it.
    out = cv::Mat(2, 2, CV_64F, cv::Scalar(1e6));
    MatVid::reduce(vid, out, 1);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            EXPECT_DOUBLE_EQ(out.at<double>(y, x),
                             (at3(vid, 0, y, x) + at3(vid, 1, y, x) + at3(vid, 2, y, x)) / 3.0);
}

TEST(MatVid, RepeatCopiesTheImageIntoEveryFrame) {
    cv::Mat img = (cv::Mat_<double>(2, 3) << 1, 2, 3, 4, 5, 6);
    // colRange gives a non-contiguous source of 2 columns; every frame must still match it.
    cv::Mat vid = MatVid::repeat(img.colRange(1, 3), 3);
    ASSERT_EQ(vid.size[0], 3);
    EXPECT_EQ(vid.size[2], 2);
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(cv::norm(MatVid::frame(vid, f), img.colRange(1, 3), cv::NORM_INF), 0.0);
    img.at<double>(0, 1) = 99;
    // The source is changed after the call, and frame 0 still holds the old 2.
    EXPECT_EQ(at3(vid, 0, 0, 0), 2.0) << "frames are copies";
}

TEST(MatVid, Norm2IsTheSumOfSquares) {
    cv::Mat ones = MatVid::create(2, 3, 4, CV_64F);
    ones.setTo(1.0);
    // 2 x 3 x 4 = 24 elements, each adding 1 squared.
    EXPECT_EQ(MatVid::norm2(ones), 24.0);
    cv::Mat vid = rampVolume(3, 4, 5, CV_64F);
    cv::Mat sub = MatVid::subvid(vid, 1, 3, 0, 2, 3, 5);
    double expected = 0.0;
    for (int f = 1; f < 3; ++f)
        for (int y = 0; y < 2; ++y)
            for (int x = 3; x < 5; ++x) expected += at3(vid, f, y, x) * at3(vid, f, y, x);
    EXPECT_EQ(MatVid::norm2(sub), expected);
    // A volume of zero frames sums nothing and gives 0.
    EXPECT_EQ(MatVid::norm2(MatVid::create(0, 2, 2, CV_64F)), 0.0);
}

TEST(MatVid, DumpMatlabStacksFrames) {
    cv::Mat vid = rampVolume(2, 1, 2, CV_64F);
    std::ostringstream out;
    MatVid::dump_matlab(vid, out);
    std::ostringstream f0, f1;
    f0 << MatVid::frame(vid, 0);
    f1 << MatVid::frame(vid, 1);
    // The frames appear in OpenCV's default text form, joined by ", " inside "cat(3, " and ");\n".
    EXPECT_EQ(out.str(), "cat(3, " + f0.str() + ", " + f1.str() + ");\n");
    EXPECT_EQ(f1.str(), "[100, 101]");

    std::ostringstream empty;
    MatVid::dump_matlab(MatVid::create(0, 2, 2, CV_64F), empty);
    // With no frames only the wrapper remains.
    EXPECT_EQ(empty.str(), "cat(3, );\n");
}
