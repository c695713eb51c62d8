// The caches of a block of reduced components, one per vector lane.
#include "dytex/hem/ReducedCacheLanes.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dytex/detail/KalmanCore.h"
#include "dytex/detail/RowMajor.h"
#include "dytex/detail/SquareRootRules.h"
#include "dytex/hem/LaneSolve.h"

namespace dytex_detail {

namespace {

using LaneArray = Eigen::Array<double, kLanes, 1>;
using LaneMap = Eigen::Map<LaneArray>;

LaneMap element(const Lanes& x, int r, int c) { return LaneMap(x.at(r, c)); }

void setIdentity(const Lanes& d) {
    setZero(d);
    for (int i = 0; i < std::min(d.rows, d.cols); ++i) element(d, i, i).setOnes();
}

// Lanes 0 .. count - 1 of x (rows contiguous) into frame t of their cubes (those not kept
// are skipped), each element's lanes read together.
void toFrames(const Lanes& x, const std::array<bool, kLanes>& keep, int count,
              std::vector<cv::Mat>& cubes, const int* js, int t) {
    CV_Assert(x.cs == 1);
    double* to[kLanes] = {};
    for (int l = 0; l < count; ++l)
        if (keep[l]) {
            MatrixMap frame = eigenFrame(cubes[js[l]], t);
            CV_Assert(frame.outerStride() == x.cols);
            to[l] = frame.data();
        }
    for (int r = 0; r < x.rows; ++r) {
        const double* from = x.at(r, 0);
        for (int c = 0; c < x.cols; ++c, from += kLanes)
            for (int l = 0; l < count; ++l)
                if (to[l]) to[l][r * x.cols + c] = from[l];
    }
}

}  // namespace

bool laneCacheFits(const Dytex& dt, const KalmanCore& core) {
    return !dt.isempty && core.states() > 0 && core.pixels() > 0 && core.whitened() &&
           core.whitener().size() == 0 && !core.indefiniteStateNoise();
}

Lanes ReducedCacheLanes::mat(std::size_t& at, int rows, int cols) {
    const Lanes x = lanes(store_ + at, rows, cols);
    at += static_cast<std::size_t>(rows) * cols * kLanes;
    return x;
}

std::size_t ReducedCacheLanes::storageDoubles(int n, int m, int tau) {
    const std::size_t k = std::min(n, m);
    const std::size_t nn = static_cast<std::size_t>(n) * n, nm = static_cast<std::size_t>(n) * m;
    const std::size_t perFrame = 6 * nn + 2 * nm + k * k;
    const std::size_t constants = 5 * nn + nm + k * (n + m);
    const std::size_t work = 26 * nn + (n + k) * n + (n + k) * (n + k) + k * m;
    return (tau * perFrame + constants + work) * kLanes;
}

ReducedCacheLanes::ReducedCacheLanes(int n, int m, int tau, double* storage)
    : n_(n), m_(m), k_(std::min(n, m)), tau_(tau), store_(storage),
      triangularization_(std::max(3 * n, n + std::min(n, m)), std::max(2 * n, n + std::min(n, m))) {
    const int k = k_;
    std::size_t at = 0;
    for (Lanes* x : {&A_, &Q_, &Lq_, &L0_, &S0_, &Z_, &E_, &t1_, &t2_, &chain_, &chainNext_, &sum_})
        *x = mat(at, n, n);
    C_ = mat(at, m, n);
    Rc_ = mat(at, k, n);
    QcW_ = mat(at, k, m);
    Y_ = mat(at, k, m);
    predict_ = mat(at, 2 * n, n);
    noise_ = mat(at, 2 * n, n);
    stacked_ = mat(at, n + k, n);
    update_ = mat(at, n + k, k + n);
    joint_ = mat(at, 3 * n, 2 * n);
    solved_ = mat(at, 2 * n, 2 * n);
    gain_ = mat(at, 2 * n, 2 * n);
    for (auto* list : {&P_, &B_, &Vs_, &X_, &LF_, &J_}) {
        list->resize(tau);
        for (Lanes& x : *list) x = mat(at, n, n);
    }
    for (auto* list : {&K_, &LtGt_}) {
        list->resize(tau);
        for (Lanes& x : *list) x = mat(at, n, m);
    }
    N_.resize(tau);
    for (Lanes& x : N_) x = mat(at, k, k);
    lnDet_.resize(tau);
    // A row's entries, then two lengths per lane for each of n rows.
    scratch_.resize(std::max(n, k) + static_cast<std::size_t>(2 * n) * kLanes);
    CV_Assert(at <= storageDoubles(n, m, tau));
}

void ReducedCacheLanes::forward(const std::array<double, kLanes>& lnDetR) {
    const int n = n_, k = k_;
    for (int t = 0; t < tau_; ++t) {
        // The factor L of P_{t|t-1}: L0 at t = 0, else from the triangularisation of
        // [ (A Lf)' ; Lq' ], so that P = A Lf Lf' A' + Q is never factored. P itself for the
        // callers, Q + (A Lf)(A Lf)'.
        Lanes Lt;  // L', read where it stands
        if (t == 0) {
            Lt = L0_.t();
            assign(P_[0], S0_);
        } else {
            // (A Lf)' = Lf' A', written where the triangularisation takes it.
            const Lanes ALfT = predict_.block(0, 0, n, n);
            multiply(ALfT, B_[t - 1].t(), A_.t());
            assign(P_[t], Q_);
            multiply(P_[t], ALfT.t(), ALfT, true);
            assign(predict_.block(n, 0, n, n), Lq_.t());
            triangularization_.run(predict_, n);
            Lt = predict_.block(0, 0, n, n);
        }
        // The update array [ I 0 ; B' L' ] (B = Rc L): its triangular factor holds N', G' and
        // Lf'. The rows of [ B' L' ] by decreasing length go before the identity block where
        // the longest is longer than 1 (a signal-to-noise ratio above 1), else after it.
        const Lanes BL = update_.block(0, 0, n, k), LtBlock = update_.block(0, k, n, n);
        multiply(BL, Lt, Rc_.t());
        assign(LtBlock, Lt);
        setZero(update_.block(n, 0, k, k + n));
        for (int i = 0; i < k; ++i) element(update_, n + i, i).setOnes();
        double* const bLength = scratch_.data() + std::max(n, k);
        double* const lLength = bLength + static_cast<std::ptrdiff_t>(n) * kLanes;
        laneRowLengths(BL, 0, n, k, bLength, scratch_.data());
        laneRowLengths(LtBlock, 0, n, n, lLength, scratch_.data());
        PerLane longest{};
        for (int i = 0; i < n; ++i)
            for (int lane = 0; lane < kLanes; ++lane)
                longest[lane] = std::max(longest[lane], std::hypot(bLength[i * kLanes + lane], lLength[i * kLanes + lane]));
        triangularization_.sortRows(update_, k + n, 0, n);
        for (int lane = 0; lane < kLanes; ++lane) {
            if (beforeIdentity(longest[lane])) continue;
            // The identity block first, then the sorted rows of [ B' L' ].
            int* const o = triangularization_.order(lane);
            std::rotate(o, o + n, o + n + k);
        }
        triangularization_.gatherAndTriangularize(update_, k + n);
        const Lanes R = update_;
        const Lanes N = R.block(0, 0, k, k).t(), G = R.block(0, k, k, n).t();
        assign(N_[t], N);
        assign(B_[t], R.block(k, k, n, n).t());
        // ln det(C P C' + R) = ln det R + 2 sum_i ln |N_ii|.
        for (int lane = 0; lane < kLanes; ++lane) {
            double ld = lnDetR[lane];
            for (int i = 0; i < k; ++i) ld += 2.0 * std::log(std::abs(N.at(i, i)[lane]));
            lnDet_[t][lane] = ld;
        }
        // K = G N^-1 Qc' W: the gain from the whitened factors, never from V_t.
        assign(Y_, QcW_);
        solveLower(N, Y_);
        multiply(K_[t], G, Y_);
    }
}

void ReducedCacheLanes::backward(std::array<bool, kLanes>& keep) {
    const int n = n_, k = k_, tau = tau_;
    LaneArray growth = LaneArray::Ones();
    // Frame tau - 1: Vs = V, E = I.
    multiply(Vs_[tau - 1], B_[tau - 1], B_[tau - 1].t());
    setIdentity(E_);
    setIdentity(chain_);
    // The backward filter's factor Z of x_{tau-1}: the frame's whitened rows Rc.
    setZero(Z_);
    assign(Z_.block(0, 0, k, n), Rc_);
    for (int t = tau - 1; t >= 0; --t) {
        if (t < tau - 1) {
            const Lanes& B = B_[t];
            // The joint update of (x_t, x_{t+1}) by what the later frames say, Z x_{t+1} = z + e:
            // the QR of [ H ; I ], H = [ Z A B, Z Qh ], gives Rj; with Rj' [ P W ] =
            // [ [B' ; 0], [(A B)' ; Qh'] ], Vs_t = P'P and X_{t+1} = W'P.
            // (A B)' = B' A' and Z Qh are written where the gain's and the joint update's
            // arrays take them; the backward filter's array takes (Z Qh)' before the joint
            // update's triangularisation overwrites it.
            const Lanes ABT = gain_.block(0, 0, n, n), ZQh = joint_.block(0, n, n, n);
            multiply(ABT, B.t(), A_.t());
            multiply(ZQh, Z_, Lq_);
            multiply(joint_.block(0, 0, n, n), Z_, ABT.t());
            if (t > 0) {
                setIdentity(noise_.block(0, 0, n, n));
                assign(noise_.block(n, 0, n, n), ZQh.t());
            }
            setIdentity(joint_.block(n, 0, 2 * n, 2 * n));
            // Rows of H no shorter than 1 stay before the identity rows, as a sort of H alone.
            triangularization_.run(joint_, 2 * n);
            assign(solved_.block(0, 0, n, n), B.t());
            setZero(solved_.block(n, 0, n, n));
            assign(solved_.block(0, n, n, n), ABT);
            assign(solved_.block(n, n, n, n), Lq_.t());
            solveLower(joint_.block(0, 0, 2 * n, 2 * n).t(), solved_);
            const Lanes P = solved_.block(0, 0, 2 * n, n), W = solved_.block(0, n, 2 * n, n);
            multiply(Vs_[t], P.t(), P);
            for (int i = 1; i < n; ++i)
                for (int j = 0; j < i; ++j) element(Vs_[t], i, j) = element(Vs_[t], j, i);
            multiply(X_[t + 1], W.t(), P);
            if (t > 0) {
                // The backward filter steps to x_t: Z A x_t = z + e', Cov e' = T'T from the QR
                // of [ I ; (Z Qh)' ]; the whitened rows T^-T Z A stacked on Rc, brought back to n.
                multiply(stacked_.block(0, 0, n, n), Z_, A_);
                triangularization_.run(noise_, n);
                assign(stacked_.block(n, 0, k, n), Rc_);
                solveLower(noise_.block(0, 0, n, n).t(), stacked_.block(0, 0, n, n));
                triangularization_.run(stacked_, n);
                assign(Z_, stacked_.block(0, 0, n, n));
                for (int i = 1; i < n; ++i)
                    for (int j = 0; j < i; ++j) element(Z_, i, j).setZero();
            }
            // The gain J_t' = R11^-1 R12 from the QR of [ (A B)' B' ; Qh' 0 ].
            assign(gain_.block(0, n, n, n), B.t());
            assign(gain_.block(n, 0, n, n), Lq_.t());
            setZero(gain_.block(n, n, n, n));
            triangularization_.run(gain_, n);
            // A diagonal entry of R11 within the rounding of its column's length may be zero:
            // that lane needs the pseudo-inverse form of the scalar path.
            for (int i = 0; i < n; ++i) {
                LaneArray sq = LaneArray::Zero();
                for (int p = 0; p <= i; ++p) sq += element(gain_, p, i).square();
                const LaneArray rii = element(gain_, i, i).abs();
                for (int lane = 0; lane < kLanes; ++lane)
                    if (pivotVanishes(rii(lane), std::sqrt(sq(lane)), 2 * n)) keep[lane] = false;
            }
            const Lanes gainT = gain_.block(0, n, n, n);
            solveUpper(gain_.block(0, 0, n, n), gainT);
            assign(J_[t], gainT.t());
            // E_t = (I - J_t A) + J_t (LF_{t+1} A).
            multiply(t1_, LF_[t + 1], A_);
            multiply(E_, J_[t], A_);
            identityMinus(E_);
            multiply(E_, J_[t], t1_, true);
            // The rounding of step s > t reaches step t through J_t .. J_{s-1}.
            multiply(chainNext_, J_[t], chain_);
            std::swap(chain_, chainNext_);
            LaneArray widest = LaneArray::Zero();
            for (int i = 0; i < n; ++i) {
                LaneArray rowSum = LaneArray::Zero();
                for (int j = 0; j < n; ++j) rowSum += element(chain_, i, j).abs();
                widest = widest.max(rowSum);
            }
            growth = growth.max(chainGrowth(widest));
        }
        // LF_t = E_t (I - K_t C), LtGt_t = E_t K_t.
        multiply(t2_, K_[t], C_);
        identityMinus(t2_);
        multiply(LF_[t], E_, t2_);
        multiply(LtGt_[t], E_, K_[t]);
    }
    for (int lane = 0; lane < kLanes; ++lane)
        if (triesTwoFilter(growth(lane))) keep[lane] = false;
}

std::array<bool, kLanes> ReducedCacheLanes::run(const ReducedCacheCubes& es, const int* js,
                                                const KalmanCore* const* cores, int count) {
    CV_Assert(count >= 1 && count <= kLanes);
    // The components' constants; lanes beyond count repeat the first component.
    std::array<double, kLanes> lnDetR{};
    for (int lane = 0; lane < kLanes; ++lane) {
        const int i = lane < count ? lane : 0;
        const Dytex& dt = es.dtj[js[i]];
        const KalmanCore& core = *cores[i];
        setLane(A_, lane, eigenView(dt.A));
        setLane(C_, lane, eigenView(dt.C));
        setLane(Q_, lane, eigenView(dt.Q.mtx));
        setLane(Lq_, lane, core.stateNoiseFactor());
        setLane(Rc_, lane, core.observationFactor());
        setLane(QcW_, lane, core.projection());
        setLane(L0_, lane, core.priorFactor());
        cv::Mat S0;
        dt.S0.toFullMatrix(S0);
        setLane(S0_, lane, eigenView(S0));
        lnDetR[lane] = core.lnDetObservation();
    }
    forward(lnDetR);
    std::array<bool, kLanes> keep;
    keep.fill(true);
    backward(keep);
    const int tau = tau_;
    const Lanes sum = sum_;
    for (int t = 0; t < tau; ++t) {
        toFrames(P_[t], keep, count, es.dtjsa_Q_Pt, js, t);
        toFrames(N_[t], keep, count, es.dtjsa_Q_Nt, js, t);
        toFrames(K_[t], keep, count, es.dtjsa_Kt, js, t);
        toFrames(LF_[t], keep, count, es.dtjsa_LF, js, t);
        toFrames(LtGt_[t], keep, count, es.dtjsa_LtGt, js, t);
        if (t < tau - 1) toFrames(J_[t], keep, count, es.rtsGains, js, t);
    }
    for (int i = 0; i < count; ++i) {
        if (!keep[i]) continue;
        for (int t = 0; t < tau; ++t) es.dtjsa_Q_logdet.at<double>(t, js[i]) = lnDet_[t][i];
        es.twoFilter[js[i]] = false;
    }
    // The sums of the smoothed covariances over the frames, in frame order.
    const auto sumFrames = [&](const std::vector<Lanes>& cube, int from, int to, cv::Mat& out) {
        assign(sum, cube[from]);
        for (int t = from + 1; t < to; ++t) add(sum, sum, cube[t]);
        for (int i = 0; i < count; ++i) {
            if (!keep[i]) continue;
            MatrixMap frame = eigenFrame(out, js[i]);
            getLane(sum, i, frame);
        }
    };
    sumFrames(X_, 1, tau, es.dtjsa_Psij_init);
    sumFrames(Vs_, 0, 1, es.dtjsa_etaj_init);
    sumFrames(Vs_, 1, tau, es.dtjsa_varphij_init);
    sumFrames(Vs_, 0, tau, es.dtjsa_Phij_init);
    sumFrames(Vs_, 0, tau - 1, es.dtjsa_phij_init);
    std::array<bool, kLanes> written{};
    for (int i = 0; i < count; ++i) written[i] = keep[i];
    return written;
}

}  // namespace dytex_detail
