// Least-squares identification of a dynamic texture from sequences read a block at a time
// (SequenceBlocks): the data matrix is never formed, only its m x m and n x n sums, each a
// sum over the frames of blocks of sequences taken in parallel. C spans the principal
// components of all frames, the states are the frames projected onto them, A is the
// least-squares fit between consecutive states, the noises are sample covariances of the
// residuals.
#include <algorithm>
#include <vector>

#include "dytex/Dytex.h"
#include "video/SequenceBlocks.h"
#include "dytex/detail/LeastSquaresShared.h"

#include "dytex/detail/RowMajor.h"
#include <Eigen/Dense>
#include <opencv2/core/eigen.hpp>

#include "utils/parallelUnits.h"
#include "utils/raise.h"

using dytex_detail::checkStateDimension;
using dytex_detail::freshCovariance;
using dytex_detail::hasMean;

namespace {

// Sequences taken together by the least squares of sequences read block by block.
constexpr int kLeastSquaresBlock = 2048;

using dytex_detail::ConstMatrixMap;
using dytex_detail::RowMatrix;

// The working memory of one block of sequences in the calling thread: the block (when it is
// made), its mean frames, one centred frame F (m x cols), and the states of two consecutive
// frames.
struct BlockScratch {
    struct Shape {
        int m = 0;  // pixels per frame
        int n = 0;  // states
        bool operator==(const Shape& o) const { return m == o.m && n == o.n; }
    };
    explicit BlockScratch(const Shape& s)
        : F(s.m, kLeastSquaresBlock), Xt(s.n, kLeastSquaresBlock), Xprev(s.n, kLeastSquaresBlock) {}
    cv::Mat frames, meanFrames, frameState;
    RowMatrix F, Xt, Xprev;
};

// What one block adds to the least squares. The passes over the sequences fill what they need.
struct LeastSquaresSums {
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
LeastSquaresSums sumsOfBlock(const SequenceBlocks& Y, bool withMean, int p0, int p1, LsPass pass, const Eigen::MatrixXd& C,
                    const Eigen::VectorXd& mu0, const Eigen::MatrixXd& A) {
    const int tau = Y.tau(), m = Y.pixels(), n = static_cast<int>(C.cols()), N = Y.count();
    const int cols = p1 - p0;
    BlockScratch& b = threadScratch<BlockScratch>(BlockScratch::Shape{m, std::max(n, 1)});
    auto F = b.F.leftCols(cols);
    auto Xt = b.Xt.leftCols(cols);
    auto Xprev = b.Xprev.leftCols(cols);
    // A block of kLeastSquaresBlock sequences outgrows the core's cache: a reader that can is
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
            F = ConstMatrixMap(Yb.data + static_cast<size_t>(t) * m * Yb.stride, m, cols,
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
    LeastSquaresSums s;
    if (pass != LsPass::Residuals) s.scatter = Eigen::MatrixXd::Zero(m, m);
    if (pass == LsPass::Scatter && withMean)
        s.meanSum = ConstMatrixMap(means.data, m, cols, Eigen::OuterStride<>(static_cast<Eigen::Index>(means.stride)))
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
            F -= ConstMatrixMap(means.data, m, cols, Eigen::OuterStride<>(static_cast<Eigen::Index>(means.stride)));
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
LeastSquaresSums leastSquaresSums(const SequenceBlocks& Y, bool withMean, LsPass pass, const Eigen::MatrixXd& C,
                        const Eigen::VectorXd& mu0 = Eigen::VectorXd(), const Eigen::MatrixXd& A = Eigen::MatrixXd()) {
    const int P = Y.count();
    const int blocks = (P + kLeastSquaresBlock - 1) / kLeastSquaresBlock;
    std::vector<LeastSquaresSums> parts(blocks);
    forEachBlock(P, kLeastSquaresBlock, [&](int p0, int p1) {
        parts[p0 / kLeastSquaresBlock] = sumsOfBlock(Y, withMean, p0, p1, pass, C, mu0, A);
    });
    LeastSquaresSums total = std::move(parts[0]);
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

}  // namespace

void Dytex::learnLeastSquaresCube(const cv::Mat& Ycube) {
    learnLeastSquares(CubeSequences(checkSequenceCube(Ycube, "learnLeastSquaresCube")));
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
    const LeastSquaresSums first = leastSquaresSums(Y, withMean, LsPass::Scatter, Eigen::MatrixXd());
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
    const Eigen::MatrixXd Ce = Eigen::Map<const RowMatrix>(C.ptr<double>(), m, n);

    // States X = C' Y: the scatter of the frame residuals E = Y - C X for R, and the sums
    // of the state pairs (x_{t-1}, x_t), taken only within each sequence.
    const LeastSquaresSums states = leastSquaresSums(Y, withMean, LsPass::States, Ce);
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
    const LeastSquaresSums residuals = leastSquaresSums(Y, withMean, LsPass::Residuals, Ce, mu, Ae);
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
