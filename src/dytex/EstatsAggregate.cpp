// The expected smoother statistics of every pair of a block of base components with one
// reduced component, for the aggregates of the HEM M-step.
#include "dytex/detail/EstatsBlock.h"
#include "video/MatVid.h"

namespace dytex_detail {

// For every pair (i, j), reduced component j's smoother runs on the sequences of base
// component i. Its smoothed state is linear in the observations, so its mean and covariance
// over those sequences follow backwards from the forward moments:
//   xtb_t (mean of the smoothed state) = H_t xr_{t+1} + J_t xtb_{t+1},
//   Xit_t (its covariance), omt_t (its covariance with xr_t) and Omt_t (with x_t),
// started at xtb_{tau-1} = A^-1 xr_tau. The smoothed covariances themselves are the same for
// every sequence and come from the caches (the _init sums).
void EstatsBlock::pairSmoother(int a) {
    const int j = rc.active[a];
    const PairStatistics& s = out->pairs[a];
    assign(s.Psij, shared(frame(es.dtjsa_Psij_init, j)));
    setZero(s.betaj);
    setZero(Ssg);
    // dP_t = E[xhat_t xhat_t'] without the smoothed covariance (in the _init sums) enters
    // etaj at t = 0, phij for t < tau - 1, varphij for t > 0 and Phij for all t: the steps
    // in between are summed once, in dPmid.
    setZero(dPmid);

    const Shared iA = shared(frame(es.dtjsa_iA2, j));
    multiply(xtb, iA, x3[tau]);
    multiply(S, iA, V33[tau]);
    multiply(Xit, S, iA.t());

    for (int t = tau - 1; t >= 0; --t) {
        // LGCM_t = L_t Gr_t + J_t LGCM_{t+1} A1: sensitivity of the smoothed state to x_t
        // through the observation of frame t and the later predictions (J_{tau-1} = 0).
        const Shared L = shared(frame(es.dtjsa_Lt[j], t)), LF = shared(frame(es.dtjsa_LF[j], t));
        if (t < tau - 1) multiply(LGCMA, LGCM, A1);
        multiply(LGCM, L, Gr[t]);
        if (t < tau - 1) multiply(LGCM, shared(frame(es.dtjsa_Q_Jt[j], t)), LGCMA, true);
        // Covariances of the smoothed state with x_t and xr_t:
        //   [Omt omt] = [LGCM LF_t] [V11 V23; V23' V33].
        // Gamma gathers E[(y_t - ybar_j) xtb_t'] = C1 (Omt + xtb x_t')' + r1 (L_t G_t)'
        // + (mean of y_t - ybar_j) xtb_t' over t; the sums over t are formed first.
        multiply(Ssg, LGCM, V11[t], true);
        multiply(Ssg, LF, V23[t].t(), true);
        multiply(Ssg, xtb, x1[t].t(), true);
        multiply(omt, LGCM, V23[t]);
        multiply(omt, LF, V33[t], true);
        if (t == 0 || t == tau - 1) {
            const Lanes dP = dPend[t == 0 ? 0 : 1];
            assign(dP, Xit);
            multiply(dP, xtb, xtb.t(), true);
        } else {
            add(dPmid, dPmid, Xit);
            multiply(dPmid, xtb, xtb.t(), true);
        }
        if (t < tau - 1) {
            // E[xhat_{t+1} xhat_t'] = omt_{t+1} H_t' + Xit_{t+1} J_t' + xtb_{t+1} xtb_t'
            multiply(s.Psij, omtNext, shared(frame(es.dtjsa_Q_Ht[j], t)).t(), true);
            multiply(s.Psij, XitNext, shared(frame(es.dtjsa_Q_Jt[j], t)).t(), true);
            multiply(s.Psij, xtbNext, xtb.t(), true);
        }
        if (t == 0) assign(s.xij, xtb);
        add(s.betaj, s.betaj, xtb);

        if (t > 0) {
            // Step back to t-1 with H = H_{t-1}, J = J_{t-1}:
            //   xtb = H xr_t + J xtb,
            //   Xit = [H J] [V33 omt'; omt Xit] [H J]' = (H V33 + J omt) H' + (H omt' + J Xit) J'.
            const Shared H = shared(frame(es.dtjsa_Q_Ht[j], t - 1)),
                         J = shared(frame(es.dtjsa_Q_Jt[j], t - 1));
            std::swap(xtb, xtbNext);
            multiply(xtb, H, x3[t]);
            multiply(xtb, J, xtbNext, true);
            multiply(S, H, V33[t]);
            multiply(S, J, omt, true);
            multiply(XitNew, S, H.t());
            multiply(S, H, omt.t());
            multiply(S, J, Xit, true);
            multiply(XitNew, S, J.t(), true);
            std::swap(omt, omtNext);
            std::swap(Xit, XitNext);
            std::swap(Xit, XitNew);
        }
    }
    // The second-moment sums from the cached smoothed covariances, dP_0, dPmid and
    // dP_{tau-1}.
    const Lanes dP0 = dPend[0], dPlast = dPend[1];
    assign(s.etaj, shared(frame(es.dtjsa_etaj_init, j)));
    add(s.etaj, s.etaj, dP0);
    assign(s.phij, shared(frame(es.dtjsa_phij_init, j)));
    add(s.phij, s.phij, dP0);
    add(s.phij, s.phij, dPmid);
    assign(s.varphij, shared(frame(es.dtjsa_varphij_init, j)));
    add(s.varphij, s.varphij, dPmid);
    add(s.varphij, s.varphij, dPlast);
    assign(s.Phij, shared(frame(es.dtjsa_Phij_init, j)));
    add(s.Phij, s.Phij, dP0);
    add(s.Phij, s.Phij, dPmid);
    add(s.Phij, s.Phij, dPlast);

    // Pair statistics that need the observation dimension, from the sums above:
    //   Lambda = sum_t E[|y_t - ybar_j|^2],  Gamma = sum_t E[(y_t - ybar_j) xtb_t'].
    for (int l = 0; l < kLanes; ++l) s.Lambdaj.p[l] = Ut_init[l] + utnorm[l];
    if (es.useYmean) {
        const PerLane du = dot(d, uts);
        for (int l = 0; l < kLanes; ++l) s.Lambdaj.p[l] += 2.0 * du[l] + tau * dd[l];
    }
    multiply(s.Gammaj, C1, Ssg.t());
    addScaled(s.Gammaj, shared(rc.sumLG[a]).t(), r1);
    if (es.useYmean) multiply(s.Gammaj, d, s.betaj.t(), true);
}

}  // namespace dytex_detail
