// Least-squares identification of a dynamic texture: C from the principal components of
// all frames, the states as the frames projected onto them, A as the least-squares fit
// between consecutive states, the noises as sample covariances of the residuals.
#include <algorithm>
#include <array>
#include <vector>

#include "dytex/Dytex.h"
#include "dytex/SequenceBlocks.h"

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

// Sequences taken together by the least squares of sequences read block by block.
constexpr int kSequenceBlock = 2048;

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Strided = Eigen::Map<const RowMajorMatrix, 0, Eigen::OuterStride<>>;

// The working memory of one block of sequences in the calling thread: the block (when it is
// made), its mean frames, one centred frame F (m x cols), and the states of two consecutive
// frames.
struct BlockScratch {
    using Shape = std::array<int, 2>;  // {m, n}
    explicit BlockScratch(const Shape& s)
        : F(s[0], kSequenceBlock), Xt(s[1], kSequenceBlock), Xprev(s[1], kSequenceBlock) {}
    cv::Mat frames, meanFrames, frameState;
    RowMajorMatrix F, Xt, Xprev;
};

// What one block adds to the least squares. The passes over the sequences fill what they need.
struct BlockSums {
    Eigen::MatrixXd scatter;  // m x m: sum of F F' (F centred frames, or their residuals F - C X)
    Eigen::VectorXd meanSum;  // m: sum of the sequences' mean frames (with a mean)
    Eigen::VectorXd x0;       // n: sum of the first states
    Eigen::MatrixXd S11, S21; // n x n: sums of x_{t-1} x_{t-1}' and x_t x_{t-1}', t >= 1
    Eigen::MatrixXd S0, Q;    // n x n: sums of (x_0 - mu0)(x_0 - mu0)' and of v v', v = x_t - A x_{t-1}
};

// Which sums a pass over the blocks takes.
enum class LsPass {
    Scatter,   // scatter of the centred frames (and the mean frames' sum)
    States,    // states X = C' F: scatter of the residuals, first-state and transition sums
    Residuals  // states again: first-state scatter about mu0 and state residuals under A
};

// One block of sequences [p0, p1): frame by frame, F = frame t minus the sequences' mean
// frames; the sums of `pass` (C, mu0 and A as far as the pass needs them).
BlockSums blockSums(const SequenceBlocks& Y, bool withMean, int p0, int p1, LsPass pass, const Eigen::MatrixXd& C,
                    const Eigen::VectorXd& mu0, const Eigen::MatrixXd& A) {
    const int tau = Y.tau(), m = Y.pixels(), n = static_cast<int>(C.cols()), N = Y.count();
    const int cols = p1 - p0;
    BlockScratch& b = threadScratch<BlockScratch>(BlockScratch::Shape{m, std::max(n, 1)});
    auto F = b.F.leftCols(cols);
    auto Xt = b.Xt.leftCols(cols);
    auto Xprev = b.Xprev.leftCols(cols);
    // A block of kSequenceBlock sequences outgrows the core's cache: a reader that can is
    // asked for one frame at a time, made straight into F, so that the block never leaves
    // the cache; otherwise the whole block is read and its frames copied into F.
    const bool byFrame = Y.cutsFrames();
    SequenceBlocks::Block Yb{nullptr, 0};
    if (byFrame)
        Y.prepareFrames(p0, cols, b.frameState);
    else
        Yb = Y.block(p0, cols, b.frames);
    const auto frameIntoF = [&](int t) {
        if (byFrame)
            Y.cutFrame(p0, cols, t, b.frameState, b.F.data(), static_cast<size_t>(b.F.cols()));
        else
            F = Strided(Yb.data + static_cast<size_t>(t) * m * Yb.stride, m, cols,
                        Eigen::OuterStride<>(static_cast<Eigen::Index>(Yb.stride)));
    };
    SequenceBlocks::Block means{nullptr, 0};
    if (withMean) {
        means = SequenceBlocks::layout(p0, cols, N, m, b.meanFrames);
        if (byFrame) {
            Y.meanFrames(
                [&](int t) {
                    frameIntoF(t);
                    return SequenceBlocks::Block{b.F.data(), static_cast<size_t>(b.F.cols())};
                },
                cols, means);
        } else {
            Y.meanFrames(Yb, cols, means);
        }
    }
    BlockSums s;
    if (pass != LsPass::Residuals) s.scatter = Eigen::MatrixXd::Zero(m, m);
    if (pass == LsPass::Scatter && withMean)
        s.meanSum = Strided(means.data, m, cols, Eigen::OuterStride<>(static_cast<Eigen::Index>(means.stride)))
                        .rowwise()
                        .sum();
    if (pass == LsPass::States) {
        s.x0 = Eigen::VectorXd::Zero(n);
        s.S11 = s.S21 = Eigen::MatrixXd::Zero(n, n);
    }
    if (pass == LsPass::Residuals) s.S0 = s.Q = Eigen::MatrixXd::Zero(n, n);
    for (int t = 0; t < tau; t++) {
        frameIntoF(t);
        if (withMean)
            F -= Strided(means.data, m, cols, Eigen::OuterStride<>(static_cast<Eigen::Index>(means.stride)));
        if (pass == LsPass::Scatter) {
            s.scatter.noalias() += F * F.transpose();
            continue;
        }
        Xt.noalias() = C.transpose() * F;
        if (pass == LsPass::States) {
            F.noalias() -= C * Xt;
            s.scatter.noalias() += F * F.transpose();
            if (t == 0) {
                s.x0 += Xt.rowwise().sum();
            } else {
                s.S11.noalias() += Xprev * Xprev.transpose();
                s.S21.noalias() += Xt * Xprev.transpose();
            }
        } else if (t == 0) {
            Xprev = Xt.colwise() - mu0;  // the centred first states, before they become x_{t-1}
            s.S0.noalias() += Xprev * Xprev.transpose();
        } else {
            Xprev = Xt - A * Xprev;  // v_t; below, Xprev takes x_t for the next frame
            s.Q.noalias() += Xprev * Xprev.transpose();
        }
        Xprev = Xt;
    }
    return s;
}

