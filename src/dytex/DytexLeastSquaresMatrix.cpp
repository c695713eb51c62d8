// Least-squares identification of a dynamic texture from its data matrix, every frame of
// every video held as one m x T matrix: C from the principal components of all frames, the
// states as the frames projected onto them, A as the least-squares fit between consecutive
// states, the noises as sample covariances of the residuals. Learning from patches uses the
// estimator over blocks of sequences (DytexLeastSquaresBlocks.cpp) instead; this one serves
// videos given whole.
#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>

#include "dytex/Dytex.h"
#include "dytex/detail/LeastSquaresShared.h"
#include "utils/raise.h"

using dytex_detail::checkStateDimension;
using dytex_detail::freshCovariance;

namespace {

// Number of frames of a video given as 3-D volume or 2-D observation matrix.
int numFrames(const cv::Mat& video) {
    if (video.dims == 3) return video.size[0];
    if (video.dims == 2) return video.cols;
    DT_RAISE("unknown size");
}

// Pixels per frame of a video of either form.
int numPixels(const cv::Mat& video) {
    return video.dims == 3 ? video.size[1] * video.size[2] : video.rows;
}

// Initial state, transition and state noise of d from its states X (n x T), the states of
// video p in the columns [start[p], start[p + 1]).
void fitDynamics(Dytex& d, const cv::Mat& X, const std::vector<int>& start) {
    const int P = static_cast<int>(start.size()) - 1;
    const int T = start[P];
    const int n = X.rows;

    // Initial state: the first state of a single video, or the mean and unbiased
    // covariance of the first states of several.
    d.S0 = freshCovariance(d.S0);
    if (P == 1) {
        d.mu0 = X.col(0).clone();
        d.S0.mtx.setTo(0.0);
    } else {
        // Element loops rather than column views: a training cube holds a video per patch.
        cv::Mat first(n, P, CV_64F);
        for (int a = 0; a < n; a++) {
            const double* x = X.ptr<double>(a);
            double* f = first.ptr<double>(a);
            for (int p = 0; p < P; p++) f[p] = x[start[p]];
        }
        cv::Mat newMu0;
        cv::reduce(first, newMu0, 1, cv::REDUCE_AVG, CV_64F);
        for (int a = 0; a < n; a++) {
            double* f = first.ptr<double>(a);
            const double mu = newMu0.at<double>(a, 0);
            for (int p = 0; p < P; p++) f[p] -= mu;
        }
        d.mu0 = newMu0;
        d.S0.calculate(first, true, true);
    }

    // State pairs (x_t, x_{t+1}) taken only within each video.
    cv::Mat X1, X2;
    if (P == 1) {
        X1 = X.colRange(0, T - 1);
        X2 = X.colRange(1, T);
    } else {
        X1.create(n, T - P, CV_64F);
        X2.create(n, T - P, CV_64F);
        for (int a = 0; a < n; a++) {
            const double* x = X.ptr<double>(a);
            double* x1 = X1.ptr<double>(a);
            double* x2 = X2.ptr<double>(a);
            for (int p = 0; p < P; p++) {
                const int pairs = start[p + 1] - start[p] - 1;
                if (pairs <= 0) continue;
                std::copy(x + start[p], x + start[p] + pairs, x1 + start[p] - p);
                std::copy(x + start[p] + 1, x + start[p] + 1 + pairs, x2 + start[p] - p);
            }
        }
    }

    // A = X2 pinv(X1), the least-squares transition.
    cv::Mat pinvX1;
    cv::invert(X1, pinvX1, cv::DECOMP_SVD);
    cv::Mat newA = X2 * pinvX1;  // a new matrix: assigning the product to A would write in place
    d.A = newA;

    // Q: biased covariance of the state residuals.
    cv::Mat V = X2 - d.A * X1;
    d.Q = freshCovariance(d.Q);
    d.Q.calculate(V, false, true);
}

// Columns of the residual computed at a time.
constexpr int kResidualBlock = 8192;

// Fits d to the centred data matrix Y (m x T), whose videos occupy the column ranges
// [start[p], start[p + 1]); sumOfMeans is the sum of the per-video means (NONZERO_YMEAN).
// Y is used up: it ends holding the frame residuals.
void fitLeastSquares(Dytex& d, cv::Mat& Y, const std::vector<int>& start, cv::Mat sumOfMeans) {
    const int P = static_cast<int>(start.size()) - 1;
    const int T = start[P];
    const int m = d.dtopt.m;
    const int n = d.dtopt.n;
    if (d.dtopt.Yopt == DytexOptions::NONZERO_YMEAN) {
        sumOfMeans *= 1.0 / P;
        d.Ymean = sumOfMeans;
    }

    // Learning gives the model new storage (a copy keeps its own values) and changes C,
    // so the HEM factor of C'C no longer holds.
    d.Cvs = cv::Mat();
    d.isCvs = false;

    if (n == 0) {
        d.R = freshCovariance(d.R);
        d.R.calculate(Y, true, true);
        return;
    }

    // Principal components: decompose whichever of Y (m x T) and Y Y' (m x m) is smaller.
    cv::Mat newC, X;
    if (m > T) {
        cv::SVD svd(Y);
        newC = svd.u.colRange(0, n).clone();
        X = svd.vt.rowRange(0, n).clone();
        for (int i = 0; i < n; i++) X.row(i) *= svd.w.at<double>(i);
    } else {
        cv::Mat YY;
        cv::mulTransposed(Y, YY, false);  // Y Y'
        cv::SVD svd(YY);
        newC = svd.u.colRange(0, n).clone();
        X = newC.t() * Y;
    }
    d.C = newC;
    fitDynamics(d, X, start);

    // R: unbiased covariance of the frame residuals E = Y - C X, which overwrite Y block by
    // block, so that neither C X nor E is ever held whole.
    cv::Mat CX;
    for (int j0 = 0; j0 < T; j0 += kResidualBlock) {
        const int j1 = std::min(T, j0 + kResidualBlock);
        cv::gemm(d.C, X.colRange(j0, j1), 1.0, cv::noArray(), 0.0, CX);
        cv::Mat E = Y.colRange(j0, j1);
        cv::subtract(E, CX, E);
    }
    d.R = freshCovariance(d.R);
    d.R.calculate(Y, true, true);
}

}  // namespace

