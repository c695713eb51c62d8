// Estats construction and the filter and smoother caches of the reduced components.
#include "dytex/Estats.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>

#include "dytex/hem/ComponentChecks.h"
#include "dytex/detail/RowMajor.h"
#include "dytex/detail/SquareRootRules.h"
#include "dytex/hem/HemWorkspace.h"
#include "dytex/detail/KalmanBackward.h"
#include "dytex/detail/KalmanCore.h"
#include "dytex/hem/ReducedCacheLanes.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"

using dytex_detail::ConstMatrixMap;
using dytex_detail::eigenFrame;
using dytex_detail::eigenView;
using dytex_detail::MatrixMap;
using dytex_detail::RowMatrix;

namespace dytex_detail {

// The filter and smoother caches of non-blank reduced component j, checked by saveCache, one
// component at a time: the path of every component the lane form does not cover.
void cacheReducedComponent(Estats& es, int j, dytex_detail::CubeStash& stash) {
    const int tau = es.tau;
    const Dytex& dt = es.dtj[j];
    const int n = dt.C.cols, m = dt.C.rows;
    cv::Mat& P = es.dtjsa_Q_Pt[j];  // predicted covariances P_t
    // Work storage of the component.
    cv::Mat V = stash.take(tau, n, n);     // filtered covariances V_t
    cv::Mat B = stash.take(tau, n, n);     // their factors, B_t B_t' = V_t
    cv::Mat Vs = stash.take(tau, n, n);    // smoothed covariances
    cv::Mat X = stash.take(tau, n, n);     // smoothed lag-one covariances, frames 1..tau-1
    RowMatrix K(n, m), icv(m, m), t1(n, n), t2(n, n), E(n, n), Y(std::min(n, m), m);

    const ConstMatrixMap A = eigenView(dt.A), C = eigenView(dt.C);

    // Forward pass: the covariance recursion of the Kalman filter (KalmanCore). The cubes
    // that only tests read (F_t, GC_t, W_t, U_t, H_t, L_t, A^-1) are formed when asked for
    // (EstatsPrescribed).
    cv::Mat& Kt = es.dtjsa_Kt[j];
    dytex_detail::KalmanCore core(dt);
    for (int t = 0; t < tau; ++t) {
        core.step(t);
        eigenFrame(P, t) = core.predicted();
        eigenFrame(V, t) = core.filtered();
        eigenFrame(B, t) = core.filteredFactor();
        // The gain K_t = V_t C'/r comes from the core's whitened factors,
        // K = G N^-1 Qc'/sqrt(r): formed from V_t, its part along
        // the observed directions (of size r) would carry the rounding of V_t's unobserved
        // part divided by r. N_t is kept for the reduced constants (ReducedConstants).
        if (core.whitened() && core.whitener().size() == 0) {
            Y = core.innovationFactor().triangularView<Eigen::Lower>().solve(core.projection());
            K.noalias() = core.correction() * Y;
            eigenFrame(es.dtjsa_Q_Nt[j], t) = core.innovationFactor();
        } else {
            core.innovationForm(K, icv);
        }
        eigenFrame(Kt, t) = K;
        es.dtjsa_Q_logdet.at<double>(t, j) = core.lnDetInnovation();
    }

    // Backward pass (KalmanBackward): the smoothed and lag-one covariances and the matrices of
    // the smoothed means, in one of two forms that are equal in exact arithmetic.
    //  - The gain recursion, E_t = (I - J_t A) + J_t E_{t+1} (I - K_{t+1} C) A from
    //    x_{t|T} = (I - J_t A) x_{t|t} + J_t x_{t+1|T}. Each step back multiplies the rounding
    //    of the later ones by about |J_t|^2, and J_t is close to A^-1 along the directions A
    //    contracts where Q has no noise: at a condition of 1e6 the aggregates lost every digit.
    //  - The two-filter form, x_{t|T} = E_t x_{t|t} + Ks_t z_{t+1} (E_t = I - Ks_t Z A), for a
    //    positive observation variance. It never goes through J_t; its own rounding is that of
    //    Ks_t (relative to its largest entry) times the information vector, of the size of
    //    Z A: the second moments lose about (|Ks| |Z A|)^2, which grows like the
    //    signal-to-noise ratio.
    // The gain recursion runs first; where its growth, the largest |J_t J_{t+1} .. J_{s-1}|^2
    // (at least 1), exceeds kTwoFilterGrowth, the two-filter form runs too and is kept if
    // its loss is the smaller. Below that growth the gain recursion keeps the digits the
    // statistics need and costs less: one backward pass, and a pair kernel of fewer products.
    // Either way, with x_{t|t} = (I - K_t C) x_{t|t-1} + K_t y_t,
    // LF_t = E_t (I - K_t C) is the sensitivity of the smoothed state to the prediction and
    // LtGt_t = E_t K_t to the frame.
    cv::Mat& J = es.rtsGains[j];
    cv::Mat& LF = es.dtjsa_LF[j];
    RowMatrix Jscratch(n, n);
    const int k = std::min(n, m);
    const double r = dt.R.mtx.at<double>(0, 0);
    // One pass in the two-filter form (withMeans) or the gain recursion. It returns its
    // growth of rounding; the two-filter pass stops (at infinity) once it exceeds `bound`.
    auto pass = [&](bool withMeans, double bound) {
        double growth = 1.0;
        RowMatrix chain = RowMatrix::Identity(n, n), chainNext(n, n);
        dytex_detail::KalmanBackward backward(A, core.stateNoiseFactor(),
                                              core.observationFactor(), withMeans);
        const bool two = withMeans && backward.twoFilter();
        if (two) eigenFrame(es.dtjsa_QcW[j], 0) = core.projection();
        for (int t = tau - 1; t >= 0; --t) {
            if (t == tau - 1) {
                eigenFrame(Vs, t) = eigenFrame(V, t);
                E.setIdentity();
                if (two) {
                    // z_{tau-1} = [ QcW y_{tau-1} ; 0 ].
                    eigenFrame(es.dtjsa_Mut[j], t).topRows(k).setIdentity();
                    eigenFrame(es.dtjsa_MuMut[j], t).topLeftCorner(k, k).diagonal().setConstant(1.0 / r);
                }
            } else if (two) {
                MatrixMap Vst = eigenFrame(Vs, t), Xnext = eigenFrame(X, t + 1);
                backward.step(eigenFrame(B, t), eigenFrame(Vs, t + 1), Jscratch, Vst, Xnext, t == 0);
                const auto Ks = backward.smoothingGain();
                const RowMatrix& ZA = backward.observedTransition();
                const double loss = Ks.cwiseAbs().maxCoeff() * ZA.cwiseAbs().maxCoeff();
                growth = std::max(growth, loss * loss);
                if (!(growth < bound)) return HUGE_VAL;
                E = backward.filteredSensitivity();
                eigenFrame(es.dtjsa_Kst[j], t) = Ks;
                // Kn_t = W'G and Fn_t = A - Kn_t Z A, of x_{t+1|T} = A x_{t|t} + W'G (z_{t+1} -
                // Z A x_{t|t}): the same joint update gives both smoothed states.
                const RowMatrix& PWG = backward.jointSolution();
                MatrixMap Kn = eigenFrame(es.dtjsa_Knt[j], t), Fn = eigenFrame(es.dtjsa_Fnt[j], t);
                Kn.noalias() = PWG.middleCols(n, n).transpose() * PWG.rightCols(n);
                Fn = A;
                Fn.noalias() -= Kn * ZA;
                if (t > 0) {
                    eigenFrame(es.dtjsa_Mzt[j], t) = backward.infoTransition();
                    MatrixMap Mu = eigenFrame(es.dtjsa_Mut[j], t);
                    Mu = backward.infoObservation();
                    // The frame's noise in z_t: Mu_t QcW (r1 I) QcW' Mu_t' = r1 Mu_t Mu_t' / r.
                    eigenFrame(es.dtjsa_MuMut[j], t).noalias() = Mu * Mu.transpose() / r;
                }
            } else {
                MatrixMap Jt = eigenFrame(J, t), Vst = eigenFrame(Vs, t), Xnext = eigenFrame(X, t + 1);
                backward.step(eigenFrame(B, t), eigenFrame(Vs, t + 1), Jt, Vst, Xnext, t == 0);
                // E_t = (I - J_t A) + J_t (LF_{t+1} A)
                t1.noalias() = eigenFrame(LF, t + 1) * A;
                E.noalias() = -eigenFrame(J, t) * A;
                E.diagonal().array() += 1.0;
                E.noalias() += eigenFrame(J, t) * t1;
                // The rounding of step s > t reaches step t through J_t .. J_{s-1}.
                chainNext.noalias() = eigenFrame(J, t) * chain;
                chain.swap(chainNext);
                const double gain = chain.cwiseAbs().rowwise().sum().maxCoeff();
                growth = std::max(growth, dytex_detail::chainGrowth(gain));
            }
            if (two) eigenFrame(es.dtjsa_Et[j], t) = E;
            t2.noalias() = -eigenFrame(Kt, t) * C;
            t2.diagonal().array() += 1.0;
            eigenFrame(LF, t).noalias() = E * t2;
            eigenFrame(es.dtjsa_LtGt[j], t).noalias() = E * eigenFrame(Kt, t);
        }
        es.twoFilter[j] = two;
        return growth;
    };
    const double gainGrowth = pass(false, 0.0);
    if (dytex_detail::triesTwoFilter(gainGrowth) && core.observationFactor().size() > 0) {
        // The two-filter form's cubes, only for the components that try it.
        const std::initializer_list<std::vector<cv::Mat>*> cubes = {
            &es.dtjsa_Et, &es.dtjsa_Kst, &es.dtjsa_Fnt, &es.dtjsa_Knt, &es.dtjsa_Mzt, &es.dtjsa_MuMut};
        for (std::vector<cv::Mat>* list : cubes) (*list)[j] = stash.take(tau, n, n);
        es.dtjsa_Mut[j] = stash.take(tau, n, k);
        es.dtjsa_QcW[j] = stash.take(1, k, m);
        if (!(pass(true, gainGrowth) < gainGrowth)) {
            pass(false, 0.0);
            for (std::vector<cv::Mat>* list : cubes) stash.giveBack((*list)[j]);
            stash.giveBack(es.dtjsa_Mut[j]);
            stash.giveBack(es.dtjsa_QcW[j]);
        }
    }

    cv::Mat sum;
    MatVid::reduce(MatVid::subvid(X, cv::Range(1, tau), cv::Range::all(), cv::Range::all()), sum,
                   0);
    sum.copyTo(MatVid::frame(es.dtjsa_Psij_init, j));
    MatVid::frame(Vs, 0).copyTo(MatVid::frame(es.dtjsa_etaj_init, j));
    MatVid::reduce(MatVid::subvid(Vs, cv::Range(1, tau), cv::Range::all(), cv::Range::all()),
                   sum, 0);
    sum.copyTo(MatVid::frame(es.dtjsa_varphij_init, j));
    MatVid::reduce(Vs, sum, 0);
    sum.copyTo(MatVid::frame(es.dtjsa_Phij_init, j));
    MatVid::reduce(MatVid::subvid(Vs, cv::Range(0, tau - 1), cv::Range::all(), cv::Range::all()),
                   sum, 0);
    sum.copyTo(MatVid::frame(es.dtjsa_phij_init, j));
    for (cv::Mat* work : {&V, &B, &Vs, &X}) stash.giveBack(*work);
}

}  // namespace dytex_detail

