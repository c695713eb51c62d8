// The covariance recursion does not depend on the observations: it runs once per smoother
// (KalmanCore) and every covariance is shared by all sequences. The state means of a block of
// sequences advance together as the columns of one n x block matrix, in the whitened form
// of KalmanMeanStep; a block's filtered means are overwritten by the smoothed ones in a
// buffer of tau frames, which smoothSequences then stores in the caller's layout.
#include "dytex/detail/KalmanSmoother.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dytex/Dytex.h"
#include "dytex/detail/BlockFilterStep.h"
#include "dytex/detail/ComponentMean.h"
#include "dytex/detail/RowMajor.h"
#include "dytex/detail/SequenceBlock.h"
#include "dytex/detail/KalmanBackward.h"
#include "dytex/detail/KalmanCore.h"
#include "dytex/detail/KalmanMeanStep.h"
#include "dytex/detail/ObservationBlocks.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"

namespace dytex_detail {

// Everything of the recursion that does not depend on the observations.
struct SmootherCovariances {
    cv::Mat Vt1t;     // tau x n x n, P_{t|t-1}
    cv::Mat Vtt;      // tau x n x n, P_{t|t}
    cv::Mat term1;    // 1 x tau, ln det(C P_{t|t-1} C' + R)
    cv::Mat Jt;       // tau x n x n, smoother gains (frames 0 .. tau-2 used)
    // The means' backward step in the two-filter form (KalmanBackward), frames 0 .. tau-2:
    // x_{t|T} = E_t x_{t|t} + Ks_t z_{t+1}, z_t = Mz_t z_{t+1} + Mu_t Qc' W y_t.
    bool twoFilter = false;
    // Frame t's smoothed mean by the gain (byGain[t]) or by the two-filter form; the
    // information vectors run down to frame lowestTwoFilter + 1 (-1: no frame takes them).
    std::vector<char> byGain;
    int lowestTwoFilter = -1;
    cv::Mat Et, Kst, Mzt;  // tau x n x n
    cv::Mat Mut;           // tau x n x k
    RowMatrix Rc;          // the whitened observation factor (KalmanCore::observationFactor)
    cv::Mat Vthat;    // tau x n x n, smoothed covariances
    cv::Mat Vtt1hat;  // (tau-1) x n x n, smoothed lag-one covariances; empty for tau = 1
    MeanStepCaches step;        // factors of the mean step
    WhiteningWeights weights;   // its constant side
    int k = 0;                  // columns of the whitened factors
    int lostFrame = -1;         // see CubeSmoother::lostFrame
};

namespace {

// How many roundings of the recursion's magnitudes a smoothed covariance may stray past its
// bounds before it counts as lost (per state).
constexpr double kLostCovariance = 64.0;

// The largest absolute row sum, a bound on how much a product by M grows the rounding of
// its right-hand side.
double normInf(const ConstMatrixRef& M) { return M.cwiseAbs().rowwise().sum().maxCoeff(); }

// The two forms of a smoothed mean carry different rounding, in units of that of the means
// themselves and given by the model alone:
//  - the gain form x_{t|T} = x_{t|t} + J_t (x_{t+1|T} - A x_{t|t}) adds 1 + |J_t| (1 + |A|)
//    and carries the rounding of x_{t+1|T} through J_t: e_t = |S_t| with
//    S_t = (1 + |J_t| (1 + |A|)) I + J_t S_{t+1}, a product of the gains themselves, which
//    stays small where the frames pin the state down, but grows without bound where J_t is
//    near A^-1 (directions without state noise that A contracts, a huge prior);
//  - the two-filter form E_t x_{t|t} + Ks_t z_{t+1} (E_t = I - Ks_t Z A) never goes through
//    J_t, but cancels terms of the size of Ks_t Z A x_{t|t} down to the mean, with Ks_t and
//    E_t from the joint update's factor Rj, whose condition grows with |H|:
//    1 + |E_t| + |Ks_t| |Z A| (1 + |H|), which grows like the signal-to-noise ratio (and
//    like the square of a row of C far longer than the others).
// A frame keeps the two-filter form up to a bound of kModestRounding, and beyond it takes the
// form of the smaller bound; after a two-filter frame the gain form starts again from that
// frame's bound.
struct MeanRounding {
    explicit MeanRounding(int n) : S(RowMatrix::Identity(n, n)), next(n, n) {}
    // S_{t+1}: how the rounding of the later frames reaches x_{t+1|T}, e_{t+1} = |S_{t+1}|.
    RowMatrix S, next;

