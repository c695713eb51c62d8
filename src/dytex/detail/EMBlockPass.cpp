#include "dytex/detail/EMBlockPass.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "dytex/detail/DytexMixEMSteps.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace dytex_detail {

namespace {

// Blocks whose sums are made by one parallel unit.
constexpr int kSumsPerUnit = 64;

// The matrices of a WeightedSums, and Lambda as the last field.
constexpr int kSumFields = 9;
cv::Mat& sumField(WeightedSums& s, int f) {
    cv::Mat* const fields[] = {&s.G0, &s.Glast, &s.Grest, &s.Hsum, &s.Gamma, &s.xsum, &s.x0sum, &s.ybarsum};
    return *fields[f];
}

// The predicted and smoothed means and the log-likelihoods of one block under every component,
// and the block's frames and mean frames when they are made rather than read in place.
struct PassBuffers {
    // {components, rows of the widest means (tau n), columns}
    using Shape = std::array<int, 3>;
    explicit PassBuffers(const Shape& s)
        : pred(s[0], RowMatrix(s[1], s[2])), means(s[0], RowMatrix(s[1], s[2])), lik(s[0], s[2]),
          z(s[2]) {}
    std::vector<RowMatrix> pred, means;
    RowMatrix lik;
    std::vector<double> z;
    cv::Mat frames, meanFrames;
};

}  // namespace

EMBlockPass::EMBlockPass(const SequenceBlocks& Y, bool withMeans, std::vector<WeightedSums>* keep)
    : Y_(Y), withMeans_(withMeans), partial_(keep != nullptr ? *keep : ownPartial_) {
    CV_Assert(Y.count() > 0 && Y.tau() > 0);
}

void EMBlockPass::begin(int K) {
    K_ = K;
    haveSums_ = false;
    smoothers_.clear();
    smoothers_.resize(K);
    means_.assign(K, Eigen::VectorXd());
}

void EMBlockPass::prepare(int j, const Dytex& d, const DytexOptions& opt) {
    if (d.C.rows != Y_.pixels())
        DT_RAISE(cv::format("frames have %d pixels, the model m=%d", Y_.pixels(), d.C.rows));
    smoothers_[j] =
        std::make_unique<CubeSmoother>(Y_.tau(), Y_.count(), d, opt.Yopt == DytexOptions::NONZERO_YMEAN);
    means_[j] = componentMean(d, opt);
}

double EMBlockPass::run(const std::vector<double>& alpha, bool withSums, cv::Mat& LL,
                        cv::Mat& Z) {
    const int m = Y_.pixels(), N = Y_.count(), K = K_;
    CV_Assert(static_cast<int>(alpha.size()) == K);
    LL.create(N, K, CV_64F);
    Z.create(N, K, CV_64F);
    lse_.resize(N);
    std::vector<double> logAlpha(K);
    for (int j = 0; j < K; j++) logAlpha[j] = std::log(alpha[j]);

    const int blocks = (N - 1) / kEMBlock + 1;
    if (withSums) {
        // Slot b K + j holds block b's sums of component j, shaped by that component.
        // Made in parallel: a pass of many blocks holds many small matrices.
        partial_.resize(static_cast<size_t>(blocks) * K, WeightedSums(0, 0));
        forEachBlock(blocks, kSumsPerUnit, [&](int b0, int b1) {
            for (int j = 0; j < K; j++) {
                if (!filtered(j)) continue;
                const int n = smoothers_[j]->states();
                for (int b = b0; b < b1; b++) {
                    WeightedSums& s = partial_[static_cast<size_t>(b) * K + j];
                    if (s.G0.rows != n || s.Gamma.rows != m) s = WeightedSums(n, m);
                }
            }
        });
    }

    forEachBlock(N, kEMBlock,
                 [&](int j0, int j1) { runBlock(j0, j1, logAlpha, withSums, LL, Z); });

    double total = 0.0;
    for (int i = 0; i < N; i++) total += lse_[i];

    if (withSums) {
        sums_.resize(K, WeightedSums(0, 0));
        for (int j = 0; j < K; j++)
            if (filtered(j)) sums_[j] = WeightedSums(smoothers_[j]->states(), m);
        // Every sum is added over the blocks in block order, element by element, as
        // WeightedSums::add does; the sums of different components and fields are
        // independent, so they are added in parallel.
        forEachBlock(K * kSumFields, 1, [&](int u, int) {
            const int j = u / kSumFields, f = u % kSumFields;
            if (!filtered(j)) return;
            WeightedSums& s = sums_[j];
            for (int b = 0; b < blocks; b++) {
                WeightedSums& part = partial_[static_cast<size_t>(b) * K + j];
                if (f == kSumFields - 1)
                    s.Lambda += part.Lambda;
                else
                    eigenView(sumField(s, f)) += eigenView(sumField(part, f));
            }
        });
    }
    haveSums_ = withSums;
    return total;
}

