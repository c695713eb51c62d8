// Montage of volumes and playback in a window.
#include <opencv2/highgui.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "video/MatVid.h"

// Tiles the videos row by row into a grid sizex cells wide. Every cell is sized to the largest
// frame count, rows and cols among the inputs, and all inputs must share one type. Smaller videos
// sit at their cell's top-left, and the rest of the cell keeps the fill value.
cv::Mat MatVid::montage(const std::vector<cv::Mat>& vids, int sizex, int spacing,
                        const cv::Scalar& fill, int border) {
    CV_Assert(!vids.empty() && sizex > 0);
    const int n = static_cast<int>(vids.size());
    // Grid rows round up: 5 videos at sizex 2 give 3 rows, the last with an empty cell.
    const int sizey = static_cast<int>(std::ceil(double(n) / sizex));
    CV_Assert(vids[0].dims == 3);
    int frames = vids[0].size[0], rows = vids[0].size[1], cols = vids[0].size[2];
    const int mtype = vids[0].type();
    for (int i = 1; i < n; ++i) {
        CV_Assert(vids[i].dims == 3);
        CV_Assert(mtype == vids[i].type());
        frames = std::max(frames, vids[i].size[0]);
        rows = std::max(rows, vids[i].size[1]);
        cols = std::max(cols, vids[i].size[2]);
    }
    // For example, sizex 2, spacing 4, border 2 and cols 100 give 4 + 4 + 200 = 208 columns.
    const int montcols = (sizex - 1) * spacing + 2 * border + cols * sizex;
    const int montrows = 2 * border + rows * sizey + (sizey - 1) * spacing;
    std::cout << "montage: (" << sizex << "," << sizey << ") videos; "
              << "video dims=(" << frames << "," << rows << "," << cols << "); --> "
              << "(" << montrows << "," << montcols << ");" << std::endl;
    const int sz[3] = {frames, montrows, montcols};
    cv::Mat mont(3, sz, mtype, fill);
    for (int i = 0; i < n; ++i) {
        // Row-major placement: at sizex 2, video 3 goes to grid column 1, row 1.
        const int ix = i % sizex, iy = i / sizex;
        const int r0 = border + iy * (rows + spacing), c0 = border + ix * (cols + spacing);
        cv::Mat cell = subvid(mont, 0, vids[i].size[0], r0, r0 + vids[i].size[1], c0,
                              c0 + vids[i].size[2]);
        vids[i].copyTo(cell);
    }
    return mont;
}

// Plays the frames in one fixed window. Only CV_64FC1 frames are mapped to 8 bits as alpha * v +
// beta; frames of any other type are shown as they are.
void MatVid::show(const cv::Mat& vid, double fps, double alpha, double beta) {
    CV_Assert(fps > 0);
    const char* const window = "MatVid::show";
    cv::namedWindow(window, cv::WINDOW_AUTOSIZE);
    cv::moveWindow(window, 100, 100);
    // For example, 25 fps gives 40 ms, while 2000 fps would truncate to 0 and is raised to 1.
    const int wait = std::max(1, static_cast<int>(1000 / fps));  // 0 would wait for a key
    cv::Mat shown;
    for (int f = 0; f < vid.size[0]; ++f) {
        const cv::Mat fr = frame(vid, f);
        if (vid.type() == CV_64FC1) {
            fr.convertTo(shown, CV_8U, alpha, beta);
            cv::imshow(window, shown);
        } else {
            cv::imshow(window, fr);
        }
        cv::waitKey(wait);
    }
}

// Takes an integer frame rate. Double frames are converted with no scaling, so they saturate to
// 0..255.
void MatVid::showvid(cv::Mat vid, int fr) {
    CV_Assert(fr > 0);
    // Integer division: fr 30 gives 33 ms per frame.
    const int wait = std::max(1, 1000 / fr);
    cv::Mat shown;
    for (int f = 0; f < vid.size[0]; ++f) {
        cv::Mat img = frame(vid, f);
        if (img.depth() == CV_64F) {
            img.convertTo(shown, CV_8U, 1.0, 0.0);
            img = shown;
        }
        // This window name differs from the one show uses, so the two open separate windows.
        cv::imshow("window", img);
        cv::waitKey(wait);
    }
}