    // The two-filter form's bound at frame t.
    static double twoFilter(const KalmanBackward& backward) {
        return 1.0 + normInf(backward.filteredSensitivity()) +
               normInf(backward.smoothingGain()) * normInf(backward.observedTransition()) *
                   (1.0 + normInf(backward.jointObservation()));
    }
    // Whether frame t takes the gain form, given the two-filter form's bound; J = J_t is read
    // only where that bound exceeds kModestRounding.
    bool byGain(double twoFilter, const ConstMatrixRef& J, double normA) {
        bool useGain = false;
        if (twoFilter > kModestRounding) {
            // S_t = (1 + |J_t| (1 + |A|)) I + J_t S_{t+1}
            next.noalias() = J * S;
            next.diagonal().array() += 1.0 + normInf(J) * (1.0 + normA);
            useGain = normInf(next) < twoFilter;
        }
        if (useGain)
            S.swap(next);
        else
            S = twoFilter * RowMatrix::Identity(S.rows(), S.cols());
        return useGain;
    }
};

// Forward and backward covariance recursions of the model for tau steps.
void computeCovariances(const Dytex& dt, int tau, SmootherCovariances& s) {
    KalmanCore core(dt);
    const int n = core.states();
    s.k = core.rank();
    s.weights = WhiteningWeights(core);
    s.step = MeanStepCaches::allocate(core, tau);
    s.Vt1t = MatVid::create(tau, n, n, CV_64F);
    s.Vtt = MatVid::create(tau, n, n, CV_64F);
    s.term1.create(1, tau, CV_64F);
    const cv::Mat Btt = MatVid::create(tau, n, n, CV_64F);  // factors of P_{t|t}
    std::vector<double> magnitude(tau);                      // KalmanCore::predictedMagnitude
    for (int t = 0; t < tau; t++) {
        core.step(t);
        cv::Mat P = MatVid::frame(s.Vt1t, t), V = MatVid::frame(s.Vtt, t);
        eigenView(P) = core.predicted();
        eigenView(V) = core.filtered();
        cv::Mat Bt = MatVid::frame(Btt, t);
        eigenView(Bt) = core.filteredFactor();
        s.term1.at<double>(0, t) = core.lnDetInnovation();
        magnitude[t] = std::abs(core.predictedMagnitude());
        s.step.store(core, t);
    }

    // Backward pass over the covariances (KalmanBackward): J_{t-1}, V_{t-1|T} and
    // Cov[x_t, x_{t-1} | all].
    const RowMatrix A = eigenView(dt.A);
    s.Jt = MatVid::create(tau, n, n, CV_64F);
    s.Vthat = MatVid::create(tau, n, n, CV_64F);
    s.Vtt1hat = tau > 1 ? MatVid::create(tau - 1, n, n, CV_64F) : cv::Mat();
    {
        cv::Mat last = MatVid::frame(s.Vthat, tau - 1);
        MatVid::frame(s.Vtt, tau - 1).copyTo(last);
    }
    KalmanBackward backward(A, core.stateNoiseFactor(), core.observationFactor(), true);
    s.twoFilter = backward.twoFilter();
    if (s.twoFilter) {
        s.Et = MatVid::create(tau, n, n, CV_64F);
        s.Kst = MatVid::create(tau, n, n, CV_64F);
        s.Mzt = MatVid::create(tau, n, n, CV_64F);
        s.Mut = MatVid::create(tau, n, s.k, CV_64F);
        s.Rc = core.observationFactor();
        s.byGain.assign(tau, 1);
    }
    MeanRounding rounding(n);
    const double normA = normInf(A);
    for (int t = tau - 1; t >= 1; t--) {
        cv::Mat Jm = MatVid::frame(s.Jt, t - 1), Vsm = MatVid::frame(s.Vthat, t - 1),
                lag = MatVid::frame(s.Vtt1hat, t - 1);
        MatrixMap J = eigenView(Jm), Vs = eigenView(Vsm), X = eigenView(lag);
        const ConstMatrixMap B = eigenView(MatVid::frame(Btt, t - 1));
        backward.step(B, eigenView(MatVid::frame(s.Vthat, t)), J, Vs, X, t == 1);
        if (s.twoFilter) {
            // The gain, which the two-filter form does not need, only where a mean or the
            // lag-one covariance may take it.
            const double twoFilterBound = MeanRounding::twoFilter(backward);
            const bool lagKept = backward.lagOneKept(X);
            if (twoFilterBound > kModestRounding || !lagKept) backward.smootherGain(B, J);
            if (!lagKept) backward.chooseLagOne(eigenView(MatVid::frame(s.Vthat, t)), J, Vs, X);
            s.byGain[t - 1] = rounding.byGain(twoFilterBound, J, normA);
            if (!s.byGain[t - 1]) s.lowestTwoFilter = t - 1;
            eigenFrame(s.Et, t - 1) = backward.filteredSensitivity();
            eigenFrame(s.Kst, t - 1) = backward.smoothingGain();
            // z_0 is never formed (smoothBack stops at x_{0|T}).
            if (t > 1) {
                eigenFrame(s.Mzt, t - 1) = backward.infoTransition();
                eigenFrame(s.Mut, t - 1) = backward.infoObservation();
            }
        }
        // 0 <= V_{t|T} <= V_{t|t} in exact arithmetic, so tr V_{t|T} <= tr V_{t|t} and no
        // diagonal entry is negative. A smoothed covariance outside these bounds (by twice the
        // filtered trace above) has lost every digit; the backward step's forms keep them, and
        // this guards against a model where they would not. (A model that is not a number is
        // left to the checks of the log-likelihood.) Both covariances are known only to the
        // rounding of the terms the recursion summed them from, which can be far larger than
        // they are (noiseless observations leave them near zero): the bounds hold up to a
        // few roundings of that size.
        const double rounding = kLostCovariance * n * std::numeric_limits<double>::epsilon() *
                                std::max(magnitude[t - 1], magnitude[t]);
        if (s.lostFrame < 0 &&
            (Vs.trace() > 2.0 * eigenView(MatVid::frame(s.Vtt, t - 1)).trace() + rounding ||
             Vs.trace() < -rounding || (Vs.diagonal().array() < -rounding).any()))
            s.lostFrame = t - 1;
    }
}

// The scratch of one step of a block of sequences.
struct StepBuffers {
    explicit StepBuffers(const MeanStepShape& s)
        : step(s.m, s.k, s.maxCols, s.dense), D(s.n, s.maxCols), z(s.n, s.maxCols),
          zNext(s.n, s.maxCols), q(s.maxCols) {}

