/*
 * Exercises MatVid's file and display functions: saving a volume to AVI and loading it back,
 * reading every stepth frame of an open capture as resized grey, reading a numbered image sequence
 * through a printf-style pattern, tiling several volumes into one montage volume, and playing
 * volumes in a window. Each test checks the returned volume, the progress text the function prints
 * (captured through StdoutCapture) and the cv::Exception code and message for bad input. Volumes
 * are 3-D Mats indexed frame, row, column, and files live in a TempDir.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "support/CvErrorCheck.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "video/MatVid.h"

using dttest::raisesCvError;
using dttest::StdoutCapture;
using dttest::TempDir;

// The font library of the offscreen window system keeps a few allocations until exit;
// they are not this library's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

// The files here are read and written by the FFmpeg backend. When a file cannot be
// opened, the video library falls back to the GStreamer and camera (gphoto2) backends,
// whose device probes leak; keep them out of the test process.
const bool kFileBackendsOnly = setenv("OPENCV_VIDEOIO_PRIORITY_GSTREAMER", "0", 1) == 0 &&
                               setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 1) == 0;

// Colour volume whose frame f has a distinct, smooth pattern.
cv::Mat colourVolume(int frames, int rows, int cols) {
    cv::Mat vid = MatVid::create(frames, rows, cols, CV_8UC3);
    for (int f = 0; f < frames; ++f)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                // A 3-D Mat is addressed with an index array of frame, row, column; the casts to
                // uchar wrap modulo 256, so for f = 13 the red value 260 becomes 4.
                const int idx[3] = {f, y, x};
                vid.at<cv::Vec3b>(idx) = cv::Vec3b(static_cast<uchar>(4 * x + f),
                                                   static_cast<uchar>(6 * y),
                                                   static_cast<uchar>(20 * f));
            }
    return vid;
}

}  // namespace

TEST(VideoFiles, SaveThenLoadKeepsEveryFrame) {
    TempDir tmp;
    const std::string path = tmp.file("clip.avi");
    const cv::Mat vid = colourVolume(50, 24, 32);
    MatVid::saveavi(path, vid);
    cv::VideoCapture vc(path);
    ASSERT_TRUE(vc.isOpened());
    // saveavi writes at 10 frames per second, read back here from the container.
    EXPECT_EQ(vc.get(cv::CAP_PROP_FPS), 10.0);
    vc.release();

    cv::Mat back;
    {
        StdoutCapture out;
        back = MatVid::loadavi(path);
        // loadavi prints frames, rows and columns, each followed by a space.
        EXPECT_EQ(out.text(), "50 24 32 \n");
    }
    ASSERT_EQ(back.dims, 3);
    EXPECT_EQ(back.size[0], 50);
    EXPECT_EQ(back.size[1], 24);
    EXPECT_EQ(back.size[2], 32);
    // The clip was saved from 8-bit data, yet loading returns three-channel doubles.
    EXPECT_EQ(back.type(), CV_64FC3);
    // Codec code 0 stores raw 4:2:0 frames: exact count, colours close.
    cv::Mat expected;
    vid.convertTo(expected, CV_64FC3);
    EXPECT_LE(cv::norm(back, expected, cv::NORM_INF), 12.0);
}

TEST(VideoFiles, SaveConvertsFramesTheWriterCannotTake) {
    TempDir tmp;
    cv::Mat grey = MatVid::create(5, 8, 8, CV_64F);
    // Values fall in [-50, 300), so some lie outside the 8-bit range of a written frame.
    cv::randu(grey, -50.0, 300.0);
    MatVid::saveavi(tmp.file("grey.avi"), grey);
    cv::Mat back;
    {
        StdoutCapture out;
        back = MatVid::loadavi(tmp.file("grey.avi"));
    }
    ASSERT_EQ(back.size[0], 5);
    cv::Mat expected;
    grey.convertTo(expected, CV_8U);  // saturated
    expected.convertTo(expected, CV_64F);
    for (int f = 0; f < 5; ++f) {
        std::vector<cv::Mat> channels;
        // Each channel of the reloaded frame must match the saturated grey frame within 8, which
        // values wrapped around 0 or 255 would far exceed.
        cv::split(MatVid::frame(back, f), channels);
        for (const cv::Mat& c : channels)
            EXPECT_LE(cv::norm(c, MatVid::frame(expected, f), cv::NORM_INF), 8.0) << "saturated, not wrapped";
    }

    // Both failures raise code -1 with the path in the message; the writer cannot open a file in a
    // directory that does not exist.
    EXPECT_CV_ERROR(MatVid::saveavi(tmp.file("missing/dir/x.avi"), grey), -1,
                    "Failed to open video writer for " + tmp.file("missing/dir/x.avi"));
    EXPECT_CV_ERROR(MatVid::loadavi(tmp.file("none.avi")), -1,
                    "Failed to open file " + tmp.file("none.avi"));
}

TEST(VideoFiles, ReadaviTakesEveryStepthFrameAsGrey) {
    TempDir tmp;
    const std::string path = tmp.file("clip.avi");
    const cv::Mat vid = colourVolume(7, 24, 32);
    MatVid::saveavi(path, vid);
    // The decoded frames, for comparison.
    std::vector<cv::Mat> decoded;
    cv::VideoCapture reader(path);
    // Frames decoded directly by VideoCapture serve as the reference, so the exact check below is
    // independent of codec loss.
    for (cv::Mat f; reader.read(f);) decoded.push_back(f.clone());
    ASSERT_EQ(decoded.size(), 7u);

    cv::VideoCapture vc(path);
    cv::Mat got;
    {
        StdoutCapture out;
        // Arguments 3, 2, 0.5 take three frames stepping by two (decoded frames 0, 2 and 4) and
        // halve each side, so 24 x 32 becomes 12 x 16; this message has no trailing newline.
        got = MatVid::readavi(vc, 3, 2, 0.5);
        EXPECT_EQ(out.text(), "readavi (nframes=3)[24 x 32] -->[3 x 12 x 16]");
    }
    ASSERT_EQ(got.type(), CV_8U);
    ASSERT_EQ(got.size[0], 3);
    for (int i = 0; i < 3; ++i) {
        cv::Mat g, small;
        cv::cvtColor(decoded[2 * i], g, cv::COLOR_BGR2GRAY);
        cv::resize(g, small, cv::Size(16, 12), 0, 0, cv::INTER_LINEAR);
        // Exact equality requires readavi to convert with COLOR_BGR2GRAY and resize with linear
        // interpolation, as done here.
        EXPECT_EQ(cv::norm(MatVid::frame(got, i), small, cv::NORM_INF), 0.0) << i;
    }

    cv::VideoCapture closed;
    StdoutCapture out;
    // The header is printed before the open check, so it appears even though the call raises.
    const bool raised = raisesCvError([&] { MatVid::readavi(closed, 3, 1, 1.0); }, -1,
                                      "video not opened");
    EXPECT_EQ(out.text(), "readavi (nframes=3)");
    EXPECT_TRUE(raised);
}

TEST(ImageSequence, ReadsNumberedFiles) {
    TempDir tmp;
    for (int i = 1; i <= 10; ++i)
        cv::imwrite(tmp.file("img%_" + cv::format("%03d", i) + ".png"),
                    cv::Mat(4, 6, CV_8U, cv::Scalar(i * 10)));
    const std::string pattern = tmp.file("img%%_%03d.png");
    cv::Mat vid;
    {
        StdoutCapture out;
        // Indices 1 to 10 with step 3 select files 1, 4, 7 and 10, hence four frames.
        vid = MatVid::readseq(pattern, 0, 1, 10, 3);
        EXPECT_EQ(out.text(), "loading <" + pattern + "> from [1:3:10] = 4\n");
    }
    ASSERT_EQ(vid.size[0], 4);
    EXPECT_EQ(vid.type(), CV_8U);
    // Frame i comes from file 1 + 3i, whose pixels all hold ten times its number.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(MatVid::frame(vid, i).at<uchar>(3, 5), (1 + 3 * i) * 10);

    StdoutCapture out;
    // The range 9 to 11 reaches file 11, which was never written; a start past the end gives an
    // empty volume instead.
    EXPECT_CV_ERROR(MatVid::readseq(pattern, 0, 9, 11, 1), -1, "could not find file");
    EXPECT_TRUE(MatVid::readseq(pattern, 0, 5, 4, 1).empty());
    // None of these has exactly one plain integer conversion: it is missing, doubled, a string,
    // has a precision or length form, or is a dangling percent.
    for (const char* bad : {"a.png", "%d_%d.png", "%s.png", "%5.2d.png", "%%d.png", "%ld.png",
                            "x%"}) {
        EXPECT_THROW(MatVid::readseq(bad, 0, 1, 2, 1), cv::Exception) << bad;
    }
    EXPECT_THROW(MatVid::readseq(pattern, 0, 1, 10, 0), cv::Exception);
}

TEST(Montage, TilesVolumesWithFill) {
    std::vector<cv::Mat> vids;
    for (int i = 0; i < 3; ++i) {
        cv::Mat v = MatVid::create(2, 10, 10, CV_8U);
        v.setTo(i + 1);
        vids.push_back(v);
    }
    cv::Mat m;
    {
        StdoutCapture out;
        // Two volumes per row, a 1-pixel gap, fill 200 and a 2-pixel border give 2 + 10 + 1 + 10 +
        // 2 = 25 per side; three volumes need two rows.
        m = MatVid::montage(vids, 2, 1, cv::Scalar(200), 2);
        EXPECT_EQ(out.text(),
                  "montage: (2,2) videos; video dims=(2,10,10); --> (25,25);\n");
    }
    ASSERT_EQ(m.size[0], 2);
    ASSERT_EQ(m.size[1], 25);
    ASSERT_EQ(m.size[2], 25);
    // Cell (iy, ix) starts at 2 + 11*iy, 2 + 11*ix.
    for (int f = 0; f < 2; ++f)
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 25; ++x) {
                const int cy = y - 2, cx = x - 2;
                int expected = 200;
                // A pixel lies in a cell when past the near border, not on the gap (offset 10 of
                // each 11-pixel period) and before the far border; the fourth cell has no volume
                // and keeps the fill.
                if (cy >= 0 && cx >= 0 && cy % 11 < 10 && cx % 11 < 10 && cy < 21 && cx < 21) {
                    const int cell = (cy / 11) * 2 + cx / 11;
                    if (cell < 3) expected = cell + 1;
                }
                ASSERT_EQ(m.at<uchar>(f, y, x), expected) << f << "," << y << "," << x;
            }

    // A longer volume makes the montage longer; shorter cells hold fill there.
    vids[1] = MatVid::create(3, 10, 10, CV_8U);
    vids[1].setTo(7);
    {
        StdoutCapture out;
        // Three per row with no gap or border gives a 10 x 30 strip, so column 15 lies in the
        // three-frame volume and column 5 in a two-frame one, whose missing third frame is fill.
        m = MatVid::montage(vids, 3, 0, cv::Scalar(0), 0);
    }
    ASSERT_EQ(m.size[0], 3);
    EXPECT_EQ(m.at<uchar>(2, 5, 15), 7);
    EXPECT_EQ(m.at<uchar>(2, 5, 5), 0);
    vids[2] = MatVid::create(2, 10, 10, CV_16U);
    EXPECT_CV_ERROR(MatVid::montage(vids, 2, 1, cv::Scalar(0), 0), -215, "mtype == vids[i].type()");
}

TEST(Display, PlaysFramesAndRefusesNonPositiveRates) {
    cv::Mat vid = MatVid::create(2, 8, 8, CV_64F);
    vid.setTo(0.5);
    MatVid::show(vid, 1000.0, 255.0, 0.0);
    MatVid::show(vid, 5000.0, 1.0, 0.0);  // under 1 ms per frame still waits 1 ms
    MatVid::showvid(vid, 2000);
    // A zero rate for show and a negative one for showvid both fail assertions (code -215).
    EXPECT_CV_ERROR(MatVid::show(vid, 0.0, 1.0, 0.0), -215, "fps > 0");
    EXPECT_CV_ERROR(MatVid::showvid(vid, -1), -215, "fr > 0");
}
