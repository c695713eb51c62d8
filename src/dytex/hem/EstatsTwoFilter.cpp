// The expected smoother statistics of a pair from the two-filter form of reduced component j's
// smoother: its smoothed states combine the filtered state with the backward information of
// the later frames, and never go through the gains J_t.
#include <utility>

#include "dytex/hem/EstatsBlock.h"

namespace dytex_detail {

// Reduced component j's smoother (Estats.h) on a sequence of base component i gives
//   xs_t = E_t xf_t + Ks_t z_{t+1},   xs_{t+1} = Fn_t xf_t + Kn_t z_{t+1}   (t < tau - 1),
// and xs_{tau-1} = xf_{tau-1}, where the backward information vector z_{t+1} is linear in
// the frames t+1 .. tau-1: z_t = Mz_t z_{t+1} + Mu_t QcW (y_t - ybar_j), y_t - ybar_j =
// C1 x_t + w_t + d. Backwards from z_{tau-1} it is
//   z_{t+1} = Gam_{t+1} x_{t+1} + zeta_{t+1} + c_{t+1},
//   Gam_t = Mz_t Gam_{t+1} A1 + Mu_t QcW C1,   c_t = Mz_t c_{t+1} + Mu_t QcW d,
//   Szeta_t = Mz_t (Gam_{t+1} Q1 Gam_{t+1}' + Szeta_{t+1}) Mz_t' + r1 Mu_t Mu_t' / r2,
// with zeta_{t+1} (covariance Szeta_{t+1}) independent of the base states up to x_{t+1}, of
// the noises of frames 0 .. t and so of xf_t. With the forward moments of xf_t and of
// x_{t+1} = A1 x_t + v_t, the joint covariance of (xf_t, z_{t+1}) follows:
//   Theta = cov(z_{t+1}, xf_t) = Gam cov(x_{t+1}, xf_t),
//   Omega = cov(z_{t+1}) = (Gam A1) V11_t (Gam A1)' + Gam Q1 Gam' + Szeta,
// and with Ua = E Vf + Ks Theta, Ub = E Theta' + Ks Omega,
//   cov(xs_t) = Ua E' + Ub Ks',   cov(xs_{t+1}, xs_t) = Fn Ua' + Kn Ub'.
// The smoothed state's covariance with x_t is E_t cov(xf_t, x_t) + Ks cov(z_{t+1}, x_t),
// the first part being (E K C1) V11 + LF V13' through the prediction and the frame. Every
// matrix of j is bounded by the backward filter's orthogonal steps or by the joint update's
// Rj^-1 (|Rj^-1| <= 1); none holds an inverse of A2.
void EstatsBlock::pairSmootherTwoFilter(int a) {
    const int j = rc.active[a];
    const PairStatistics& s = out->pairs[a];
    const Shared QcW = shared(eigenFrame(es.dtjsa_QcW[j], 0));
    multiply(QWC1, QcW, C1);
    setZero(cz);
    if (es.useYmean) multiply(QWd, QcW, d);

    for (int t = tau - 1; t >= 0; --t) {
        const Shared LF = shared(eigenFrame(es.dtjsa_LF[j], t));
        if (t == tau - 1) {
            assign(xtb, xf[t]);
            assign(Xit, Vf[t]);
        } else {
            const Shared E = shared(eigenFrame(es.dtjsa_Et[j], t)),
                         Ks = shared(eigenFrame(es.dtjsa_Kst[j], t)),
                         Kn = shared(eigenFrame(es.dtjsa_Knt[j], t)),
                         Fn = shared(eigenFrame(es.dtjsa_Fnt[j], t));
            // The moments of z_{t+1} (Gam, Szeta and cz hold those of step t+1).
            multiply(GA, Gam, A1);
            multiply(Theta, Gam, AVxf[t]);
            multiply(Xi, Gam, AV11[t]);  // cov(z_{t+1}, x_t)
            multiply(S, Gam, Q1);
            sum(Sphi, Start{Szeta}, Times{S, Gam.t()});  // cov(z_{t+1}) given x_t
            sum(Omega, Start{Sphi}, Times{Xi, GA.t()});
            sum(zm, Start{cz}, Times{Gam, x1[t + 1]});
            multiply(Ua, E, Vf[t], Ks, Theta);
            multiply(Ub, E, Theta.t(), Ks, Omega);
            // xtb_t, with xtb_{t+1} kept for the lag-one moment E[xhat_{t+1} xhat_t'] =
            // cov(xs_{t+1}, xs_t) + xtb_{t+1} xtb_t'.
            std::swap(xtb, xtbNext);
            multiply(xtb, E, xf[t], Ks, zm);
            multiply(s.Psij, Fn, Ua.t(), Kn, Ub.t(), xtbNext, xtb.t(), true);
            multiply(Xit, Ua, E.t(), Ub, Ks.t());
        }
        // Covariance of the smoothed state with x_t through the filtered state, and Gamma's
        // mean part (the sums over t are formed first, from zero, as in pairSmootherGain).
        if (t < tau - 1)
            sum(Ssg, Start{Ssg}, Times{shared(eigenFrame(es.dtjsa_Kst[j], t)), Xi}, Times{EKC1[t], V11[t]},
                Times{LF, V13[t].t()}, Times{xtb, x1[t].t()});
        else
            sum(Ssg, Times{EKC1[t], V11[t]}, Times{LF, V13[t].t()}, Times{xtb, x1[t].t()});
        addSmoothedMoments(t, s);
        if (t > 0) {
            // Step the backward information back to z_t.
            const Shared Mz = shared(eigenFrame(es.dtjsa_Mzt[j], t)),
                         Mu = shared(eigenFrame(es.dtjsa_Mut[j], t)),
                         MuMu = shared(eigenFrame(es.dtjsa_MuMut[j], t));
            if (t == tau - 1) {
                // z_{tau-1} = [ QcW (y - ybar_j) ; 0 ].
                multiply(Gam, Mu, QWC1);
                sum(Szeta, Scaled{MuMu, r1});
                if (es.useYmean) multiply(cz, Mu, QWd);
            } else {
                multiply(GamNew, Mz, GA, Mu, QWC1);
                std::swap(Gam, GamNew);
                multiply(S, Mz, Sphi);
                sum(Szeta, Times{S, Mz.t()}, Scaled{MuMu, r1});
                if (es.useYmean)
                    multiply(czNew, Mz, cz, Mu, QWd);
                else
                    multiply(czNew, Mz, cz);
                std::swap(cz, czNew);
            }
        }
    }
}

}  // namespace dytex_detail
