// The expected smoother statistics of every pair of a block of base components with one
// reduced component, for the aggregates of the HEM M-step.
#include "dytex/hem/EstatsBlock.h"
#include "video/MatVid.h"

namespace dytex_detail {

void EstatsBlock::pairSmoother(int a) {
    const PairStatistics& s = out->pairs[a];
    assign(s.Psij, shared(eigenFrame(es.dtjsa_Psij_init, rc.active[a])));
    // dP_t = E[xhat_t xhat_t'] without the smoothed covariance (in the _init sums) enters
    // etaj at t = 0, phij for t < tau - 1, varphij for t > 0 and Phij for all t: the steps
    // in between are summed once, in dPmid. betaj, Ssg and dPmid start from zero at their
    // first step (addSmoothedMoments, the smoother forms); without steps in between dPmid
    // stays zero.
    if (tau < 3) setZero(dPmid);
    if (es.twoFilter[rc.active[a]])
        pairSmootherTwoFilter(a);
    else
        pairSmootherGain(a);
    pairSums(a);
}

// For every pair (i, j), reduced component j's smoother runs on the sequences of base
// component i. Where j's caches hold the gains J_t (not the two-filter form: see twoFilter),
// its smoothed state is linear in the observations,
//   xs_{tau-1} = xf_{tau-1},  xs_t = M_t xf_t + J_t xs_{t+1}  (M_t = I - J_t A2),
// from the filtered states xf_t of the forward moments, so its mean xtb_t and covariance
// Xit_t follow backwards, with omf_t = cov(xs_t, xf_{t-1}). No inverse of A2 enters. For
// the covariances with the base state, xs_t is split into its dependence on the prediction
// xr_t (LF_t), on the base state x_t (LGCM_t, through the observation of frame t and the
// later states) and on the observation noise w_t (E_t K_t), the rest being independent of
// all three. The smoothed covariances themselves are the same for every sequence and come
// from the caches (the _init sums).
void EstatsBlock::pairSmootherGain(int a) {
    const int j = rc.active[a];
    const PairStatistics& s = out->pairs[a];
    assign(xtb, xf[tau - 1]);
    assign(Xit, Vf[tau - 1]);

    Lanes lgcm;  // LGCM_t: E_t K_t C1 itself at the last step, else in LGCM
    Shared M, J;  // M_t and J_t of the step at hand, from the step back (none at the last step)
    for (int t = tau - 1; t >= 0; --t) {
        // LGCM_t = E_t K_t C1 + J_t LGCM_{t+1} A1 (J_{tau-1} = 0).
        const Shared LF = shared(eigenFrame(es.dtjsa_LF[j], t));
        if (t < tau - 1) {
            multiply(LGCMA, lgcm, A1);
            sum(LGCM, Start{EKC1[t]}, Times{J, LGCMA});
            lgcm = LGCM;
        } else {
            lgcm = EKC1[t];
        }
        // Covariance of the smoothed state with x_t: LGCM V11 + LF V13'. Gamma gathers
        // E[(y_t - ybar_j) xtb_t'] = C1 (Omt + xtb x_t')' + r1 (E_t K_t)' + (mean of
        // y_t - ybar_j) xtb_t' over t; the sums over t are formed first, from zero.
        multiply(Ssg, lgcm, V11[t], LF, V13[t].t(), xtb, x1[t].t(), t < tau - 1);
        // omf_t = cov(xs_t, xf_{t-1}) = LF_t (A2 Vf_{t-1}) + LGCM_t (A1 cov(x, xf)_{t-1}).
        if (t > 0) {
            multiply(omf, LF, AVf[t - 1], lgcm, AVxf[t - 1]);
        }
        if (t < tau - 1) {
            // E[xhat_{t+1} xhat_t'] = omf_{t+1} M_t' + Xit_{t+1} J_t' + xtb_{t+1} xtb_t'
            multiply(s.Psij, omfNext, M.t(), XitNext, J.t(), xtbNext, xtb.t(), true);
        }
        addSmoothedMoments(t, s);

        if (t > 0) {
            // Step back to t-1 with M = M_{t-1}, J = J_{t-1}:
            //   xtb = M xf + J xtb,
            //   Xit = [M J] [Vf omf'; omf Xit] [M J]' = (M Vf + J omf) M' + (M omf' + J Xit) J'.
            M = shared(rc.at(rc.Ms, a, t - 1));
            J = shared(eigenFrame(es.rtsGains[j], t - 1));
            std::swap(xtb, xtbNext);
            multiply(xtb, M, xf[t - 1], J, xtbNext);
            multiply(S, M, Vf[t - 1], J, omf);
            multiply(SJ, M, omf.t(), J, Xit);
            multiply(XitNew, S, M.t(), SJ, J.t());
            std::swap(omf, omfNext);
            std::swap(Xit, XitNext);
            std::swap(Xit, XitNew);
        }
    }
}

void EstatsBlock::addSmoothedMoments(int t, const PairStatistics& s) {
    if (t == 0 || t == tau - 1)
        sum(dPend[t == 0 ? 0 : 1], Start{Xit}, Times{xtb, xtb.t()});
    else if (t == tau - 2)  // the first step in between: dPmid from zero
        sum(dPmid, Plus{Xit}, Times{xtb, xtb.t()});
    else
        sum(dPmid, Start{dPmid}, Plus{Xit}, Times{xtb, xtb.t()});
    if (t == 0) assign(s.xij, xtb);
    if (t == tau - 1)  // the first step: betaj from zero
        sum(s.betaj, Plus{xtb});
    else
        add(s.betaj, s.betaj, xtb);
}

// The second-moment sums from the cached smoothed covariances, dP_0, dPmid and dP_{tau-1}, and
// the statistics that need the observation dimension.
void EstatsBlock::pairSums(int a) {
    const int j = rc.active[a];
    const PairStatistics& s = out->pairs[a];
    const Lanes dP0 = dPend[0], dPlast = dPend[1];
    sum(s.etaj, Start{shared(eigenFrame(es.dtjsa_etaj_init, j))}, Plus{dP0});
    sum(s.phij, Start{shared(eigenFrame(es.dtjsa_phij_init, j))}, Plus{dP0}, Plus{dPmid});
    sum(s.varphij, Start{shared(eigenFrame(es.dtjsa_varphij_init, j))}, Plus{dPmid}, Plus{dPlast});
    sum(s.Phij, Start{shared(eigenFrame(es.dtjsa_Phij_init, j))}, Plus{dP0}, Plus{dPmid}, Plus{dPlast});

    // Pair statistics that need the observation dimension, from the sums above:
    //   Lambda = sum_t E[|y_t - ybar_j|^2],  Gamma = sum_t E[(y_t - ybar_j) xtb_t'].
    for (int l = 0; l < kLanes; ++l) s.Lambdaj.p[l] = Ut_init[l] + utnorm[l];
    if (es.useYmean) {
        const PerLane du = dot(d, uts);
        for (int l = 0; l < kLanes; ++l) s.Lambdaj.p[l] += 2.0 * du[l] + tau * dd[l];
    }
    const Shared sumLG = shared(rc.sumLG[a]).t();
    if (es.useYmean)
        sum(s.Gammaj, Times{C1, Ssg.t()}, Scaled{sumLG, r1}, Times{d, s.betaj.t()});
    else
        sum(s.Gammaj, Times{C1, Ssg.t()}, Scaled{sumLG, r1});
}

}  // namespace dytex_detail
