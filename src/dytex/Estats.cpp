// Estats construction and the filter and smoother caches of the reduced components.
#include "dytex/Estats.h"

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>
#include <limits>

#include "dytex/detail/EstatsFilter.h"
#include "dytex/detail/EstatsSmall.h"
#include "dytex/detail/HemWorkspace.h"
#include "dytex/detail/KalmanCore.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"

using dytex_detail::MatView;
using dytex_detail::RowMatrix;
using dytex_detail::frame;
using dytex_detail::view;

namespace {

// The filter and smoother caches of non-blank reduced component j, checked by saveCache.
void cacheReducedComponent(Estats& es, int j, dytex_detail::CubeStash& stash) {
    const int tau = es.tau;
    const Dytex& dt = es.dtj[j];
    const int n = dt.C.cols, m = dt.C.rows;
    const cv::Mat& P = es.dtjsa_Q_Pt[j];  // predicted covariances P_t
    const cv::Mat& G = es.dtjsa_Q_Gt[j];  // A times the Kalman gain
    // Work storage of the component.
    cv::Mat V = stash.take(tau, n, n);     // filtered covariances V_t
    cv::Mat Vs = stash.take(tau, n, n);    // smoothed covariances
    cv::Mat X = stash.take(tau, n, n);     // smoothed lag-one covariances, frames 1..tau-1
    RowMatrix K(n, m), icv(m, m), t1(n, n), t2(n, n), Y(std::min(n, m), m);

    MatView A = view(dt.A), C = view(dt.C), Q = view(dt.Q.mtx);
    MatView Ai = frame(es.dtjsa_iA2, j);
    // A^-1 and every product with it by solves with the LU factors of A, whose conditioning
    // saveCache has checked.
    const Eigen::PartialPivLU<Eigen::MatrixXd> luA{Eigen::MatrixXd(A)};
    Ai = luA.solve(Eigen::MatrixXd::Identity(n, n));

    // Forward pass: the covariance recursion of the Kalman filter (KalmanCore), with
    // W_t = U_t = V_t, the filtered covariance (P_t^-1 + C'C/r)^-1.
    const cv::Mat& Ft = es.dtjsa_Q_Ft[j];
    const cv::Mat& GC = es.dtjsa_Q_GtC2[j];
    const cv::Mat& Wt = es.dtjsa_Q_Wt[j];
    const cv::Mat& U = es.dtjsa_Q_foo[j];
    dytex_detail::KalmanCore core(dt);
    for (int t = 0; t < tau; ++t) {
        core.step(t);
        frame(P, t) = core.predicted();
        frame(V, t) = core.filtered();
        frame(Wt, t) = core.filtered();
        frame(U, t) = core.filtered();
        // G_t = A K_t, GC_t = G_t C, F_t = A - GC_t. The gain K_t = V_t C'/r comes from the
        // core's whitened factors, K = G N^-1 Qc'/sqrt(r): formed from V_t, its part along
        // the observed directions (of size r) would carry the rounding of V_t's unobserved
        // part divided by r. N_t is kept for the reduced constants (EstatsBlock).
        if (core.whitened() && core.whitener().size() == 0) {
            Y = core.innovationFactor().triangularView<Eigen::Lower>().solve(core.projection());
            K.noalias() = core.correction() * Y;
            frame(es.dtjsa_Q_Nt[j], t) = core.innovationFactor();
        } else {
            core.innovationForm(K, icv);
        }
        frame(G, t).noalias() = A * K;
        frame(GC, t).noalias() = frame(G, t) * C;
        frame(Ft, t) = A - frame(GC, t);
        es.dtjsa_Q_logdet.at<double>(t, j) = core.lnDetInnovation();
    }

    // Backward pass: covariance recursion of the Rauch-Tung-Striebel smoother.
    const cv::Mat& J = es.dtjsa_Q_Jt[j];
    const cv::Mat& H = es.dtjsa_Q_Ht[j];
    const cv::Mat& L = es.dtjsa_Lt[j];
    for (int t = tau - 1; t >= 0; --t) {
        if (t == tau - 1) {
            frame(Vs, t) = frame(V, t);
            frame(L, t) = Ai;
        } else {
            // J_t = V_t A' P_{t+1}^-1, from a solve with the symmetric P_{t+1}.
            const Eigen::PartialPivLU<Eigen::MatrixXd> luP{Eigen::MatrixXd(frame(P, t + 1))};
            t1.noalias() = A * frame(V, t);
            frame(J, t) = luP.solve(Eigen::MatrixXd(t1)).transpose();
            // H_t = A^-1 - J_t = A^-1 Q P_{t+1}^-1, by a solve with A: the difference of the
            // two is not formed.
            const Eigen::MatrixXd QiP = luP.solve(Eigen::MatrixXd(Q)).transpose();
            frame(H, t) = luA.solve(QiP);
            // Vs_t = (I - J_t A) V_t (I - J_t A)' + J_t (Q + Vs_{t+1}) J_t', which equals
            // V_t + J_t (Vs_{t+1} - P_{t+1}) J_t' as a sum of positive semi-definite terms.
            t1.noalias() = -frame(J, t) * A;
            t1.diagonal().array() += 1.0;
            t2.noalias() = t1 * frame(V, t);
            frame(Vs, t).noalias() = t2 * t1.transpose();
            t1 = Q + frame(Vs, t + 1);
            t2.noalias() = frame(J, t) * t1;
            frame(Vs, t).noalias() += t2 * frame(J, t).transpose();
            // L_t = H_t + J_t L_{t+1} F_{t+1}
            t1.noalias() = frame(J, t) * frame(L, t + 1);
            frame(L, t) = frame(H, t);
            frame(L, t).noalias() += t1 * frame(Ft, t + 1);
            // Lag-one smoothed covariance of states t+1 and t: X_{t+1} = Vs_{t+1} J_t'.
            frame(X, t + 1).noalias() = frame(Vs, t + 1) * frame(J, t).transpose();
        }
        frame(es.dtjsa_LF[j], t).noalias() = frame(L, t) * frame(Ft, t);
        frame(es.dtjsa_LtGt[j], t).noalias() = frame(L, t) * frame(G, t);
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
    for (cv::Mat* work : {&V, &Vs, &X}) stash.giveBack(*work);
}

// The smoother statistics recover each filtered state from the next prediction through
// A^-1, so their rounding grows like eps times the square of A's condition number (measured:
// 4e-12 relative at 1e3, 2e-5 at 1e6, 8e-2 at 1e8). Below this ratio of its smallest to
// its largest singular value a reduced A leaves no correct digit and is refused; learned
// transitions reach ratios of a few 1e-6 and are kept.
constexpr double kMinTransitionConditioning = 1e-8;

void checkReducedTransition(const Dytex& dt, int j) {
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd{Eigen::MatrixXd(view(dt.A))};
    const Eigen::VectorXd& s = svd.singularValues();
    const double ratio = s.size() == 0 || !(s(0) > 0) ? 0.0 : s(s.size() - 1) / s(0);
    if (!(ratio >= kMinTransitionConditioning))
        raiseError(cv::format("reduced component %d: the transition matrix A is numerically "
                              "singular (smallest singular value %g, largest %g); the smoother "
                              "statistics need an invertible A",
                              j, s.size() ? s(s.size() - 1) : 0.0, s.size() ? s(0) : 0.0),
                   "saveCache", __FILE__, __LINE__);
}

}  // namespace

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

void Estats::setUp() {
    // The lag statistics divide by tau - 1 and the smoother needs two frames.
    if (tau < 2)
        raiseError(cv::format("virtual sequence length tau must be at least 2, got %d", tau), "Estats", __FILE__,
                   __LINE__);
    CV_Assert(!dtj.empty());
    CV_Assert(!workspace->inUse);
    saveCache();
    workspace->inUse = true;
}

Estats::~Estats() {
    giveBackCaches();
    workspace->inUse = false;
}

void Estats::giveBackCaches() {
    for (std::vector<cv::Mat>* list :
         {&dtjsa_Q_Ft, &dtjsa_Q_GtC2, &dtjsa_Q_Pt, &dtjsa_Q_Wt, &dtjsa_Q_foo, &dtjsa_Q_Jt,
          &dtjsa_Q_Ht, &dtjsa_Lt, &dtjsa_LF, &dtjsa_Q_Gt, &dtjsa_LtGt, &dtjsa_Q_Nt})
        for (cv::Mat& cube : *list) workspace->cubes.giveBack(cube);
    for (cv::Mat* cube : {&dtjsa_iA2, &dtjsa_Psij_init, &dtjsa_etaj_init, &dtjsa_varphij_init,
                          &dtjsa_Phij_init, &dtjsa_phij_init})
        workspace->cubes.giveBack(*cube);
}

double Estats::logdetiid(cv::Mat Q, double r, int C) {
    // sum_k ln(lambda_k / r + 1) = ln det(I + Q/r), from the Cholesky factor of I + Q/r
    // (symmetric positive definite for a positive semi-definite Q). Where some
    // lambda_k / r + 1 is not positive (or not a number) the sum has no finite value: the
    // result is then not a number.
    CV_Assert(Q.type() == CV_64F && Q.rows == Q.cols);
    RowMatrix IQ = view(Q) / r;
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
    for (std::vector<cv::Mat>* list :
         {&dtjsa_Q_Ft, &dtjsa_Q_GtC2, &dtjsa_Q_Pt, &dtjsa_Q_Wt, &dtjsa_Q_foo, &dtjsa_Q_Jt,
          &dtjsa_Q_Ht, &dtjsa_Lt, &dtjsa_LF, &dtjsa_Q_Gt, &dtjsa_LtGt, &dtjsa_Q_Nt})
        list->assign(Kr, cv::Mat());
    dtjsa_iA2 = stash.take(Kr, n, n);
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
        if (dt.dtopt.Sopt != CovMatrix::COV_DIAG) DT_RAISE("Cov type Not supported");
        const bool Szero = dytex_detail::isAllZero(dt.S0.mtx);
        if (n == 0) DT_RAISE("n=0 case not supported");
        dytex_detail::iidNoise(dt, "reduced", j, "saveCache");
        dytex_detail::checkShapes(dt, n, m);
        CV_Assert(dt.isCvs && dt.Cvs.rows == n && dt.Cvs.cols == std::min(m, n));
        checkReducedTransition(dt, j);
        dtjsa_Szero.at<double>(0, j) = Szero ? 1.0 : 0.0;
    }
    forEachBlock(Kr, 1, [&](int begin, int end) {
        for (int j = begin; j < end; ++j) {
            for (std::vector<cv::Mat>* list :
                 {&dtjsa_Q_Ft, &dtjsa_Q_GtC2, &dtjsa_Q_Pt, &dtjsa_Q_Wt, &dtjsa_Q_foo,
                  &dtjsa_Q_Jt, &dtjsa_Q_Ht, &dtjsa_Lt, &dtjsa_LF})
                (*list)[j] = stash.take(tau, n, n);
            dtjsa_Q_Gt[j] = stash.take(tau, n, m);
            dtjsa_Q_Nt[j] = stash.take(tau, std::min(n, m), std::min(n, m));
            dtjsa_LtGt[j] = stash.take(tau, n, m);
            if (!dtjblank[j]) cacheReducedComponent(*this, j, stash);
        }
    });
}
