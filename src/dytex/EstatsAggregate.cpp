// Weighted aggregate expected sufficient statistics for the HEM M-step.
#include "dytex/detail/EstatsPairs.h"
#include "video/MatVid.h"

namespace dytex_detail {

namespace {

// dst += s * src; an empty dst takes the first contribution.
void accumulate(cv::Mat& dst, const cv::Mat& src, double s) {
    if (dst.empty())
        dst = src * s;
    else
        cv::scaleAdd(src, s, dst, dst);
}

}  // namespace

PairAggregator::PairAggregator(const EstatsForward& fw_)
    : fw(fw_), n(fw_.n), m(fw_.m), tau(fw_.tau) {
    // sum_t L_t G_t per reduced component: the observation-noise part of Gamma.
    sumLG.resize(fw.Ka);
    for (int a = 0; a < fw.Ka; ++a) MatVid::reduce(fw.es.dtjsa_LtGt[fw.active[a]], sumLG[a], 0);
    ut.create(tau, m, CV_64F);
    uts.create(m, 1, CV_64F);
    gam.create(m, 1, CV_64F);
    for (RowMatrix* b : {&LGCM, &S, &dP}) b->resize(n, n);
    for (RowMatrix* b : {&LL, &OX, &OXnext, &HS}) b->resize(n, 2 * n);
    RJ.resize(2 * n, n);
    Sig.resize(2 * n, 2 * n);
    xtb.resize(n);
    xtbNext.resize(n);
    xx.resize(2 * n);
    for (cv::Mat* b : {&sxij, &sbetaj}) b->create(n, 1, CV_64F);
    for (cv::Mat* b : {&setaj, &sPhij, &svarphij, &sphij, &sPsij, &SG}) b->create(n, n, CV_64F);
    Gam.create(m, n, CV_64F);
}

// Observation moments of the base component: ut_t = C1 x_t (means without Ymean) and
// sum_t tr(C1 V11_t C1') + m r1 (their covariance part).
void PairAggregator::startBase() {
    const Dytex& dt1 = *fw.base;
    view(ut).noalias() = fw.st.x1[0].topRows(tau) * view(dt1.C).transpose();
    view(uts) = view(ut).colwise().sum().transpose();
    utnorm = view(ut).squaredNorm();
    Ut_init = 0.0;
    for (int t = 0; t < tau; ++t) Ut_init += traceProd(fw.st.V11[t], fw.C1C1) + m * fw.r1;
    uts.copyTo(gam);
    if (fw.es.useYmean) cv::scaleAdd(EstatsForward::meanOf(dt1, m), tau, gam, gam);
}

// For every pair (i, j), reduced component j's smoother runs on the sequences of base
// component i. Its smoothed state is linear in the observations, so its mean and covariance
// over those sequences follow backwards from the forward moments:
//   xtb_t (mean of the smoothed state) = H_t xr_{t+1} + J_t xtb_{t+1},
//   Xit_t (its covariance), omt_t (its covariance with xr_t) and Omt_t (with x_t),
// started at xtb_{tau-1} = A^-1 xr_tau. The smoothed covariances themselves are the same for
// every sequence and come from the caches (the _init sums).
void PairAggregator::add(int a, double w, Estats& es) {
    const int j = fw.active[a];
    const ForwardStorage& st = fw.st;
    const double r1 = fw.r1;
    MatView A1 = view(fw.base->A), C1 = view(fw.base->C);
    MatVid::frame(es.dtjsa_etaj_init, j).copyTo(setaj);
    MatVid::frame(es.dtjsa_Phij_init, j).copyTo(sPhij);
    MatVid::frame(es.dtjsa_varphij_init, j).copyTo(svarphij);
    MatVid::frame(es.dtjsa_phij_init, j).copyTo(sphij);
    MatVid::frame(es.dtjsa_Psij_init, j).copyTo(sPsij);
    MatView Setaj = view(setaj), SPhij = view(sPhij), Svarphij = view(svarphij),
                  Sphij = view(sphij), SPsij = view(sPsij), Ssg = view(SG);
    VecView Sxij(sxij.ptr<double>(), n), Sbetaj(sbetaj.ptr<double>(), n);
    Sbetaj.setZero();
    Ssg.setZero();
    LGCM.setZero();  // the term of step tau, which has none

    // OX = [omt_t Xit_t] of the current step, OXnext the same of step t+1.
    MatView iA = frame(es.dtjsa_iA2, j);
    xtb.noalias() = iA * st.x3[a].row(tau).transpose();
    HS.leftCols(n).noalias() = iA * fw.V33(a, tau);
    OX.rightCols(n).noalias() = HS.leftCols(n) * iA.transpose();

    for (int t = tau - 1; t >= 0; --t) {
        MatView V11 = st.V11[t], V23 = fw.V23(a, t), V33 = fw.V33(a, t);
        auto Xit = OX.rightCols(n);
        auto omt = OX.leftCols(n);
        // LGCM_t = L_t Gr_t + J_t LGCM_{t+1} A1: sensitivity of the smoothed state to x_t
        // through the observation of frame t and the later predictions (J_{tau-1} = 0).
        RJ.topRows(n) = fw.Gr(a, t);
        RJ.bottomRows(n).noalias() = LGCM * A1;
        LGCM.noalias() = st.LJ[a][t] * RJ;
        // [Omt omt] = [LGCM LF_t] [V11 V23; V23' V33]
        LL.leftCols(n) = LGCM;
        LL.rightCols(n) = frame(es.dtjsa_LF[j], t);
        Sig.topLeftCorner(n, n) = V11;
        Sig.topRightCorner(n, n) = V23;
        Sig.bottomLeftCorner(n, n) = V23.transpose();
        Sig.bottomRightCorner(n, n) = V33;
        HS.noalias() = LL * Sig;
        omt = HS.rightCols(n);
        // Gamma gathers E[(y_t - ybar_j) xtb_t'] = C1 (Omt + xtb x_t')' + r1 (L_t G_t)'
        // + (mean of y_t - ybar_j) xtb_t' over t; the sums are formed first.
        Ssg += HS.leftCols(n);
        Ssg.noalias() += xtb * st.x1[0].row(t);
        // dP = E[xhat_t xhat_t'] without the smoothed covariance (in the _init sums).
        dP = Xit;
        dP.noalias() += xtb * xtb.transpose();
        if (t < tau - 1) {
            // E[xhat_{t+1} xhat_t'] = omt_{t+1} H_t' + Xit_{t+1} J_t' + xtb_{t+1} xtb_t'
            SPsij.noalias() += OXnext * st.HJ[a][t].transpose();
            SPsij.noalias() += xtbNext * xtb.transpose();
            Sphij += dP;
        }
        if (t == 0) {
            Sxij = xtb;
            Setaj += dP;
        } else {
            Svarphij += dP;
        }
        SPhij += dP;
        Sbetaj += xtb;

        if (t > 0) {
            // Step back to t-1 with HJ = [H_{t-1} J_{t-1}]:
            //   xtb = HJ [xr_t; xtb],  Xit = HJ [V33 omt'; omt Xit] HJ'.
            MatView HJ = st.HJ[a][t - 1];
            xtbNext = xtb;
            xx.head(n) = st.x3[a].row(t).transpose();
            xx.tail(n) = xtb;
            xtb.noalias() = HJ * xx;
            Sig.topLeftCorner(n, n) = V33;
            Sig.topRightCorner(n, n) = omt.transpose();
            Sig.bottomRows(n) = OX;
            HS.noalias() = HJ * Sig;
            OX.swap(OXnext);
            OX.rightCols(n).noalias() = HS * HJ.transpose();
        }
    }

    // Pair statistics that need the observation dimension, from the sums above.
    const auto d = st.Ydiff[0].row(a).transpose();
    double Lam = Ut_init + utnorm;
    if (fw.es.useYmean) Lam += 2.0 * d.dot(view(uts).col(0)) + tau * d.squaredNorm();
    view(Gam).noalias() = C1 * Ssg.transpose();
    view(Gam) += r1 * view(sumLG[a]).transpose();
    if (fw.es.useYmean) view(Gam).noalias() += d * Sbetaj.transpose();

    es.Lambdaj[j] += w * Lam / tau;
    accumulate(es.xij[j], sxij, w);
    accumulate(es.etaj[j], setaj, w);
    accumulate(es.gammaj[j], gam, w / tau);
    accumulate(es.Phij[j], sPhij, w / tau);
    accumulate(es.varphij[j], svarphij, w / (tau - 1));
    accumulate(es.phij[j], sphij, w / (tau - 1));
    accumulate(es.betaj[j], sbetaj, w / tau);
    accumulate(es.Psij[j], sPsij, w / (tau - 1));
    accumulate(es.Gammaj[j], Gam, w / tau);
}

}  // namespace dytex_detail
