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
// The smoother reads xf, Vf, A2 Vf and A1 Z1' of every step; it needs no moments of the last
// prediction beyond them.
void EstatsBlock::pairForward(int a) {
    const int j = rc.active[a];
    const Shared A2 = shared(eigenView(es.dtj[j].A));
    PerLane ell{};
    assign(x3[0], shared(column(es.dtj[j].mu0)));
    setZero(V13[0]);
    setZero(V33[0]);
    for (int t = 0; t < tau; ++t) {
        ellTerms(a, t, ell);
        const Lanes G = KC1[t];
        const Shared IKC = shared(rc.at(rc.IKC, a, t));
        if (es.useYmean)
            sum(xf[t], Times{G, x1[t]}, Times{IKC, x3[t]}, Plus{Tk[t]});
        else
            multiply(xf[t], G, x1[t], IKC, x3[t]);
        multiply(x3[t + 1], A2, xf[t]);
        multiply(Z1, G, V11[t], IKC, V13[t].t());
        multiply(Z2, G, V13[t], IKC, V33[t]);
        sum(Vf[t], Times{Z1, G.t()}, Times{Z2, IKC.t()}, Scaled{shared(rc.at(rc.KkKk, a, t)), r1});
        multiply(AVf[t], A2, Vf[t]);
        multiply(V33[t + 1], AVf[t], A2.t());
        multiply(AVxf[t], A1, Z1.t());
        multiply(V13[t + 1], AVxf[t], A2.t());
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
    const double ell_const = m * kLog2Pi;
    const Shared X = shared(rc.at(rc.Xs, a, t)), Y = shared(rc.at(rc.Ys, a, t));
    const Shared K33 = shared(rc.at(rc.K33, a, t)), R2 = shared(rc.R2[a]);
    const Lanes X1t = x1[t], X3t = x3[t], V13t = V13[t];

    // Covariance part.
    multiply(Zw, X, UC1);
    sum(K11, Start{G1}, Times{Zw.t(), Zw});
    multiply(K13, Y.t(), Zw);
    const auto [tr11, tr13, tr33] = traceProducts(V11[t], K11, V13t, K13, V33[t], K33);
    // Mean part: the residual outside C2's column space and the whitened projection f.
    if (es.useYmean) {
        sum(res, Times{N1, X1t}, Plus{dres});
        sum(fm, Times{UC1, X1t}, MinusTimes{R2, X3t}, Plus{dU});
    } else {
        multiply(res, N1, X1t);
        sum(fm, Times{UC1, X1t}, MinusTimes{R2, X3t});
    }
    multiply(wf, X, fm);
    const PerLane resNorm = dot(res, res), fNorm = dot(wf, wf);

    // The parts outside C2's column space exist only with more pixels than states (a zero
    // r2 is refused there).
    const bool outside = m > rc.k;
    const double noise = (outside ? (m - rc.k) / r2 : 0.0) + rc.trKs[0](a, t);
    const double ld = es.dtjsa_Q_logdet.at<double>(t, j);
    for (int l = 0; l < kLanes; ++l) {
        const double mahal = tr11[l] - 2.0 * tr13[l] + tr33[l] + r1[l] * noise +
                             (outside ? resNorm[l] / r2 : 0.0) + fNorm[l];
        ell[l] += -0.5 * (mahal + ld + ell_const);
    }
}

}  // namespace dytex_detail
