// The cubes of the reduced components that no statistic reads (F_t, GC_t, W_t, U_t, J_t, H_t,
// L_t and A^-1), formed when asked for from the caches that the statistics keep. Nothing in an
// E-step asks for them, so a reduction neither fills nor clears them.
#include <utility>
#include <vector>

#include "dytex/Estats.h"
#include "dytex/detail/KalmanBackward.h"
#include "dytex/detail/KalmanCore.h"
#include "dytex/detail/RowMajor.h"
#include "video/MatVid.h"

using dytex_detail::ConstMatrixMap;
using dytex_detail::eigenFrame;
using dytex_detail::eigenView;
using dytex_detail::RowMatrix;

namespace {

struct PrescribedCubes {
    cv::Mat Ft, GC, Wt, U, Jt, Ht, Lt;
};

cv::Mat zeroCube(int frames, int n) {
    cv::Mat cube = MatVid::create(frames, n, n, CV_64F);
    cube.setTo(0.0);
    return cube;
}

int stateSize(const Estats& es) { return es.dtj[0].C.cols; }

// A^-1 of reduced component j by LU: zero for a singular A and for a blank component.
cv::Mat inverseOfA(const Estats& es, int j) {
    const int n = stateSize(es);
    cv::Mat Ai = cv::Mat::zeros(n, n, CV_64F);
    if (!es.dtjblank[j]) cv::invert(es.dtj[j].A, Ai, cv::DECOMP_LU);
    return Ai;
}

// The cubes of reduced component j: the filter's covariance recursion run again gives
// W_t = U_t = V_t, the filtered covariance; the cached gains K_t give GC_t = (A K_t) C and
// F_t = A - GC_t; the backward pass run again gives the smoother gains J_t, hence
// H_t = A^-1 - J_t and, backwards from L_{tau-1} = A^-1, L_t = H_t + J_t L_{t+1} F_{t+1}.
PrescribedCubes prescribedCubes(const Estats& es, int j) {
    const int tau = es.tau, n = stateSize(es);
    PrescribedCubes c;
    for (cv::Mat* cube : {&c.Ft, &c.GC, &c.Wt, &c.U, &c.Jt, &c.Ht, &c.Lt}) *cube = zeroCube(tau, n);
    if (es.dtjblank[j]) return c;
    const Dytex& dt = es.dtj[j];
    const ConstMatrixMap A = eigenView(dt.A), C = eigenView(dt.C);
    const cv::Mat AiMat = inverseOfA(es, j);
    const ConstMatrixMap Ai = eigenView(AiMat);

    dytex_detail::KalmanCore core(dt);
    RowMatrix G(n, dt.C.rows), JL(n, n), Vs(n, n), VsNext(n, n), X(n, n);
    std::vector<RowMatrix> B(tau);
    for (int t = 0; t < tau; ++t) {
        core.step(t);
        B[t] = core.filteredFactor();
        eigenFrame(c.Wt, t) = core.filtered();
        eigenFrame(c.U, t) = core.filtered();
        G.noalias() = A * eigenFrame(es.dtjsa_Kt[j], t);
        eigenFrame(c.GC, t).noalias() = G * C;
        eigenFrame(c.Ft, t) = A - eigenFrame(std::as_const(c.GC), t);
    }
    // The gains as the cache's backward pass forms them (its smoothed covariances feed only
    // the recursion without the two-filter form).
    dytex_detail::KalmanBackward backward(A, core.stateNoiseFactor(), core.observationFactor());
    VsNext = core.filtered();
    for (int t = tau - 2; t >= 0; --t) {
        backward.step(B[t], VsNext, eigenFrame(c.Jt, t), Vs, X, t == 0);
        VsNext = Vs;
    }
    eigenFrame(c.Lt, tau - 1) = Ai;
    for (int t = tau - 2; t >= 0; --t) {
        const ConstMatrixMap J = eigenFrame(std::as_const(c.Jt), t);
        eigenFrame(c.Ht, t) = Ai - J;
        JL.noalias() = J * eigenFrame(std::as_const(c.Lt), t + 1);
        eigenFrame(c.Lt, t) = eigenFrame(std::as_const(c.Ht), t);
        eigenFrame(c.Lt, t).noalias() += JL * eigenFrame(std::as_const(c.Ft), t + 1);
    }
    return c;
}

}  // namespace

cv::Mat Estats::dtjsa_Q_Ft(int j) const { return prescribedCubes(*this, j).Ft; }
cv::Mat Estats::dtjsa_Q_GtC2(int j) const { return prescribedCubes(*this, j).GC; }
cv::Mat Estats::dtjsa_Q_Wt(int j) const { return prescribedCubes(*this, j).Wt; }
cv::Mat Estats::dtjsa_Q_foo(int j) const { return prescribedCubes(*this, j).U; }
cv::Mat Estats::dtjsa_Q_Jt(int j) const { return prescribedCubes(*this, j).Jt; }
cv::Mat Estats::dtjsa_Q_Ht(int j) const { return prescribedCubes(*this, j).Ht; }
cv::Mat Estats::dtjsa_Lt(int j) const { return prescribedCubes(*this, j).Lt; }

cv::Mat Estats::dtjsa_iA2() const {
    const int Kr = static_cast<int>(dtj.size()), n = stateSize(*this);
    cv::Mat cube = zeroCube(Kr, n);
    for (int j = 0; j < Kr; ++j) inverseOfA(*this, j).copyTo(MatVid::frame(cube, j));
    return cube;
}
