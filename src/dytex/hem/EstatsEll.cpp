// The moments of a reduced component's predictor on the sequences of the base components of a
// block, and the expected log-likelihood of those sequences under the reduced component, in
// closed form.
#include "dytex/hem/EstatsBlock.h"

#include "dytex/detail/Log2Pi.h"

namespace dytex_detail {

// Moments of reduced predictor a, step by step. With K_t its gain, y_t = C1 x_t + w_t +
// ybar_i and d = ybar_i - ybar_j, the filtered state and the next prediction are
//   xf_t = K_t C1 x_t + (I - K_t C2) xr_t + K_t w_t + K_t d,   xr_{t+1} = A2 xf_t,
// so that, with [KC1 IKC] = [K_t C1, I - K_t C2] and V11, V13, V33 the covariances of
// x_t and xr_t:
//   cov(xf, x) = Z1 = KC1 V11 + IKC V13',   cov(xf, xr) = Z2 = KC1 V13 + IKC V33,
//   Vf = cov(xf) = Z1 KC1' + Z2 IKC' + r1 K_t K_t',
//   V33' = (A2 Vf) A2',   V13' = (A1 Z1') A2'.
// The smoother reads xf, Vf, A2 Vf and A1 Z1' of every step but the last, and V13; it needs no
// moments of the prediction past the last frame, and V33 only of the step at hand.
void EstatsBlock::pairForward(int a) {
    const int j = rc.active[a];
    const Shared A2 = shared(eigenView(es.dtj[j].A));
    assign(x3[0], shared(column(es.dtj[j].mu0)));
    setZero(V13[0]);
    setZero(V33[0]);
    for (int t = 0; t < tau; ++t) {
        ellCovariance(a, t);
        const Lanes G = KC1[t], V33t = V33[t % 2];
        const Shared IKC = shared(rc.at(rc.IKC, a, t));
        if (es.useYmean)
            sum(xf[t], Times{G, x1[t]}, Times{IKC, x3[t]}, Plus{Tk[t]});
        else
            multiply(xf[t], G, x1[t], IKC, x3[t]);
        multiply(Z1, G, V11[t], IKC, V13[t].t());
        multiply(Z2, G, V13[t], IKC, V33t);
        sum(Vf[t], Times{Z1, G.t()}, Times{Z2, IKC.t()}, Scaled{shared(rc.at(rc.KkKk, a, t)), r1});
        if (t == tau - 1) break;
        multiply(x3[t + 1], A2, xf[t]);
        multiply(AVf[t], A2, Vf[t]);
        multiply(V33[(t + 1) % 2], AVf[t], A2.t());
        multiply(AVxf[t], A1, Z1.t());
        multiply(V13[t + 1], AVxf[t], A2.t());
    }
    ellSum(a);
}

// The terms of the steps of Ell(i, j) = sum_t -1/2 (E[e_t' S_t^-1 e_t] + ln det S_t + m ln 2 pi),
// with e_t = y_t - ybar_j - C2 xr the innovation of reduced component j on a sequence of base
// component i and S_t = C2 P_t C2' + r2 I its covariance. With C2 = U2 R2 (U2 orthonormal,
// m x k) the inverse splits into two positive semi-definite parts,
//   S_t^-1 = (I - U2 U2')/r2 + U2 Ks U2',  Ks = (R2 P_t R2' + r2 I)^-1 = X' X,
// and (I - U2 U2') C2 = 0, so that with N1 = (I - U2 U2') C1, B = U2'C1, f = U2'e:
//   E[e'S^-1 e] = E|N1 x + (I - U2 U2') (w + d)|^2 / r2 + E|X f|^2,
//   f = B x - R2 xr + U2'(w + d).
// Neither part holds the 1/r2 of S^-1 on the observed space, whose difference of two large
// terms (I/r2 - C2 W C2'/r2^2) loses about eps times the signal-to-noise ratio. Over the
// moments of step t (V11 of x, V13 of x with xr, V33 of xr, means x and xr) this is
//   tr(V11 (N1'N1/r2 + Z'Z)) - 2 tr(V13 Y'Z) + tr(V33 Y'Y) + r1 ((m - k)/r2 + |X|^2)
//   + |N1 x + (I - U2 U2') d|^2 / r2 + |X (B x - R2 xr + U2'd)|^2,
// with Z = X B and Y = X R2; the mean terms are squared norms. The terms of size one in
// X B x - X R2 xr cancel only as far as the reduced component predicts the base component's
// frames, not by the signal-to-noise ratio. The cross covariance is that of the state itself
// (V13), not of the base component's own predictor: equal in exact arithmetic, but the base
// filter's gain rounds like eps times the signal-to-noise ratio. Step t's covariance part
// and r1 term, which the step's moments are needed for, go into ellCov[t] on the way.
void EstatsBlock::ellCovariance(int a, int t) {
    const double r2 = rc.r2[a];
    const Shared X = shared(rc.at(rc.Xs, a, t)), Y = shared(rc.at(rc.Ys, a, t));
    const Shared K33 = shared(rc.at(rc.K33, a, t));
    multiply(Zw, X, UC1);
    sum(K11, Start{G1}, Times{Zw.t(), Zw});
    multiply(K13, Y.t(), Zw);
    const auto [tr11, tr13, tr33] = traceProducts(V11[t], K11, V13[t], K13, V33[t % 2], K33);
    // The parts outside C2's column space exist only with more pixels than states (a zero
    // r2 is refused there).
    const double noise = (m > rc.k ? (m - rc.k) / r2 : 0.0) + rc.trKs[0](a, t);
    double* const cov = ellCov[t].p;
    for (int l = 0; l < kLanes; ++l) cov[l] = tr11[l] - 2.0 * tr13[l] + tr33[l] + r1[l] * noise;
}

namespace {

// Column vectors of frames 0 .. count - 1 as the columns of one matrix.
Lanes columnsOf(const LaneFrames& f, int count) { return {f.p, f.rows, count, 1, f.rows}; }

// A column vector as `count` equal columns.
Lanes repeated(const Lanes& v, int count) { return {v.p, v.rows, count, v.rs, 0}; }

}  // namespace

// The mean part for all steps at once, once the forward pass has every prediction's mean: the
// residuals and projections of the steps are the columns of products over the steps. Then
// Ell, its terms added in step order.
void EstatsBlock::ellSum(int a) {
    const int j = rc.active[a];
    const double r2 = rc.r2[a];
    const double ell_const = m * kLog2Pi;
    const bool outside = m > rc.k;
    const Lanes X1 = columnsOf(x1, tau), X3 = columnsOf(x3, tau);
    const Lanes resT = columnsOf(res, tau), fmT = columnsOf(fm, tau), frT = columnsOf(fr, tau);
    // The residual outside C2's column space (read only where there is one) and the
    // whitened projection f.
    multiply(frT, shared(rc.R2[a]), X3);
    if (es.useYmean) {
        if (outside) sum(resT, Times{N1, X1}, Plus{repeated(dres, tau)});
        sum(fmT, Times{UC1, X1}, Minus{frT}, Plus{repeated(dU, tau)});
    } else {
        if (outside) multiply(resT, N1, X1);
        sum(fmT, Times{UC1, X1}, Minus{frT});
    }
    PerLane ell{};
    for (int t = 0; t < tau; ++t) {
        multiply(wf, shared(rc.at(rc.Xs, a, t)), fm[t]);
        const PerLane resNorm = outside ? dot(res[t], res[t]) : PerLane{}, fNorm = dot(wf, wf);
        const double ld = es.dtjsa_Q_logdet.at<double>(t, j);
        const double* const cov = ellCov[t].p;
        for (int l = 0; l < kLanes; ++l) {
            const double mahal = cov[l] + (outside ? resNorm[l] / r2 : 0.0) + fNorm[l];
            ell[l] += -0.5 * (mahal + ld + ell_const);
        }
    }
    for (int l = 0; l < kLanes; ++l) out->pairs[a].ell.p[l] = ell[l];
}

}  // namespace dytex_detail
