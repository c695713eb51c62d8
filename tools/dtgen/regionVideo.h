#pragma once
// Synthetic test videos of plover: two dynamic textures side by side, with their
// ground-truth label volume (1 left of the boundary, 2 right of it).
//
// Each texture is one travelling wave whose phase is the state of a two-dimensional linear
// dynamical system: the state rotates by `omega` per frame (damped by `rho`, driven by
// noise), and C maps it to cos/sin of the spatial wave. A window of any position sees the
// same dynamic texture up to a rotation of the state basis, so each region is exactly one
// component of a mixture with state dimension 2. The two textures differ in temporal
// frequency, spatial frequency and direction.
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "dytex/Dytex.h"
#include "dytex/DytexOptions.h"
#include "stats/CovMatrix.h"
#include "video/MatVid.h"

namespace dtgen {

struct Wave {
    double kx, ky;   // spatial frequency along columns and rows, radians per pixel
    double omega;    // temporal frequency, radians per frame
    double amp;      // grey-level amplitude
};

// Texture 1 (left) and texture 2 (right).
inline Wave leftWave() { return Wave{0.75, 0.20, 0.9, 45.0}; }
inline Wave rightWave() { return Wave{0.10, 0.45, 0.25, 45.0}; }

// A whole-frame dynamic texture of `rows` x `cols` pixels showing the wave around grey 128.
inline Dytex waveTexture(int rows, int cols, const Wave& w) {
    const int n = 2;
    const int m = rows * cols;
    Dytex dt(DytexOptions(n, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN));
    dt.vrows = rows;
    dt.vcols = cols;
    dt.Ymean.setTo(128.0);

    // Pixels are stacked column by column: pixel (y, x) is row x*rows + y.
    for (int x = 0; x < cols; x++)
        for (int y = 0; y < rows; y++) {
            const double phase = w.kx * x + w.ky * y;
            dt.C.at<double>(x * rows + y, 0) = w.amp * std::cos(phase);
            dt.C.at<double>(x * rows + y, 1) = w.amp * std::sin(phase);
        }

    // x_{t+1} = rho Rot(omega) x_t + v_t with Q = (1 - rho^2) I: a unit stationary state
    // variance per axis, so the amplitude stays near `amp`.
    const double rho = 0.97;
    const double c = std::cos(w.omega), s = std::sin(w.omega);
    dt.A = (cv::Mat_<double>(2, 2) << rho * c, -rho * s, rho * s, rho * c);
    const double q = 1.0 - rho * rho;
    dt.Q.set(cv::Mat::eye(2, 2, CV_64F) * q);
    dt.mu0 = (cv::Mat_<double>(2, 1) << 1.0, 0.0);
    dt.S0.set(cv::Mat::eye(2, 2, CV_64F) * 0.1);
    dt.R.mtx.setTo(1.0);  // not used by synthesis
    return dt;
}

struct RegionVideo {
    cv::Mat video;  // frames x rows x cols, 8-bit
    cv::Mat truth;  // frames x rows x cols, 8-bit labels 1 and 2
};

// Columns before `boundary` show the left texture, the others the right one; `noise` is the
// standard deviation of the grey-level noise added to every pixel.
inline RegionVideo makeRegionVideo(int frames, int rows, int cols, int boundary, double noise, uint64_t seed) {
    cv::RNG rng(seed);
    const cv::Mat left = waveTexture(rows, cols, leftWave()).synthesize(rng, frames, true, false, 0, 1, 0);
    const cv::Mat right = waveTexture(rows, cols, rightWave()).synthesize(rng, frames, true, false, 0, 1, 0);

    RegionVideo out;
    out.video = MatVid::create(frames, rows, cols, CV_8UC1);
    out.truth = MatVid::create(frames, rows, cols, CV_8UC1);
    cv::Mat grain(rows, cols, CV_64F);
    for (int f = 0; f < frames; f++) {
        rng.fill(grain, cv::RNG::NORMAL, 0.0, noise);
        const cv::Mat l = MatVid::frame(left, f), r = MatVid::frame(right, f);
        cv::Mat v = MatVid::frame(out.video, f), t = MatVid::frame(out.truth, f);
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < cols; x++) {
                const bool isLeft = x < boundary;
                const double g = (isLeft ? l : r).at<double>(y, x) + grain.at<double>(y, x);
                v.at<uchar>(y, x) = cv::saturate_cast<uchar>(g);
                t.at<uchar>(y, x) = isLeft ? 1 : 2;
            }
    }
    return out;
}

// Frames x rows x cols, 8-bit: the textures in vertical bands of equal width, left to right,
// plus Gaussian grain of standard deviation `grain` on every pixel. All textures are
// synthesised before the grain is drawn, so a seed fixes the whole video.
inline cv::Mat bandVideo(const std::vector<Wave>& waves, int frames, int rows, int cols, double grain,
                         cv::RNG& rng) {
    const int bands = static_cast<int>(waves.size());
    std::vector<cv::Mat> band;
    for (const Wave& w : waves)
        band.push_back(waveTexture(rows, cols, w).synthesize(rng, frames, true, false, 0, 1, 0));
    cv::Mat vid = MatVid::create(frames, rows, cols, CV_8UC1);
    cv::Mat noise(rows, cols, CV_64F);
    std::vector<cv::Mat> src(bands);
    for (int t = 0; t < frames; ++t) {
        rng.fill(noise, cv::RNG::NORMAL, 0.0, grain);
        cv::Mat frame = MatVid::frame(vid, t);
        for (int b = 0; b < bands; ++b) src[b] = MatVid::frame(band[b], t);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const double g = src[std::min(bands - 1, x * bands / cols)].at<double>(y, x);
                frame.at<uchar>(y, x) = cv::saturate_cast<uchar>(g + noise.at<double>(y, x));
            }
    }
    return vid;
}

// Boundary column of video i of n: the boundary moves from 40% to 60% of the width along
// the sequence (the middle for a single video).
inline int boundaryOf(int i, int n, int cols) {
    const double share = n > 1 ? 0.4 + 0.2 * i / (n - 1) : 0.5;
    return static_cast<int>(std::lround(share * cols));
}

}  // namespace dtgen