Estats::Estats(std::vector<Dytex>& dti_, std::vector<Dytex>& dtj_, int tau_, bool useYmean_)
    : dti(dti_), dtj(dtj_), tau(tau_), useYmean(useYmean_),
      ownWorkspace(std::make_unique<dytex_detail::HemWorkspace>()), workspace(ownWorkspace.get()) {
    setUp();
}

Estats::Estats(std::vector<Dytex>& dti_, std::vector<Dytex>& dtj_, int tau_, bool useYmean_,
               dytex_detail::HemWorkspace& workspace_)
    : dti(dti_), dtj(dtj_), tau(tau_), useYmean(useYmean_), workspace(&workspace_) {
    setUp();
}

void Estats::checkTau(int tau, const char* func) {
    // The lag statistics divide by tau - 1 and the smoother needs two frames.
    if (tau < 2)
        DT_RAISE_FOR(func, cv::format("virtual sequence length tau must be at least 2, got %d", tau));
}

void Estats::setUp() {
    checkTau(tau, "Estats");
    CV_Assert(!dtj.empty());
    CV_Assert(!workspace->inUse);
    saveCache();
    workspace->inUse = true;
}

Estats::~Estats() {
    giveBackCaches();
    workspace->inUse = false;
}

std::vector<std::vector<cv::Mat>*> Estats::cacheLists() {
    return {&dtjsa_Q_Pt, &dtjsa_LF,  &dtjsa_LtGt, &dtjsa_Kt,  &dtjsa_Q_Nt, &dtjsa_Et,
            &dtjsa_Kst,  &dtjsa_Fnt, &dtjsa_Knt,  &dtjsa_Mzt, &dtjsa_Mut,  &dtjsa_MuMut,
            &dtjsa_QcW,  &rtsGains,  &observationBases};
}

