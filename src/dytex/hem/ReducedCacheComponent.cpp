// The filter and smoother caches of one reduced component at a time.
#include "dytex/hem/ReducedCacheComponent.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "dytex/detail/KalmanBackward.h"
#include "dytex/detail/KalmanCore.h"
#include "dytex/detail/RowMajor.h"
#include "dytex/detail/SquareRootRules.h"
#include "dytex/hem/HemWorkspace.h"
#include "video/MatVid.h"

namespace dytex_detail {

void cacheReducedComponent(const ReducedCacheCubes& es, int j, CubeStash& stash) {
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
