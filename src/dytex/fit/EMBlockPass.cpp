#include "dytex/fit/EMBlockPass.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dytex/DytexMix.h"
#include "dytex/FiniteLikelihood.h"
#include "dytex/detail/ComponentMean.h"
#include "dytex/fit/EMSteps.h"
#include "dytex/detail/Posteriors.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace dytex_detail {

namespace {

// Doubles of the sums added over the blocks by one parallel unit: a cache line.
constexpr size_t kSumsPerUnit = 64 / sizeof(double);

// The predicted and smoothed means and the log-likelihoods of one block under every component,
// and the block's frames and mean frames when they are made rather than read in place.
struct PassBuffers {
    struct Shape {
        int components = 0;
        int rows = 0;  // of the widest means, tau n
        int cols = 0;  // sequences in a block
        bool operator==(const Shape& o) const {
            return components == o.components && rows == o.rows && cols == o.cols;
        }
    };
    explicit PassBuffers(const Shape& s)
        : pred(s.components, RowMatrix(s.rows, s.cols)), means(s.components, RowMatrix(s.rows, s.cols)),
          lik(s.components, s.cols), z(s.cols) {}
    std::vector<RowMatrix> pred, means;
    RowMatrix lik;
    std::vector<double> z;
    cv::Mat frames, meanFrames;
};

}  // namespace

EMBlockPass::EMBlockPass(const SequenceBlocks& Y, bool withMeans, EMRunMemory* memory)
    : Y_(Y), withMeans_(withMeans), memory_(memory != nullptr ? *memory : ownMemory_) {
    CV_Assert(Y.count() > 0 && Y.tau() > 0);
}

void EMBlockPass::begin(int K) {
    K_ = K;
    haveSums_ = false;
    smoothers_.clear();
    smoothers_.resize(K);
    models_.assign(K, nullptr);
    means_.assign(K, Eigen::VectorXd());
}

void EMBlockPass::prepare(int j, const Dytex& d, const DytexOptions& opt) {
    if (d.C.rows != Y_.pixels())
        DT_RAISE(cv::format("frames have %d pixels, the model m=%d", Y_.pixels(), d.C.rows));
    smoothers_[j] =
        std::make_unique<CubeSmoother>(Y_.tau(), Y_.count(), d, opt.Yopt == DytexOptions::NONZERO_YMEAN);
    // Statistics from covariances without a correct digit would give the M-step an invalid
    // model while the log-likelihood, from the forward filter, stays finite.
    if (smoothers_[j]->lostFrame() >= 0)
        DT_RAISE(cv::format("component %d: the smoothed state covariance of frame %d exceeds twice "
                            "the filtered one; the smoother has lost its accuracy",
                            j + 1, smoothers_[j]->lostFrame()));
    models_[j] = &d;
    means_[j] = componentMean(d, d.C.rows, opt.Yopt == DytexOptions::NONZERO_YMEAN);
}

double EMBlockPass::run(const std::vector<double>& alpha, bool withSums, cv::Mat& LL,
                        cv::Mat& Z) {
    const int N = Y_.count(), K = K_;
    CV_Assert(static_cast<int>(alpha.size()) == K);
    // Left uninitialised: the blocks write every element, each in its own thread, so that
    // fresh pages are first touched in parallel.
    LL.create(N, K, CV_64F);
    Z.create(N, K, CV_64F);
    memory_.lse.create(1, N, CV_64F);
    std::vector<double> logAlpha(K);
    for (int j = 0; j < K; j++) logAlpha[j] = std::log(alpha[j]);

    const int blocks = (N - 1) / kEMBlock + 1;
    if (withSums) layOutSums(blocks);

    forEachBlock(N, kEMBlock,
                 [&](int j0, int j1) { runBlock(j0, j1, logAlpha, withSums, LL, Z); });

    const double* lse = memory_.lse.ptr<double>();
    double total = 0.0;
    for (int i = 0; i < N; i++) total += lse[i];
    if (!std::isfinite(total)) requireFiniteLikelihoods(LL, logAlpha);

    if (withSums) addBlockSums(blocks);
    haveSums_ = withSums;
    return total;
}

bool EMBlockPass::finiteSequence(int i) const {
    cv::Mat buffer;
    const SequenceBlocks::Block b = Y_.block(i, 1, buffer);
    const size_t values = static_cast<size_t>(Y_.tau()) * Y_.pixels();
    for (size_t e = 0; e < values; e++)
        if (!std::isfinite(b.data[e * b.stride])) return false;
    return true;
}

void EMBlockPass::requireFiniteLikelihoods(const cv::Mat& LL, const std::vector<double>& logAlpha) const {
    // -inf is what a zero weight gives, or a component whose innovation covariance is
    // singular (R not positive definite); any other score that is not finite comes from a
    // sequence that holds such a value, or cannot be computed from the component.
    for (int j = 0; j < K_; j++) {
        if (!prepared(j)) continue;
        const bool zeroDensity = logAlpha[j] == -HUGE_VAL || singularObservationNoise(*models_[j]);
        for (int i = 0; i < LL.rows; i++) {
            const double ll = LL.ptr<double>(i)[j];
            if (std::isfinite(ll) || (zeroDensity && ll == -HUGE_VAL)) continue;
            if (!finiteSequence(i))
                DT_RAISE(cv::format("training sequence %d of %d holds a value that is not finite (NaN or infinity)",
                                    i + 1, LL.rows));
            DT_RAISE(cv::format("component %d cannot give a finite log-likelihood: training sequence %d of %d "
                                "scores %g",
                                j + 1, i + 1, LL.rows, ll) +
                     unrepresentedPart(*models_[j], ll));
        }
    }
    // A sequence outside the support of every component has no posteriors (0/0): no
    // M-step can follow.
    const int unexplained = DytexMix::firstUnexplained(LL);
    if (unexplained >= 0)
        DT_RAISE(cv::format("no component can explain training sequence %d of %d: every component gives it "
                            "log-likelihood -inf",
                            unexplained + 1, LL.rows));
}

