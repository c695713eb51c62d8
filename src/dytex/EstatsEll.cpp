// The moments of a reduced component's predictor on the sequences of the base components of a
// block, and the expected log-likelihood of those sequences under the reduced component, in
// closed form.
#include "dytex/detail/EstatsBlock.h"

namespace dytex_detail {

// Moments of reduced predictor a, step by step, with [Gr Fr] its gain times C1 and its
// transition, [Gb Fb] those of the base predictor:
//   xr' = Gr x + Fr xr (+ A2 K d),
//   V33' = [Gr Fr] [V11 V13; V13' V33] [Gr Fr]' + Gr (r1 I) Gr',
//   V23' = [Gb Fb] [V11 V13; V12' V23] [Gr Fr]' + Gb (r1 I) Gr',
//   V13' = A1 [V11 V13] [Gr Fr]'.
// With Z = Fb V23 + Gb V13 and Gb (r1 I) Gr' = AP Gr' they are taken as
//   V23' = (X1 + AP) Gr' + Z Fr',  V13' = A1 V11 Gr' + A1 V13 Fr',
//   V33' = (Gr V11 + Fr V13') Gr' + (Gr V13 + Fr V33) Fr' + r1 (A2 K)(A2 K)',
// the last term as (r1/r2) GkGk.
// The smoother needs no V23 and V13 of the last step.
void EstatsBlock::pairForward(int a) {
    const int j = rc.active[a];
    const double r2 = rc.r2[a];
    PerLane r1r2;
    for (int l = 0; l < kLanes; ++l) r1r2[l] = r1[l] / r2;
    PerLane ell{};
    assign(x3[0], shared(column(es.dtj[j].mu0)));
    setZero(V23[0]);
    setZero(V33[0]);
    setZero(V13);
    for (int t = 0; t < tau; ++t) {
        ellTerms(a, t, ell);
        const Lanes G = Gr[t];
        const Shared F = shared(frame(es.dtjsa_Q_Ft[j], t));
        multiply(x3[t + 1], G, x1[t]);
        multiply(x3[t + 1], F, x3[t], true);
        if (es.useYmean) add(x3[t + 1], x3[t + 1], Tc[t]);
        if (t + 1 < tau) {
            multiply(Z2, Fb[t], V23[t]);
            multiply(Z2, Gb[t], V13, true);
            multiply(AV13, A1, V13);
            multiply(V23[t + 1], XAP[t], G.t());
            multiply(V23[t + 1], Z2, F.t(), true);
            multiply(V13n, AV11[t], G.t());
            multiply(V13n, AV13, F.t(), true);
        }
        multiply(Y1, G, V11[t]);
        multiply(Y1, F, V13.t(), true);
        multiply(Y2, G, V13);
        multiply(Y2, F, V33[t], true);
        multiply(V33[t + 1], Y1, G.t());
        multiply(V33[t + 1], Y2, F.t(), true);
        addScaled(V33[t + 1], shared(rc.at(rc.GkGk, a, t)), r1r2);
        std::swap(V13, V13n);
    }
    for (int l = 0; l < kLanes; ++l) out->pairs[a].ell.p[l] = ell[l];
}

// The term of step t of Ell(i, j) = sum_t -1/2 (E[e_t' S_t^-1 e_t] + ln det S_t + m ln 2 pi),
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
// filter's gain rounds like eps times the signal-to-noise ratio.
void EstatsBlock::ellTerms(int a, int t, PerLane& ell) {
    const int j = rc.active[a];
    const double r2 = rc.r2[a];
    const double ell_const = m * 1.8378770664093453;  // m ln 2 pi
    const Shared X = shared(rc.at(rc.Xs, a, t)), Y = shared(rc.at(rc.Ys, a, t));
    const Shared K33 = shared(rc.at(rc.K33, a, t)), R2 = shared(rc.R2[a]);
    const Lanes X1t = x1[t], X3t = x3[t];

    // Covariance part.
    multiply(Zw, X, UC1);
    assign(K11, G1);
    multiply(K11, Zw.t(), Zw, true);
    multiply(K13, Y.t(), Zw);
    const PerLane tr11 = traceProduct(V11[t], K11), tr13 = traceProduct(V13, K13),
                  tr33 = traceProduct(V33[t], K33);
    // Mean part: the residual outside C2's column space and the whitened projection f.
    multiply(res, N1, X1t);
    multiply(fm, UC1, X1t);
    multiply(fr, R2, X3t);
    subtract(fm, fm, fr);
    if (es.useYmean) {
        add(res, res, dres);
        add(fm, fm, dU);
    }
    multiply(wf, X, fm);
    const PerLane resNorm = dot(res, res), fNorm = dot(wf, wf);

    const double noise = (m - rc.k) / r2 + rc.trKs[0](a, t);
    const double ld = es.dtjsa_Q_logdet.at<double>(t, j);
    for (int l = 0; l < kLanes; ++l) {
        const double mahal = tr11[l] - 2.0 * tr13[l] + tr33[l] + r1[l] * noise +
                             resNorm[l] / r2 + fNorm[l];
        ell[l] += -0.5 * (mahal + ld + ell_const);
    }
}

}  // namespace dytex_detail
