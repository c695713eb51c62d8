// The moments of a reduced component's predictor on the sequences of the base components of a
// block, and the expected log-likelihood of those sequences under the reduced component, in
// closed form.
#include "dytex/detail/EstatsBlock.h"

namespace dytex_detail {

// Moments of reduced predictor a, step by step, with [Gr Fr] its gain times C1 and its
// transition, [Gb Fb] those of the base predictor:
//   xr' = Gr x + Fr xr (+ T C2'd/r2),
//   V33' = [Gr Fr] [V11 V13; V13' V33] [Gr Fr]' + Gr (r1 I) Gr',
//   V23' = [Gb Fb] [V11 V13; V12' V23] [Gr Fr]' + Gb (r1 I) Gr',
//   V13' = A1 [V11 V13] [Gr Fr]'.
// With Z = Fb V23 + Gb V13 and Gb (r1 I) Gr' = AP Gr' they are taken as
//   V23' = (X1 + AP) Gr' + Z Fr',  V13' = A1 V11 Gr' + A1 V13 Fr',
//   V33' = (Gr V11 + Fr V13') Gr' + (Gr V13 + Fr V33) Fr' + (r1/r2) T M T'.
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
        addScaled(V33[t + 1], shared(rc.at(rc.TMT, a, t)), r1r2);
        std::swap(V13, V13n);
    }
    for (int l = 0; l < kLanes; ++l) out->pairs[a].ell.p[l] = ell[l];
}

// The term of step t of Ell(i, j) = sum_t -1/2 (E[e_t' S_t^-1 e_t] + ln det S_t + m ln 2 pi),
// with e_t the innovation of reduced component j on a sequence of base component i and S_t
// its covariance. S_t^-1 is applied as I/r2 - C2 W_t C2'/r2^2, so the expected quadratic form
// splits into
//   e1 = E[(y - ybar_j)' S^-1 (y - ybar_j)],  e2 = E[(y - ybar_j)' S^-1 C2 xr],
//   e3 = E[xr' C2' S^-1 C2 xr],  mahal = e1 - 2 e2 + e3,
// each a trace against the moments of step t. With C = C2'C1/r2:
//   e1 = tr((V11 + x x') B1) + m r1/r2 - (r1/r2) tr(W_t M),  B1 = C1'C1/r2 - C' W_t C,
//   e2 = tr((V23 + xb xr') B2),  B2 = (I - M W_t) C,
//   e3 = tr((V33 + xr xr') K3),  K3 = M - M W_t M.
// In e2 the covariance of the observation with the reduced predictor is taken through the
// base predictor (V23): the prediction error of the base component's own filter is
// uncorrelated with every function of the past frames.
void EstatsBlock::ellTerms(int a, int t, PerLane& ell) {
    const int j = rc.active[a];
    const double r2 = rc.r2[a];
    const double ell_const = m * 1.8378770664093453;  // m ln 2 pi
    const Shared Wt = shared(frame(es.dtjsa_Q_Wt[j], t)), K3 = shared(rc.at(rc.K3, a, t));
    const Lanes X1t = x1[t], X2t = x2[t], X3t = x3[t];

    multiply(WC, Wt, C2R2C1);
    multiply(B1, C2R2C1.t(), WC);
    subtract(B1, C1R2C1, B1);
    multiply(B2, shared(rc.at(rc.IMW, a, t)), C2R2C1);

    multiply(v, B1, X1t);
    const PerLane trV11B1 = traceProduct(V11[t], B1), xB1x = dot(X1t, v);
    multiply(v, B2, X2t);
    const PerLane trV23B2 = traceProduct(V23[t], B2), xB2x = dot(X3t, v);
    multiply(v, K3, X3t);
    const PerLane trV33K3 = traceProduct(V33[t], K3), xK3x = dot(X3t, v);
    PerLane e1, e2;
    const double trWM = rc.trWM[0](a, t);
    for (int l = 0; l < kLanes; ++l) {
        e1[l] = trV11B1[l] + xB1x[l] + m * r1[l] / r2 - r1[l] / r2 * trWM;
        e2[l] = trV23B2[l] + xB2x[l];
    }
    if (es.useYmean) {
        // With u = W_t C2'd/r2:
        //   e1 += 2 x'(C1'd/r2 - C'u) + d'd/r2 - (C2'd/r2)'u,  e2 += xr'(C2'd/r2 - M u).
        multiply(u, Wt, C2R2d);
        multiply(uc, C2R2C1.t(), u);
        multiply(um, shared(rc.M[a]), u);
        subtract(uc, C1R2d, uc);
        subtract(um, C2R2d, um);
        const PerLane xuc = dot(X1t, uc), du = dot(C2R2d, u), xum = dot(X3t, um);
        for (int l = 0; l < kLanes; ++l) {
            e1[l] += 2.0 * xuc[l] + dd[l] / r2 - du[l];
            e2[l] += xum[l];
        }
    }
    const double ld = es.dtjsa_Q_logdet.at<double>(t, j);
    for (int l = 0; l < kLanes; ++l) {
        const double mahal = e1[l] - 2.0 * e2[l] + (trV33K3[l] + xK3x[l]);
        ell[l] += -0.5 * (mahal + ld + ell_const);
    }
}

}  // namespace dytex_detail