// The sums of every block of Y, added in block order: the same for any thread count.
BlockSums sumOverBlocks(const SequenceBlocks& Y, bool withMean, LsPass pass, const Eigen::MatrixXd& C,
                        const Eigen::VectorXd& mu0 = Eigen::VectorXd(), const Eigen::MatrixXd& A = Eigen::MatrixXd()) {
    const int P = Y.count();
    const int blocks = (P + kSequenceBlock - 1) / kSequenceBlock;
    std::vector<BlockSums> parts(blocks);
    forEachBlock(P, kSequenceBlock, [&](int p0, int p1) {
        parts[p0 / kSequenceBlock] = blockSums(Y, withMean, p0, p1, pass, C, mu0, A);
    });
    BlockSums total = std::move(parts[0]);
    const auto add = [](Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
        if (b.size() > 0) a += b;
    };
    for (int k = 1; k < blocks; k++) {
        add(total.scatter, parts[k].scatter);
        if (parts[k].meanSum.size() > 0) total.meanSum += parts[k].meanSum;
        if (parts[k].x0.size() > 0) total.x0 += parts[k].x0;
        add(total.S11, parts[k].S11);
        add(total.S21, parts[k].S21);
        add(total.S0, parts[k].S0);
        add(total.Q, parts[k].Q);
    }
    return total;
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
    CV_Assert(Ycube.size[2] > 0);
    learnLeastSquares(CubeSequences(Ycube));
}

void Dytex::learnLeastSquares(const SequenceBlocks& Y) {
    const int tau = Y.tau(), m = Y.pixels(), P = Y.count();
    const int n = dtopt.n;
    CV_Assert(P > 0);
    if (m != dtopt.m) DT_RAISE(cv::format("the sequences have %d pixels per frame, the model m=%d", m, dtopt.m));
    if (tau < 2) DT_RAISE("no video has two frames");

    // The data matrix Y (m x tau P, sequence p in the columns p tau .. p tau + tau - 1) is
    // never formed, nor are the states X = C' Y: every product with them is a sum over the
    // frames of blocks of sequences, taken in parallel. With NONZERO_YMEAN every sequence is
    // centred by its own mean; the model's mean is the average of those means.
    const int T = tau * P;
    checkStateDimension(n, m, T);
    const bool withMean = hasMean(dtopt.Yopt);
    Cvs = cv::Mat();
    isCvs = false;

    // Principal components: C spans the leading eigenvectors of Y Y' = sum of F F' over the
    // frames F of the blocks of sequences.
    const BlockSums first = sumOverBlocks(Y, withMean, LsPass::Scatter, Eigen::MatrixXd());
    if (withMean) {
        const Eigen::VectorXd mean = first.meanSum / P;
        cv::eigen2cv(mean, Ymean);
    }
    cv::Mat YY;
    cv::eigen2cv(first.scatter, YY);
    if (n == 0) {
        R = freshCovariance(R);
        R.fromScatter(YY, T, true);
        return;
    }
    cv::SVD svd(YY);
    C = svd.u.colRange(0, n).clone();
    const Eigen::MatrixXd Ce = Eigen::Map<const RowMajorMatrix>(C.ptr<double>(), m, n);

    // States X = C' Y: the scatter of the frame residuals E = Y - C X for R, and the sums
    // of the state pairs (x_{t-1}, x_t), taken only within each sequence.
    const BlockSums states = sumOverBlocks(Y, withMean, LsPass::States, Ce);
    cv::Mat E;
    cv::eigen2cv(states.scatter, E);
    R = freshCovariance(R);
    R.fromScatter(E, T, true);

    // Initial state: the first state of a single sequence, or the mean of the first states of
    // several. A = X2 pinv(X1) = (X2 X1') pinv(X1 X1'), pinv(X1) = X1' pinv(X1 X1'), so only
    // the n x n sums are decomposed.
    const Eigen::VectorXd mu = P == 1 ? Eigen::VectorXd(states.x0) : Eigen::VectorXd(states.x0 / P);
    cv::eigen2cv(mu, mu0);
    cv::Mat S11, S21, pinvS11;
    cv::eigen2cv(states.S11, S11);
    cv::eigen2cv(states.S21, S21);
    cv::invert(S11, pinvS11, cv::DECOMP_SVD);
    cv::Mat newA = S21 * pinvS11;
    A = newA;

    // S0: unbiased covariance of the first states about mu0 (zero for a single sequence);
    // Q: biased covariance of the state residuals x_t - A x_{t-1}.
    Eigen::MatrixXd Ae(n, n);
    cv::cv2eigen(A, Ae);
    const BlockSums residuals = sumOverBlocks(Y, withMean, LsPass::Residuals, Ce, mu, Ae);
    S0 = freshCovariance(S0);
    if (P == 1) {
        S0.mtx.setTo(0.0);
    } else {
        cv::Mat s0;
        cv::eigen2cv(residuals.S0, s0);
        S0.fromScatter(s0, P, true);
    }
    cv::Mat q;
    cv::eigen2cv(residuals.Q, q);
    Q = freshCovariance(Q);
    Q.fromScatter(q, T - P, false);
}