void Estats::giveBackCaches() {
    for (std::vector<cv::Mat>* list : cacheLists())
        for (cv::Mat& cube : *list) workspace->cubes.giveBack(cube);
    for (cv::Mat* cube : {&dtjsa_Psij_init, &dtjsa_etaj_init, &dtjsa_varphij_init,
                          &dtjsa_Phij_init, &dtjsa_phij_init})
        workspace->cubes.giveBack(*cube);
}

double Estats::logdetiid(cv::Mat Q, double r, int C) {
    // sum_k ln(lambda_k / r + 1) = ln det(I + Q/r), from the Cholesky factor of I + Q/r
    // (symmetric positive definite for a positive semi-definite Q). Where some
    // lambda_k / r + 1 is not positive (or not a number) the sum has no finite value: the
    // result is then not a number.
    CV_Assert(Q.type() == CV_64F && Q.rows == Q.cols);
    RowMatrix IQ = eigenView(Q) / r;
    IQ.diagonal().array() += 1.0;
    const double ld = dytex_detail::choleskyLogDet(IQ);
    if (!std::isfinite(ld)) return std::numeric_limits<double>::quiet_NaN();
    return C * std::log(r) + ld;
}

void Estats::saveCache() {
    const int Kr = static_cast<int>(dtj.size());
    const int n = dtj[0].C.cols;
    const int m = dtj[0].C.rows;

    // The cubes come from the workspace, those of an earlier call going back first. One
    // cube per reduced component in each list is taken with its caches below.
    giveBackCaches();
    dytex_detail::CubeStash& stash = workspace->cubes;
    for (std::vector<cv::Mat>* list : cacheLists()) list->assign(Kr, cv::Mat());
    twoFilter.assign(Kr, false);
    laneCached.assign(Kr, false);
    dtjsa_Szero = cv::Mat::zeros(1, Kr, CV_64F);
    dtjsa_Psij_init = stash.take(Kr, n, n);
    dtjsa_etaj_init = stash.take(Kr, n, n);
    dtjsa_varphij_init = stash.take(Kr, n, n);
    dtjsa_Phij_init = stash.take(Kr, n, n);
    dtjsa_phij_init = stash.take(Kr, n, n);
    dtjsa_Q_logdet = cv::Mat::zeros(tau, Kr, CV_64F);
    dtjblank.assign(Kr, false);

    // The checks in component order, then the caches of the components, which are
    // independent of one another.
    for (int j = 0; j < Kr; ++j) {
        const Dytex& dt = dtj[j];
        if (dt.isempty) {
            dtjblank[j] = true;
            continue;
        }
        dytex_detail::checkComponent(dt, "reduced", j, n, "saveCache");
        dytex_detail::checkShapes(dt, n, m);
        dtjsa_Szero.at<double>(0, j) = dytex_detail::isAllZero(dt.S0.mtx) ? 1.0 : 0.0;
    }
    // Blocks of kLanes consecutive components: the ordinary ones run in lanes where there are
    // at least kFewestLaneComponents of them, the others (and any the lane form gives back)
    // one at a time. Which path a component takes depends on the model alone, and its result
    // in lanes not on its block or lane: neither depends on the number of threads.
    using dytex_detail::kLanes;
    const int blocks = (Kr + kLanes - 1) / kLanes;
    forEachBlock(blocks, 1, [&](int beginBlock, int endBlock) {
        // The lane storage of a thread, kept for its next blocks and statistics objects.
        static thread_local std::unique_ptr<dytex_detail::ReducedCacheLanes> laneCaches;
        for (int b = beginBlock; b < endBlock; ++b) {
            const int begin = b * kLanes, end = std::min(Kr, begin + kLanes);
            std::vector<std::unique_ptr<dytex_detail::KalmanCore>> cores;
            int laneComponents[kLanes];
            const dytex_detail::KalmanCore* laneCores[kLanes];
            std::vector<int> scalar;
            int count = 0;
            for (int j = begin; j < end; ++j) {
                for (std::vector<cv::Mat>* list : {&dtjsa_Q_Pt, &rtsGains, &dtjsa_LF})
                    (*list)[j] = stash.take(tau, n, n);
                dtjsa_Q_Nt[j] = stash.take(tau, std::min(n, m), std::min(n, m));
                dtjsa_LtGt[j] = stash.take(tau, n, m);
                dtjsa_Kt[j] = stash.take(tau, n, m);
                if (dtjblank[j]) continue;
                cores.push_back(std::make_unique<dytex_detail::KalmanCore>(dtj[j]));
                if (cores.back()->whitened()) {
                    observationBases[j] = stash.take(1, m, std::min(n, m));
                    eigenFrame(observationBases[j], 0) = cores.back()->observationBasis();
                }
                if (dytex_detail::laneCacheFits(dtj[j], *cores.back())) {
                    laneComponents[count] = j;
                    laneCores[count++] = cores.back().get();
                } else {
                    scalar.push_back(j);
                }
            }
            if (count < dytex_detail::kFewestLaneComponents) {
                scalar.insert(scalar.end(), laneComponents, laneComponents + count);
                count = 0;
            }
            if (count > 0) {
                if (!laneCaches || !laneCaches->fits(n, m, tau))
                    laneCaches = std::make_unique<dytex_detail::ReducedCacheLanes>(n, m, tau);
                const std::array<bool, kLanes> kept = laneCaches->run(*this, laneComponents, laneCores, count);
                for (int i = 0; i < count; ++i) {
                    laneCached[laneComponents[i]] = kept[i];
                    if (!kept[i]) scalar.push_back(laneComponents[i]);
                }
            }
            std::sort(scalar.begin(), scalar.end());
            for (const int j : scalar) dytex_detail::cacheReducedComponent(*this, j, stash);
        }
    });
}