void EMBlockPass::layOutSums(int blocks) {
    const int m = Y_.pixels();
    offset_.assign(K_, 0);
    stride_ = 0;
    size_t widest = 0;
    for (int j = 0; j < K_; j++) {
        offset_[j] = stride_;
        if (!prepared(j)) continue;
        const size_t size = WeightedSums::layout(smoothers_[j]->states(), m).size;
        stride_ += size;
        widest = std::max(widest, size);
    }
    // Room for the most components of the runs to come, so that a growing mixture does
    // not make the store again.
    const size_t needed = static_cast<size_t>(blocks) *
                          std::max(stride_, widest * static_cast<size_t>(std::max(memory_.components, 0)));
    if (needed > static_cast<size_t>(std::numeric_limits<int>::max()))
        DT_RAISE(cv::format("the sums of %d blocks of sequences take more than %d values", blocks,
                            std::numeric_limits<int>::max()));
    // Grown, never shrunk: a later pass with fewer components reuses the pages.
    if (memory_.blockSums.total() < needed) memory_.blockSums.create(1, static_cast<int>(needed), CV_64F);
    if (memory_.totals.total() < stride_) memory_.totals.create(1, static_cast<int>(stride_), CV_64F);
}

void EMBlockPass::addBlockSums(int blocks) {
    const int m = Y_.pixels();
    const double* parts = memory_.blockSums.ptr<double>();
    double* totals = memory_.totals.ptr<double>();
    // Every value is added over the blocks in block order, from zero, as WeightedSums::add
    // would add whole blocks; the values are independent, so the blocks' sums are read a
    // cache line of values at a time, the lines in parallel.
    const size_t stride = stride_;
    const int units = static_cast<int>((stride + kSumsPerUnit - 1) / kSumsPerUnit);
    forEachBlock(units, 1, [&](int u0, int u1) {
        const size_t e0 = static_cast<size_t>(u0) * kSumsPerUnit;
        const size_t e1 = std::min(stride, static_cast<size_t>(u1) * kSumsPerUnit);
        for (size_t e = e0; e < e1; e++) totals[e] = 0.0;
        for (int b = 0; b < blocks; b++) {
            const double* part = parts + static_cast<size_t>(b) * stride;
            for (size_t e = e0; e < e1; e++) totals[e] += part[e];
        }
    });
    sums_.clear();
    for (int j = 0; j < K_; j++)
        sums_.push_back(prepared(j) ? WeightedSums(smoothers_[j]->states(), m, totals + offset_[j])
                                    : WeightedSums(0, 0));
}

void EMBlockPass::runBlock(int j0, int j1, const std::vector<double>& logAlpha, bool withSums,
                           cv::Mat& LL, cv::Mat& Z) {
    const int tau = Y_.tau(), m = Y_.pixels(), N = Y_.count(), K = K_;
    const int cols = j1 - j0;
    int widest = 0;
    for (int j = 0; j < K; j++)
        if (prepared(j)) widest = std::max(widest, smoothers_[j]->states());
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
            if (!prepared(j)) continue;
            smoothers_[j]->filterStep(t, Yb.data, Yb.stride, cols, pred(j), means(j), buf.lik.row(j).data(),
                                      first);
            first = false;
        }
    }
    // The smoothers; the log-likelihoods plus the log weight.
    for (int j = 0; j < K; j++) {
        if (!prepared(j)) {
            for (int i = j0; i < j1; i++) LL.ptr<double>(i)[j] = -1e300;
            continue;
        }
        smoothers_[j]->smoothBack(cols, pred(j), means(j));
        const double* lik = buf.lik.row(j).data();
        for (int i = 0; i < cols; i++) LL.ptr<double>(j0 + i)[j] = lik[i] + logAlpha[j];
    }

    // Posteriors, normalised in the log domain.
    double* lse = memory_.lse.ptr<double>();
    for (int i = j0; i < j1; i++) lse[i] = posteriorRow(LL.ptr<double>(i), K, Z.ptr<double>(i));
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
    double* blockSums = memory_.blockSums.ptr<double>() + static_cast<size_t>(j0 / kEMBlock) * stride_;
    for (int j = 0; j < K; j++) {
        if (!prepared(j)) continue;
        const RowMatrix& means = buf.means[j];
        for (int i = 0; i < cols; i++) buf.z[i] = Z.ptr<double>(j0 + i)[j];
        const int n = smoothers_[j]->states();
        const WeightedSums::Layout layout = WeightedSums::layout(n, m);
        double* slot = blockSums + offset_[j];
        std::fill(slot, slot + layout.size, 0.0);
        WeightedSums s(n, m, slot);
        s.addBlock({means.data(), tau, n, means.cols()}, Y, buf.z.data(), cols, means_[j],
                   withMeans_ ? &Ybar : nullptr);
        slot[layout.Lambda] = s.Lambda;
    }
}

void EMBlockPass::update(int j, Dytex& d, double Nhat, const DytexOptions& opt,
                         const DytexRegOptions& regopt) const {
    CV_Assert(haveSums_ && prepared(j));
    emUpdateFromSums(d, sums_[j], smoothers_[j]->Vt(), smoothers_[j]->Vt1(), Nhat, opt, regopt);
}

}  // namespace dytex_detail