void Dytex::learnLeastSquares(const cv::Mat& video) {
    learnLeastSquares(std::vector<cv::Mat>(1, video));
}

void Dytex::learnLeastSquares(const std::vector<cv::Mat>& videos) {
    const int P = static_cast<int>(videos.size());
    const int m = dtopt.m;
    CV_Assert(P > 0);

    // Column ranges of the videos in the data matrix.
    std::vector<int> start(P + 1, 0);
    for (int p = 0; p < P; p++) {
        const int frames = numFrames(videos[p]);
        // An empty video would shift the state pairs of the next one onto the previous one.
        if (frames < 1) DT_RAISE(cv::format("video %d has no frame", p));
        start[p + 1] = start[p] + frames;
        const int pixels = numPixels(videos[p]);
        if (pixels != m) DT_RAISE(cv::format("video %d has %d pixels per frame, the model m=%d", p, pixels, m));
    }
    const int T = start[P];
    if (T - P < 1) DT_RAISE("no video has two frames");
    checkStateDimension(dtopt.n, m, T);

    // Every video is written straight into its own columns of Y, centred by its own mean;
    // the model's mean is the unweighted average of the per-video means.
    cv::Mat Y(m, T, CV_64F);
    const bool withMean = dtopt.Yopt == DytexOptions::NONZERO_YMEAN;
    cv::Mat newYmean;
    if (withMean) newYmean = cv::Mat::zeros(m, 1, CV_64F);
    for (int p = 0; p < P; p++) {
        cv::Mat block = Y.colRange(start[p], start[p + 1]);
        cv::Mat videoMean;
        processVideoTraining(videos[p], block, videoMean);
        if (withMean) newYmean += videoMean;
    }
    fitLeastSquares(*this, Y, start, newYmean);
}