    KalmanMeanStep step;
    RowMatrix D;
    RowMatrix z, zNext;  // the backward information vectors (two-filter form)
    std::vector<double> q;
};

// The size of a thread's matrix of means.
struct MeansShape {
    int rows = 0;  // tau n: the means of every frame of a sequence in its column
    int cols = 0;  // sequences in a block
    bool operator==(const MeansShape& o) const { return rows == o.rows && cols == o.cols; }
};

// The predicted means of tau frames of a block.
struct PredictedMeans {
    explicit PredictedMeans(const MeansShape& s) : xpred(s.rows, s.cols) {}
    RowMatrix xpred;
};

}  // namespace

namespace {

// The errors a cube raises before the model's own: its shape, then a model without state,
// then frames of another size than the model's.
const cv::Mat& checkedCube(const cv::Mat& Y, const Dytex& dt) {
    CV_Assert(Y.dims == 3 && Y.type() == CV_64F);
    if (dt.Q.mtx.empty()) DT_RAISE("model has no state");
    if (Y.size[1] != dt.C.rows) DT_RAISE(cv::format("frames have %d pixels, the model m=%d", Y.size[1], dt.C.rows));
    return Y;
}

}  // namespace

CubeSmoother::CubeSmoother(const cv::Mat& Y, const Dytex& dt, bool removeMean)
    : CubeSmoother(checkedCube(Y, dt).size[0], Y.size[2], dt, removeMean) {
    Y_ = Y.isContinuous() ? Y : Y.clone();
}

CubeSmoother::CubeSmoother(int tau, int N, const Dytex& dt, bool removeMean) : dt_(dt), tau_(tau), N_(N) {
    const cv::Mat& C = dt.C;
    const int m = C.rows;
    if (dt.Q.mtx.empty()) DT_RAISE("model has no state");

    switch (dt.S0.covopt) {
    case CovMatrix::COV_FULL:
    case CovMatrix::COV_DIAG:
        break;
    default: DT_RAISE("bad Sopt");
    }
    CV_Assert(tau >= 1 && N >= 0);  // a sequence needs a first frame
    if (dt.R.covopt != CovMatrix::COV_IID) DT_RAISE("TO DO");
    if (removeMean)
        CV_Assert(dt.Ymean.rows == m && dt.Ymean.cols == 1 && dt.Ymean.type() == CV_64F);

    cov_ = std::make_unique<SmootherCovariances>();
    computeCovariances(dt, tau, *cov_);

    mean_ = componentMean(dt, m, removeMean);
}

CubeSmoother::~CubeSmoother() = default;

int CubeSmoother::count() const { return N_; }
int CubeSmoother::tau() const { return tau_; }
int CubeSmoother::states() const { return dt_.C.cols; }
const cv::Mat& CubeSmoother::Vt() const { return cov_->Vthat; }
const cv::Mat& CubeSmoother::Vt1() const { return cov_->Vtt1hat; }

int CubeSmoother::lostFrame() const { return cov_->lostFrame; }

int CubeSmoother::blockWidth() const { return std::min(N_, kSequenceBlock); }

MeanStepShape CubeSmoother::stepShape() const {
    return {dt_.C.cols, dt_.C.rows, cov_->k, blockWidth(), cov_->step.dense()};
}

void CubeSmoother::smoothBlock(int j0, int cols, MatrixRef xs, double* lik,
                               bool fetchAhead) const {
    const int tau = tau_, n = dt_.C.cols;
    RowMatrix& xpred =
        threadScratch<PredictedMeans>(MeansShape{tau * n, blockWidth()}).xpred;
    auto pred = xpred.leftCols(cols);
    for (int t = 0; t < tau; t++) filterStep(t, j0, cols, pred, xs, lik, fetchAhead);
    smoothBack(cols, pred, xs);
}

// Forward: x_{t|t-1}, x_{t|t} and the log-likelihood terms
// -0.5 (ln det(C P C' + r I) + e'(C P C' + r I)^-1 e) - 0.5 m ln(2 pi).
void CubeSmoother::filterStep(int t, int j0, int cols, MatrixRef xpred, MatrixRef xs,
                              double* lik, bool fetchAhead) const {
    CV_Assert(!Y_.empty());
    filterStep(t, Y_.ptr<double>() + j0, static_cast<size_t>(N_), cols, xpred, xs, lik, fetchAhead);
}

void CubeSmoother::filterStep(int t, const double* block, size_t stride, int cols, MatrixRef xpred, MatrixRef xs,
                              double* lik, bool fetchAhead) const {
    const int n = dt_.C.cols, m = dt_.C.rows;
    CV_DbgAssert(cols <= kSequenceBlock && xs.rows() == tau_ * n && xs.cols() == cols);
    const SmootherCovariances& cov = *cov_;
    StepBuffers& scratch = threadScratch<StepBuffers>(stepShape());
    KalmanMeanStep& step = scratch.step;
    std::vector<double>& q = scratch.q;
    // Frame t of the predicted and of the filtered (then smoothed) means of this block, by the
    // scoring's own step and term (BlockFilterStep).
    if (t == 0) std::fill(lik, lik + cols, 0.0);
    const auto xprev = xs.block((t > 0 ? t - 1 : 0) * n, 0, n, cols);
    auto xp = xpred.block(t * n, 0, n, cols);
    filterMeans(dt_, t, step, cov.weights, cov.step, xprev, xp, xs.block(t * n, 0, n, cols), q.data(),
                [&](MatrixRef E) { gatherFrame(block, stride, tau_, t, mean_, E, fetchAhead); });
    addStepTerm(lik, q.data(), cols, false, logDetTerm(cov.term1.at<double>(0, t), m));
    // The two-filter backward step takes each frame as u_t = Qc' W y_t = Rc x_{t|t-1} + z_t
    // (z_t = Qc' W e_t of the update); it no longer needs the prediction, whose place it
    // takes once the update has run.
    if (cov.lowestTwoFilter >= 0) {
        auto u = scratch.D.topLeftCorner(cov.k, cols);
        u.noalias() = cov.Rc * xp;
        xpred.block(t * n, 0, cov.k, cols) = u + step.projectedInnovations(cols);
    }
}

// Backward, frame by frame in the form computeCovariances chose (MeanRounding): the gain form
// x_{t|T} = x_{t|t} + J_t (x_{t+1|T} - x_{t+1|t}), or the two-filter form x_{t|T} = E_t x_{t|t}
// + Ks_t z_{t+1} with the information vectors z_t = Mz_t z_{t+1} + Mu_t u_t (u_t in xpred,
// which then no longer holds x_{t|t-1}: the gain form takes A x_{t|t} in its place).
void CubeSmoother::smoothBack(int cols, const ConstMatrixRef& xpred, MatrixRef xs) const {
    const int tau = tau_, n = dt_.C.cols;
    const SmootherCovariances& cov = *cov_;
    StepBuffers& scratch = threadScratch<StepBuffers>(stepShape());
    const bool information = cov.lowestTwoFilter >= 0;
    const int k = cov.k;
    // zs[c] holds z_{t+1}.
    RowMatrix* zs[2] = {&scratch.z, &scratch.zNext};
    int c = 0;
    if (information) {
        zs[c]->leftCols(cols).setZero();
        zs[c]->topLeftCorner(k, cols) = xpred.block((tau - 1) * n, 0, k, cols);
    }
    const ConstMatrixMap A = eigenView(dt_.A);
    auto d = scratch.D.leftCols(cols);
    for (int t = tau - 2; t >= 0; t--) {
        auto xst = xs.block(t * n, 0, n, cols);
        const auto zNext = zs[c]->leftCols(cols);
        if (!cov.twoFilter || cov.byGain[t]) {
            d = xs.block((t + 1) * n, 0, n, cols);
            if (information)
                d.noalias() -= A * xst;
            else
                d -= xpred.block((t + 1) * n, 0, n, cols);
            xst.noalias() += eigenFrame(cov.Jt, t) * d;
        } else {
            d.noalias() = eigenFrame(cov.Et, t) * xst;
            d.noalias() += eigenFrame(cov.Kst, t) * zNext;
            xst = d;
        }
        if (!information || t <= cov.lowestTwoFilter) continue;
        auto z = zs[1 - c]->leftCols(cols);
        z.noalias() = eigenFrame(cov.Mzt, t) * zNext;
        z.noalias() += eigenFrame(cov.Mut, t) * xpred.block(t * n, 0, k, cols);
        c = 1 - c;
    }
}

namespace {

// The smoothed means of one block before they are stored in the caller's layout.
struct BlockMeans {
    explicit BlockMeans(const MeansShape& s) : xs(s.rows, s.cols) {}
    RowMatrix xs;
};

}  // namespace

void smoothSequences(const cv::Mat& Y, const Dytex& dt, bool removeMean, MeanLayout layout,
                     cv::Mat& means, cv::Mat& Vt, cv::Mat& Vt1, cv::Mat& L) {
    const CubeSmoother smoother(Y, dt, removeMean);
    const int tau = smoother.tau(), N = smoother.count(), n = smoother.states();
    cv::Mat L1(1, N, CV_64F);
    if (layout == MeanLayout::ByFrame) {
        const int sizes[3] = {tau, n, N};
        means.create(3, sizes, CV_64F);
    } else {
        means.create(N, n * tau, CV_64F);
    }

    // The blocks of sequences in parallel, each smoothed in its thread's scratch, then stored.
    const int B = std::min(N, kSequenceBlock);
    forEachBlock(N, B, [&](int j0, int j1) {
        const int cols = j1 - j0;
        RowMatrix& xs = threadScratch<BlockMeans>(MeansShape{tau * n, B}).xs;
        smoother.smoothBlock(j0, cols, xs.leftCols(cols), L1.ptr<double>(0) + j0);
        if (layout == MeanLayout::ByFrame) {
            for (int t = 0; t < tau; t++)
                MatrixMap(means.ptr<double>(t, 0) + j0, n, cols, Eigen::OuterStride<>(N)) =
                    xs.block(t * n, 0, n, cols);
        } else {
            for (int j = 0; j < cols; j++) {
                double* out = means.ptr<double>(j0 + j);
                for (int k = 0; k < n; k++)
                    for (int t = 0; t < tau; t++) out[k * tau + t] = xs(t * n + k, j);
            }
        }
    });

    Vt = smoother.Vt();
    Vt1 = smoother.Vt1();
    L = L1;
}

}  // namespace dytex_detail
