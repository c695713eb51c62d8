// Drawing a new sequence from a learned dynamic texture: the state equation run forward
// from a random initial state with random state noise, each state mapped to a frame.
#include <algorithm>

#include <opencv2/highgui.hpp>

#include "dytex/Dytex.h"
#include "video/MatVid.h"

namespace {
const char* const kWindowName = "Dytex::synthesize";
}  // namespace

cv::Mat Dytex::synthesize(cv::RNG& rng, int tau, bool video_output, bool display_video, double fps,
                          double alpha, double beta) {
    const int n = A.rows;
    const int m = C.rows;
    cv::Mat x(n, 1, CV_64F), xprev(n, 1, CV_64F), noise(n, 1, CV_64F), y(m, 1, CV_64F);
    const bool withMean = dtopt.Yopt == DytexOptions::NONZERO_YMEAN;

    cv::Mat result;
    cv::Mat display8u;
    int waitMs = 1;
    if (display_video) {
        CV_Assert(vrows != 0 && vcols != 0);
        // A zero or negative rate would give no wait at all, and waitKey(0) blocks for ever.
        CV_Assert(fps > 0);
        waitMs = std::max(1, static_cast<int>(1000 / fps));
        cv::namedWindow(kWindowName, cv::WINDOW_AUTOSIZE);
        cv::moveWindow(kWindowName, 100, 100);
        display8u.create(m, 1, CV_8U);
    } else {
        CV_Assert(tau>=0);
        if (video_output) {
            CV_Assert(vrows != 0 && vcols != 0);
            result = MatVid::create(tau, vrows, vcols, CV_64F);
        } else {
            result.create(m, tau, CV_64F);
        }
    }

    for (int t = 0; tau < 0 || t < tau; t++) {
        // x_0 = mu0 + v with v ~ N(0, S0); x_t = A x_{t-1} + v with v ~ N(0, Q).
        if (t == 0) {
            S0.randvec(noise, rng);
            cv::add(mu0, noise, x);
        } else {
            Q.randvec(noise, rng);
            cv::gemm(A, xprev, 1.0, noise, 1.0, x);
        }
        // y_t = C x_t (+ Ymean); no observation noise.
        if (withMean)
            cv::gemm(C, x, 1.0, Ymean, 1.0, y);
        else
            cv::gemm(C, x, 1.0, cv::noArray(), 0.0, y);

        if (display_video) {
            y.convertTo(display8u, CV_8U, alpha, beta);
            cv::imshow(kWindowName, MatVid::unvectorize1(display8u, vrows, vcols));
            cv::waitKey(waitMs);
        } else if (video_output) {
            cv::Mat frame = MatVid::frame(result, t);
            MatVid::unvectorize1(y, vrows, vcols).copyTo(frame);
        } else {
            y.copyTo(result.col(t));
        }
        x.copyTo(xprev);
    }
    return result;
}
