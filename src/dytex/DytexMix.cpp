#include "dytex/DytexMix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "dytex/FiniteLikelihood.h"
#include "dytex/detail/LogSumExp.h"
#include "dytex/detail/Posteriors.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"

DytexMix::DytexMix() = default;

DytexMix::DytexMix(DytexOptions op) : opt(op) {}

DytexMix::~DytexMix() = default;

// The filters of the source point at the source's components, so a copy starts without any.
DytexMix::DytexMix(const DytexMix& other)
    : opt(other.opt), dt(other.dt), alpha(other.alpha), classes(other.classes), source(other.source) {}

DytexMix& DytexMix::operator=(const DytexMix& other) {
    if (this != &other) {
        opt = other.opt;
        dt = other.dt;
        alpha = other.alpha;
        classes = other.classes;
        source = other.source;
        kfb.clear();
    }
    return *this;
}

// Moving a vector keeps its element storage, so the moved filters still point at the
// components they were built for, now owned by this object.
DytexMix::DytexMix(DytexMix&& other) noexcept
    : opt(other.opt), dt(std::move(other.dt)), alpha(std::move(other.alpha)),
      classes(std::move(other.classes)), kfb(std::move(other.kfb)), source(std::move(other.source)) {
    other.kfb.clear();
}

DytexMix& DytexMix::operator=(DytexMix&& other) noexcept {
    if (this != &other) {
        opt = other.opt;
        dt = std::move(other.dt);
        alpha = std::move(other.alpha);
        classes = std::move(other.classes);
        kfb = std::move(other.kfb);
        source = std::move(other.source);
        other.kfb.clear();
    }
    return *this;
}

namespace {

// A sequence of tau frames of zeros scored by filter i: any sequence, since the scores that
// cannot be computed come from the model, not from the frames.
void requireFiniteLikelihood(DytexKalmanFilter& kf, size_t i, int tau) {
    if (tau < 1 || kf.cache_dt->C.rows < 1) return;
    cv::Mat zeros = MatVid::create(tau, kf.cache_dt->C.rows, 1, CV_64F);
    zeros.setTo(0.0);
    cv::Mat l;
    kf.loglikeCube(zeros, l, false);
    const std::string fault = likelihoodFault(kf, l.ptr<double>(), 1, tau);
    if (!fault.empty())
        DT_RAISE(cv::format("component %d cannot give a finite log-likelihood: a sequence of %d frames "
                            "scores %g",
                            static_cast<int>(i) + 1, tau, l.at<double>(0, 0)) +
                 unrepresentedPart(*kf.cache_dt, l.at<double>(0, 0)));
}

}  // namespace

void DytexMix::setupKFB(int tau) {
    kfb.clear();
    for (size_t i = 0; i < dt.size(); i++)
        if (dt[i].C.empty())
            DT_RAISE("component " + std::to_string(i + 1) + " is a blank placeholder without a model");
    // The components' covariance recursions are independent: they run in parallel. Each
    // filter scores one sequence at once, so that a component that cannot give a finite
    // log-likelihood stops the caller here, before anything is scored with it.
    std::vector<std::optional<DytexKalmanFilter>> built(dt.size());
    runUnitsInOrder(static_cast<int>(dt.size()), [&](int i) {
        built[i].emplace(dt[i], tau);
        requireFiniteLikelihood(*built[i], i, tau);
    });
    kfb.reserve(dt.size());
    for (std::optional<DytexKalmanFilter>& filter : built) kfb.push_back(std::move(*filter));
}