void EMBlockPass::runBlock(int j0, int j1, const std::vector<double>& logAlpha, bool withSums,
                           cv::Mat& LL, cv::Mat& Z) {
    const int tau = Y_.tau(), m = Y_.pixels(), N = Y_.count(), K = K_;
    const int cols = j1 - j0;
    int widest = 0;
    for (int j = 0; j < K; j++)
        if (filtered(j)) widest = std::max(widest, smoothers_[j]->states());
    PassBuffers& buf =
        threadScratch<PassBuffers>(PassBuffers::Shape{K, tau * widest, std::min(N, kEMBlock)});
    auto pred = [&](int j) { return buf.pred[j].topLeftCorner(tau * smoothers_[j]->states(), cols); };
    auto means = [&](int j) { return buf.means[j].topLeftCorner(tau * smoothers_[j]->states(), cols); };
    const SequenceBlocks::Block Yb = Y_.block(j0, cols, buf.frames);

    // The filter of every component advances a frame at a time, so that each frame of the
    // block comes from memory once, for the first component, and from cache for the others.
    for (int t = 0; t < tau; t++) {
        bool first = true;
        for (int j = 0; j < K; j++) {
            if (!filtered(j)) continue;
            smoothers_[j]->filterStep(t, Yb.data, Yb.stride, cols, pred(j), means(j), buf.lik.row(j).data(),
                                      first);
            first = false;
        }
    }
    // The smoothers; the log-likelihoods plus the log weight.
    for (int j = 0; j < K; j++) {
        if (!filtered(j)) {
            for (int i = j0; i < j1; i++) LL.ptr<double>(i)[j] = -1e300;
            continue;
        }
        smoothers_[j]->smoothBack(cols, pred(j), means(j));
        const double* lik = buf.lik.row(j).data();
        for (int i = 0; i < cols; i++) LL.ptr<double>(j0 + i)[j] = lik[i] + logAlpha[j];
    }

    // Posteriors, normalised in the log domain.
    for (int i = j0; i < j1; i++) lse_[i] = emPosteriorRow(LL.ptr<double>(i), K, Z.ptr<double>(i));
    if (!withSums) return;

    // The sums of the M-step, from the block's frames and smoothed means still in cache.
    const Eigen::Index stride = static_cast<Eigen::Index>(Yb.stride);
    const FrameBlock Y{Yb.data, tau, m, stride};
    // The mean frames lie as the block's first frame does, for the same reason.
    SequenceBlocks::Block ybar{nullptr, 1};
    if (withMeans_) {
        ybar = SequenceBlocks::layout(j0, cols, N, m, buf.meanFrames);
        Y_.meanFrames(Yb, cols, ybar);
    }
    const ConstMatrixMap Ybar(ybar.data, m, cols, Eigen::OuterStride<>(static_cast<Eigen::Index>(ybar.stride)));
    const int b = j0 / kEMBlock;
    for (int j = 0; j < K; j++) {
        if (!filtered(j)) continue;
        const RowMatrix& means = buf.means[j];
        for (int i = 0; i < cols; i++) buf.z[i] = Z.ptr<double>(j0 + i)[j];
        WeightedSums& s = partial_[static_cast<size_t>(b) * K + j];
        s.setZero();
        s.addBlock({means.data(), tau, smoothers_[j]->states(), means.cols()}, Y, buf.z.data(),
                   cols, means_[j], withMeans_ ? &Ybar : nullptr);
    }
}

void EMBlockPass::update(int j, Dytex& d, double Nhat, const DytexOptions& opt,
                         const DytexRegOptions& regopt) const {
    CV_Assert(haveSums_ && filtered(j));
    emUpdateFromSums(d, sums_[j], smoothers_[j]->Vt(), smoothers_[j]->Vt1(), Nhat, opt, regopt);
}

}  // namespace dytex_detail
