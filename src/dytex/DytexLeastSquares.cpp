// Least-squares identification of a dynamic texture: C from the principal components of
// all frames, the states as the frames projected onto them, A as the least-squares fit
// between consecutive states, the noises as sample covariances of the residuals.
#include <algorithm>
#include <array>
#include <vector>

#include "dytex/Dytex.h"

#include "dytex/detail/EigenCore.h"
#include <Eigen/Dense>
#include <opencv2/core/eigen.hpp>

#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"

namespace {

// Observation matrix of one video (2-D m x tau, or 3-D vectorised column by column),
// converted to 64-bit floats into Yout's storage when Yout already has the right shape.
void toObservations(const cv::Mat& vin, cv::Mat& Yout) {
    if (vin.dims == 2) {
        vin.convertTo(Yout, CV_64F);
    } else if (vin.dims == 3) {
        MatVid::vectorize(vin, true).convertTo(Yout, CV_64F);
    } else {
        DT_RAISE("Unsupported video dims (color)");
    }
}

// Whether the mean mode keeps a mean; a mode outside the two is refused.
bool hasMean(DytexOptions::Ymean_type Yopt) {
    if (Yopt != DytexOptions::ZERO_YMEAN && Yopt != DytexOptions::NONZERO_YMEAN) DT_RAISE("bad Yopt");
    return Yopt == DytexOptions::NONZERO_YMEAN;
}

// Y(:, t) -= mean for every column t (Y m x T, mean m x 1).
void subtractFromColumns(cv::Mat& Y, const cv::Mat& mean) {
    CV_Assert(mean.rows == Y.rows && mean.type() == CV_64F);
    for (int r = 0; r < Y.rows; r++) {
        double* row = Y.ptr<double>(r);
        const double mr = mean.at<double>(r, 0);
        for (int t = 0; t < Y.cols; t++) row[t] -= mr;
    }
}

// With NONZERO_YMEAN: mean = the average of the columns of Y, removed from every column.
void centreColumns(DytexOptions::Ymean_type Yopt, cv::Mat& Y, cv::Mat& mean) {
    if (!hasMean(Yopt)) return;
    cv::reduce(Y, mean, 1, cv::REDUCE_AVG, CV_64F);
    subtractFromColumns(Y, mean);
}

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

// A covariance of the same dimension, kind and regulariser with new storage and no
// sampling cache, so that estimating into it never reaches a model that shares the old one.
CovMatrix freshCovariance(const CovMatrix& cov) {
    CovMatrix fresh(cov.n, cov.covopt);
    fresh.regopt = cov.regopt;
    fresh.regval = cov.regval;
    return fresh;
}

// Initial state, transition and state noise of d from its states X (n x T), the states of
// video p in the columns [start[p], start[p + 1]).
// The principal components of the m x T data matrix span at most min(m, T) dimensions.
void checkStateDimension(int n, int m, int T) {
    if (n > std::min(m, T))
        DT_RAISE(
            cv::format("state dimension n=%d exceeds what %d pixels per frame and %d frames in "
                       "all can span",
                       n, m, T));
}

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

// Sequences of a cube taken together by the least squares of a cube.
constexpr int kSequenceBlock = 2048;

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The frames of one block of sequences of a cube, and the states of its frames.
struct FrameBlock {
    using Shape = std::array<int, 2>;  // {m, n}
    explicit FrameBlock(const Shape& s) : F(s[0], kSequenceBlock), Xt(s[1], kSequenceBlock) {}
    RowMajorMatrix F, Xt;
};

// Sum over the frames t of sequences [p0, p1) of the tau x m x P cube of F F', F the m x
// (p1 - p0) frame block centred by `means` (m x P, empty for none). With C (m x n, not
// empty) the frames are replaced by their residuals F - C X, X = C' F, before they are summed,
// and the states X go into the columns p tau + t of X (n x tau P).
Eigen::MatrixXd blockScatter(const cv::Mat& Ycube, const cv::Mat& means, int p0, int p1, const Eigen::MatrixXd& C,
                             cv::Mat* X) {
    using Strided = Eigen::Map<const RowMajorMatrix, 0, Eigen::OuterStride<>>;
    const int tau = Ycube.size[0], m = Ycube.size[1], P = Ycube.size[2], n = static_cast<int>(C.cols());
    const int cols = p1 - p0;
    FrameBlock& b = threadScratch<FrameBlock>(FrameBlock::Shape{m, n});
    auto F = b.F.leftCols(cols);
    auto Xt = b.Xt.leftCols(cols);
    Eigen::MatrixXd scatter = Eigen::MatrixXd::Zero(m, m);
    for (int t = 0; t < tau; t++) {
        F = Strided(Ycube.ptr<double>(t) + p0, m, cols, Eigen::OuterStride<>(P));
        if (!means.empty()) F -= Strided(means.ptr<double>() + p0, m, cols, Eigen::OuterStride<>(P));
        if (C.size() > 0) {
            Xt.noalias() = C.transpose() * F;
            for (int a = 0; a < n; a++) {
                double* x = X->ptr<double>(a);
                for (int p = 0; p < cols; p++) x[static_cast<size_t>(p0 + p) * tau + t] = Xt(a, p);
            }
            F.noalias() -= C * Xt;
        }
        scatter.noalias() += F * F.transpose();
    }
    return scatter;
}

// The m x m sums of the blocks added in block order, the same for any thread count.
Eigen::MatrixXd sumInOrder(const std::vector<Eigen::MatrixXd>& parts, int m) {
    Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(m, m);
    for (const Eigen::MatrixXd& part : parts) sum += part;
    return sum;
}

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

void Dytex::processVideoTraining(const cv::Mat& vin, cv::Mat& Yout, cv::Mat& Yout_mean) {
    if (vin.dims == 3) {
        if (vrows == 0 && vcols == 0) {
            vrows = vin.size[1];
            vcols = vin.size[2];
        } else {
            CV_Assert(vrows == vin.size[1] && vcols == vin.size[2]);
        }
    }
    toObservations(vin, Yout);
    centreColumns(dtopt.Yopt, Yout, Yout_mean);
}

void Dytex::processVideoTesting(const cv::Mat& vin, cv::Mat& Yout) const {
    if (vin.dims == 3 && (vrows != 0 || vcols != 0))
        CV_Assert(vrows == vin.size[1] && vcols == vin.size[2]);
    toObservations(vin, Yout);
    // A frame of another size would be scored against the wrong pixels.
    if (Yout.rows != dtopt.m) DT_RAISE(cv::format("frames have %d pixels, the model m=%d", Yout.rows, dtopt.m));
    if (hasMean(dtopt.Yopt)) subtractFromColumns(Yout, Ymean);
}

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

void Dytex::learnLeastSquaresCube(const cv::Mat& Ycube) {
    CV_Assert(Ycube.dims == 3 && Ycube.type() == CV_64F && Ycube.isContinuous());
    const int tau = Ycube.size[0], m = Ycube.size[1], P = Ycube.size[2];
    const int n = dtopt.n;
    CV_Assert(P > 0);
    if (m != dtopt.m) DT_RAISE(cv::format("the sequences have %d pixels per frame, the model m=%d", m, dtopt.m));
    if (tau < 2) DT_RAISE("no video has two frames");

    // The data matrix Y (m x tau P, sequence p in the columns p tau .. p tau + tau - 1) is
    // never formed: every product with it is a sum over the frames of the cube, taken for
    // blocks of sequences. With NONZERO_YMEAN every sequence is centred by its own mean; the
    // model's mean is the average of those means.
    const int T = tau * P;
    checkStateDimension(n, m, T);
    std::vector<int> start(P + 1);
    for (int p = 0; p <= P; p++) start[p] = p * tau;
    cv::Mat means;
    if (hasMean(dtopt.Yopt)) {
        means = cv::Mat::zeros(m, P, CV_64F);
        for (int t = 0; t < tau; t++) means += MatVid::frame(Ycube, t);
        means *= 1.0 / tau;
        cv::reduce(means, Ymean, 1, cv::REDUCE_AVG, CV_64F);
    }
    Cvs = cv::Mat();
    isCvs = false;

    const int blocks = (P + kSequenceBlock - 1) / kSequenceBlock;
    const Eigen::MatrixXd noC;
    // Principal components: C spans the leading eigenvectors of Y Y' = sum of F F' over the
    // frames F of the blocks of sequences.
    std::vector<Eigen::MatrixXd> parts(blocks);
    forEachBlock(P, kSequenceBlock, [&](int p0, int p1) {
        parts[p0 / kSequenceBlock] = blockScatter(Ycube, means, p0, p1, noC, nullptr);
    });
    Eigen::MatrixXd scatter = sumInOrder(parts, m);
    cv::Mat YY;
    cv::eigen2cv(scatter, YY);
    if (n == 0) {
        R = freshCovariance(R);
        R.fromScatter(YY, T, true);
        return;
    }
    cv::SVD svd(YY);
    C = svd.u.colRange(0, n).clone();

    // States X = C' Y, and the scatter of the frame residuals E = Y - C X for R.
    const Eigen::MatrixXd Ce = Eigen::Map<const RowMajorMatrix>(C.ptr<double>(), m, n);
    cv::Mat X(n, T, CV_64F);
    forEachBlock(P, kSequenceBlock, [&](int p0, int p1) {
        parts[p0 / kSequenceBlock] = blockScatter(Ycube, means, p0, p1, Ce, &X);
    });
    scatter = sumInOrder(parts, m);
    fitDynamics(*this, X, start);
    cv::eigen2cv(scatter, YY);
    R = freshCovariance(R);
    R.fromScatter(YY, T, true);
}
