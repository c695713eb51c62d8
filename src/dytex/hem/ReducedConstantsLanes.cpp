// The per-step constants of the reduced components whose whitening is the filter's own N_t,
// kLanes components at a time: the same products as ReducedConstants::derive, on lane
// matrices (Lanes.h). Each component's matrices are gathered into one lane, the products run
// on whole vectors, and each lane's result goes back to the component's frames. A partly
// filled block repeats its last component in the spare lanes, whose results are dropped; a
// lane's result is the same in any lane, block or thread.
#include "dytex/hem/ReducedConstants.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dytex/hem/LaneGather.h"
#include "dytex/hem/LaneSolve.h"
#include "dytex/hem/Lanes.h"

namespace dytex_detail {

namespace {

// The lane matrices of one block: the components' own (U2, R2, R2 / sqrt(r2), A2), a step's
// inputs (K_t, E_t K_t, J_t, N_t) and its constants.
struct ConstantLanes {
    Lanes U2, R2, R2w, A2;
    Lanes K, LtGt, J, N;
    Lanes Kk, EKk, KkKk, IKC, Ms, Xs, Ys, K33;
    ConstantLanes(Carver& c, int n, int m, int k) {
        U2 = c.lanes(m, k);
        R2 = c.lanes(k, n);
        R2w = c.lanes(k, n);
        A2 = c.lanes(n, n);
        K = c.lanes(n, m);
        LtGt = c.lanes(n, m);
        J = c.lanes(n, n);
        N = c.lanes(k, k);
        for (Lanes* x : {&Kk, &EKk}) *x = c.lanes(n, k);
        for (Lanes* x : {&KkKk, &IKC, &Ms, &K33}) *x = c.lanes(n, n);
        Xs = c.lanes(k, k);
        Ys = c.lanes(k, n);
    }
};

// d = I / s, one divisor per lane.
void scaledIdentity(const Lanes& d, const PerLane& s) {
    for (int r = 0; r < d.rows; ++r)
        for (int c = 0; c < d.cols; ++c) {
            double* e = d.at(r, c);
            for (int l = 0; l < kLanes; ++l) e[l] = r == c ? 1.0 / s[l] : 0.0;
        }
}

}  // namespace

size_t ReducedConstants::laneScratchDoubles() const {
    Carver count(nullptr);
    ConstantLanes(count, n, m, k);
    return count.used();
}

void ReducedConstants::deriveLanes(int first, int count, int tBegin, int tEnd, double* scratch) {
    Carver c(scratch);
    const ConstantLanes s(c, n, m, k);
    // The active index in lane l: the spare lanes of a partial block repeat the last one.
    int comp[kLanes];
    for (int l = 0; l < kLanes; ++l) comp[l] = laned[first + std::min(l, count - 1)];
    PerLane rootR2;
    RowsOf<const double> src[kLanes];
    // The components' own matrices, the same for every step.
    auto gatherEach = [&](const Lanes& d, auto matrixOf) {
        for (int l = 0; l < kLanes; ++l) src[l] = rowsOf(matrixOf(comp[l]));
        gather(d, src);
    };
    for (int l = 0; l < kLanes; ++l) rootR2[l] = std::sqrt(r2[comp[l]]);
    gatherEach(s.U2, [&](int a) { return U2[a]; });
    gatherEach(s.R2, [&](int a) { return R2[a]; });
    gatherEach(s.A2, [&](int a) { return eigenView(es.dtj[active[a]].A); });
    assign(s.R2w, s.R2);
    divide(s.R2w, rootR2);
    for (int t = tBegin; t < tEnd; ++t) {
        auto gatherStep = [&](const Lanes& d, const std::vector<cv::Mat>& cubes) {
            gatherEach(d, [&](int a) { return eigenFrame(cubes[active[a]], t); });
        };
        gatherStep(s.K, es.dtjsa_Kt);
        gatherStep(s.LtGt, es.dtjsa_LtGt);
        gatherStep(s.J, es.rtsGains);
        gatherStep(s.N, es.dtjsa_Q_Nt);
        // The gain's rows lie in the column space of C2: K_t = Kk_t U2', K_t C2 = Kk_t R2,
        // and E_t K_t = EKk_t U2'.
        multiply(s.Kk, s.K, s.U2);
        multiply(s.KkKk, s.Kk, s.Kk.t());
        multiply(s.IKC, s.Kk, s.R2);
        identityMinus(s.IKC);
        multiply(s.EKk, s.LtGt, s.U2);
        // M_t = I - J_t A2 (J_{tau-1} = 0)
        multiply(s.Ms, s.J, s.A2);
        identityMinus(s.Ms);
        // The whitening of Ell's expected quadratic form by sqrt(r2) N_t, the factor of
        // R2 P_t R2' + r2 I: X_t = N_t^-1 / sqrt(r2) and Y_t = N_t^-1 R2 / sqrt(r2).
        scaledIdentity(s.Xs, rootR2);
        solveLower(s.N, s.Xs);
        assign(s.Ys, s.R2w);
        solveLower(s.N, s.Ys);
        multiply(s.K33, s.Ys.t(), s.Ys);
        const PerLane trK = traceProduct(s.Xs, s.Xs.t());
        RowsOf<double> dst[kLanes];
        auto scatterEach = [&](const Lanes& x, const Frames& f) {
            for (int l = 0; l < count; ++l) dst[l] = writableRows(at(f, comp[l], t));
            scatter(x, dst, count);
        };
        scatterEach(s.Kk, Kk);
        scatterEach(s.KkKk, KkKk);
        scatterEach(s.IKC, IKC);
        scatterEach(s.EKk, EKk);
        scatterEach(s.Ms, Ms);
        scatterEach(s.Xs, Xs);
        scatterEach(s.Ys, Ys);
        scatterEach(s.K33, K33);
        for (int l = 0; l < count; ++l) trKs[0](comp[l], t) = trK[l];
    }
}

}  // namespace dytex_detail