namespace {

// Fails unless every component has the filter that setupKFB built for it.
void requireOwnFilters(const DytexMix& mix) {
    const size_t K = mix.dt.size();
    bool ownFilters = mix.kfb.size() == K && mix.alpha.size() == K;
    for (size_t j = 0; ownFilters && j < K; j++) ownFilters = mix.kfb[j].cache_dt == &mix.dt[j];
    if (!ownFilters) DT_RAISE("getClasses: the mixture has no filters for its components (call setupKFB first)");
}

// LL (N x K): ln(alpha_j) + the log-likelihoods of the N sequences under component j, which
// score(l) writes into row j of l (K x N) for every component at once.
// A score that is not finite, other than the -inf of a component that puts the sequence outside
// its support, stops the labelling: NaN or +inf would win every comparison.
template <class Score>
cv::Mat weightedLogLikelihoods(const DytexMix& mix, int N, int tau, Score score) {
    requireOwnFilters(mix);
    const int K = static_cast<int>(mix.dt.size());
    cv::Mat LL(N, K, CV_64F);
    if (K == 0) return LL;
    cv::Mat l;
    score(l);
    for (int j = 0; j < K; j++) {
        const std::string fault = likelihoodFault(mix.kfb[j], l.ptr<double>(j), N, tau);
        if (!fault.empty())
            DT_RAISE(cv::format("component %d cannot give a finite log-likelihood: ", j + 1) + fault);
    }
    for (int j = 0; j < K; j++) {
        const double logw = std::log(mix.alpha[j]);
        const double* lj = l.ptr<double>(j);
        for (int i = 0; i < N; i++) LL.at<double>(i, j) = lj[i] + logw;
    }
    return LL;
}

// Appends the 1-based label of each row of LL: the label of the row's posteriors, as EM
// labels its sequences. Blocks of rows in parallel. A row of -inf alone has no posteriors
// (0/0): the sequence is outside every component's support, and no label would be right.
void appendLabels(const DytexMix& mix, const cv::Mat& LL, std::vector<int>& classes_out) {
    const int unexplained = DytexMix::firstUnexplained(LL);
    if (unexplained >= 0)
        DT_RAISE(cv::format("no component of the mixture%s can explain sequence %d of %d: every component gives "
                            "it log-likelihood -inf",
                            mix.source.empty() ? "" : (" " + mix.source).c_str(), unexplained + 1, LL.rows));
    const size_t first = classes_out.size();
    classes_out.resize(first + LL.rows);
    forEachBlock(LL.rows, 1024, [&](int i0, int i1) {
        std::vector<double> z(LL.cols);
        for (int i = i0; i < i1; i++) {
            dytex_detail::posteriorRow(LL.ptr<double>(i), LL.cols, z.data());
            classes_out[first + i] = dytex_detail::labelOf(z.data(), LL.cols);
        }
    });
}

}  // namespace

void DytexMix::getClasses(const std::vector<cv::Mat>& Y, cv::Mat& LLm) {
    CV_Assert(!Y.empty());
    const int tau = Y[0].dims == 3 ? Y[0].size[0] : Y[0].cols;
    LLm = weightedLogLikelihoods(*this, static_cast<int>(Y.size()), tau, [&](cv::Mat& l) {
        DytexKalmanFilter::loglikeAll(kfb, Y, l, false);
    });
}

void DytexMix::getClasses(const std::vector<cv::Mat>& Y, std::vector<int>& classes_out) {
    if (Y.empty()) return;
    cv::Mat LL;
    getClasses(Y, LL);
    appendLabels(*this, LL, classes_out);
}

void DytexMix::getClasses(const cv::Mat& Ycube, cv::Mat& LLm) {
    checkSequenceCube(Ycube, "getClasses");
    LLm = weightedLogLikelihoods(*this, Ycube.size[2], Ycube.size[0], [&](cv::Mat& l) {
        DytexKalmanFilter::loglikeCubeAll(kfb, Ycube, l, false);
    });
}

void DytexMix::getClasses(const cv::Mat& Ycube, std::vector<int>& classes_out) {
    cv::Mat LL;
    getClasses(Ycube, LL);
    appendLabels(*this, LL, classes_out);
}

int DytexMix::firstUnexplained(const cv::Mat& LL) {
    CV_Assert(LL.type() == CV_64F && LL.dims == 2);
    const double minusInfinity = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < LL.rows; i++) {
        const double* row = LL.ptr<double>(i);
        if (std::all_of(row, row + LL.cols, [&](double v) { return v == minusInfinity; })) return i;
    }
    return -1;
}

// Column-wise log-sum-exp.
cv::Mat DytexMix::logtrick(const cv::Mat& lA) {
    CV_Assert(lA.type() == CV_64F && lA.dims == 2);
    cv::Mat result(1, lA.cols, CV_64F);
    for (int c = 0; c < lA.cols; c++)
        result.at<double>(0, c) =
            dytex_detail::logSumExp(lA.ptr<double>(0) + c, lA.rows, lA.step1());
    return result;
}

cv::Mat DytexMix::convertmovie(const cv::Mat& Y, int& sx, int& sy, int& sc, int& cnorm) {
    if (Y.dims != 3) return cv::Mat();
    sy = Y.size[1];
    sx = Y.size[2];
    sc = 1;
    cv::Mat out = MatVid::vectorize(Y, true);
    cnorm = 0;  // only three-channel input is ever rescaled, and volumes have one channel
    return out;
}

bool DytexMix::IsGT2(int i) { return i > 2; }

Dytex DytexMix::initcluster_doretto(const std::vector<cv::Mat>& Y, const DytexOptions& param) {
    Dytex d(param);
    d.learnLeastSquares(Y);
    return d;
}

Dytex DytexMix::initcluster_doretto(const cv::Mat& Ycube, const DytexOptions& param) {
    Dytex d(param);
    d.learnLeastSquaresCube(Ycube);
    return d;
}

Dytex DytexMix::initcluster_doretto(const SequenceBlocks& Y, const DytexOptions& param) {
    Dytex d(param);
    d.learnLeastSquares(Y);
    return d;
}
