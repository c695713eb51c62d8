// Weighted aggregate expected sufficient statistics for the HEM M-step.
#include <memory>
#include <utility>

#include "dytex/Estats.h"
#include "dytex/EstatsForward.h"
#include "dytex/EstatsSmall.h"
#include "video/MatVid.h"

using hemsmall::MView;
using hemsmall::frame;
using hemsmall::gemm;
using hemsmall::rowAsColumn;
using hemsmall::view;

namespace {

// dst += s * src; an empty dst takes the first contribution.
void accumulate(cv::Mat& dst, const cv::Mat& src, double s) {
    if (dst.empty())
        dst = src * s;
    else
        cv::scaleAdd(src, s, dst, dst);
}

}  // namespace

// For every pair (i, j), reduced component j's smoother runs on the sequences of base
// component i. Its smoothed state is linear in the observations, so its mean and covariance
// over those sequences follow backwards from the forward moments:
//   xtb_t (mean of the smoothed state) = H_t xr_{t+1} + J_t xtb_{t+1},
//   Xit_t (its covariance), omt_t (its covariance with xr_t) and Omt_t (with x_t),
// started at xtb_{tau-1} = A^-1 xr_tau. The smoothed covariances themselves are the same for
// every sequence and come from the caches (the _init sums).
void Estats::computeAggregateStats(cv::Mat W) {
    const int Kb = static_cast<int>(dti.size());
    const int Kr = static_cast<int>(dtj.size());
    CV_Assert(W.type() == CV_64F && W.rows >= Kb && W.cols >= Kr);

    // Every call starts from cleared aggregates.
    for (std::vector<cv::Mat>* agg :
         {&xij, &etaj, &Phij, &varphij, &phij, &betaj, &Psij, &Gammaj, &gammaj})
        agg->assign(Kr, cv::Mat());
    Lambdaj.assign(Kr, 0.0);
    if (Kb == 0) return;

    // Reuse the forward pass of computeEll when it kept every base component's moments.
    std::shared_ptr<EstatsForward> fwp = forward;
    const bool cached = fwp != nullptr;
    if (!cached) fwp = std::make_shared<EstatsForward>(*this, "computeAggregateStats", 1);
    EstatsForward& fw = *fwp;
    const int n = fw.n, m = fw.m;

    // sum_t L_t G_t per reduced component: the observation-noise part of Gamma.
    std::vector<cv::Mat> sumLG(Kr);
    for (int j = 0; j < Kr; ++j)
        if (fw.active[j]) MatVid::reduce(dtjsa_LtGt[j], sumLG[j], 0);

    cv::Mat xtb(n, 1, CV_64F), xtb_t1(n, 1, CV_64F);
    cv::Mat Xit(n, n, CV_64F), Xit_t1(n, n, CV_64F), omt(n, n, CV_64F), omt_t1(n, n, CV_64F);
    cv::Mat Mt(n, n, CV_64F), LGCM(n, n, CV_64F), Omt(n, n, CV_64F), dP(n, n, CV_64F),
        t1(n, n, CV_64F), t2(n, n, CV_64F);
    cv::Mat sxij(n, 1, CV_64F), setaj(n, n, CV_64F), sPhij(n, n, CV_64F), svarphij(n, n, CV_64F),
        sphij(n, n, CV_64F), sPsij(n, n, CV_64F), sbetaj(n, 1, CV_64F), SG(n, n, CV_64F),
        Gam(m, n, CV_64F);
    cv::Mat ut(tau, m, CV_64F), uts(m, 1, CV_64F), gam(m, 1, CV_64F);

    for (int i = 0; i < Kb; ++i) {
        const ForwardMoments& mo = cached ? fw.slot(i) : fw.run(i);
        const Dytex& dt1 = *mo.base;
        const double r1 = mo.r1;
        const MView C1 = view(dt1.C), A1 = view(dt1.A);

        // Observation moments of base component i: ut_t = C1 x_t (means without Ymean),
        // sum_t tr(C1 V11_t C1') + m r1 (their covariance part).
        gemm(view(mo.x1.rowRange(0, tau)), false, C1, true, 1.0, 0.0, view(ut));
        double utnorm = 0.0, Ut_init = 0.0;
        uts.setTo(0.0);
        for (int t = 0; t < tau; ++t) {
            const double* u = ut.ptr<double>(t);
            double* s = uts.ptr<double>();
            for (int a = 0; a < m; ++a) {
                s[a] += u[a];
                utnorm += u[a] * u[a];
            }
            Ut_init += hemsmall::traceProd(frame(mo.V11, t), view(mo.C1C1)) + m * r1;
        }
        uts.copyTo(gam);
        if (useYmean) cv::scaleAdd(EstatsForward::meanOf(dt1, m), tau, gam, gam);

        for (int j = 0; j < Kr; ++j) {
            if (!fw.active[j]) continue;
            MatVid::frame(dtjsa_etaj_init, j).copyTo(setaj);
            MatVid::frame(dtjsa_Phij_init, j).copyTo(sPhij);
            MatVid::frame(dtjsa_varphij_init, j).copyTo(svarphij);
            MatVid::frame(dtjsa_phij_init, j).copyTo(sphij);
            MatVid::frame(dtjsa_Psij_init, j).copyTo(sPsij);
            sxij.setTo(0.0);
            sbetaj.setTo(0.0);
            SG.setTo(0.0);
            Mt.setTo(0.0);
            omt.setTo(0.0);

            const MView iA = frame(dtjsa_iA2, j);
            const cv::Mat& x3 = mo.x3[j];
            gemm(iA, false, rowAsColumn(x3, tau), false, 1.0, 0.0, view(xtb));
            gemm(iA, false, frame(mo.V33[j], tau), false, 1.0, 0.0, view(t1));
            gemm(view(t1), false, iA, true, 1.0, 0.0, view(Xit));

            for (int t = tau - 1; t >= 0; --t) {
                const MView V11 = frame(mo.V11, t), V23 = frame(mo.V23[j], t),
                            V33 = frame(mo.V33[j], t), LF = frame(dtjsa_LF[j], t);
                // LGCM = L_t Gr_t + M_t: sensitivity of the smoothed state to x_t through the
                // observation of frame t and the later predictions.
                hemsmall::copy(view(Mt), view(LGCM));
                gemm(frame(dtjsa_Lt[j], t), false, frame(mo.GrC1[j], t), false, 1.0, 1.0,
                     view(LGCM));
                std::swap(omt, omt_t1);
                // Omt = LGCM V11 + LF V23', omt = LGCM V23 + LF V33
                gemm(view(LGCM), false, V11, false, 1.0, 0.0, view(Omt));
                gemm(LF, false, V23, true, 1.0, 1.0, view(Omt));
                gemm(view(LGCM), false, V23, false, 1.0, 0.0, view(omt));
                gemm(LF, false, V33, false, 1.0, 1.0, view(omt));
                // Gamma gathers E[(y_t - ybar_j) xtb_t'] = C1 (Omt + xtb x_t')' + r1 (L_t G_t)'
                // + (mean of y_t - ybar_j) xtb_t' over t; the sums are formed first.
                hemsmall::axpby(1.0, view(SG), 1.0, view(Omt), view(SG));
                hemsmall::addOuter(1.0, view(xtb), rowAsColumn(mo.x1, t), view(SG));
                // dP = E[xhat_t xhat_t'] without the smoothed covariance (in the _init sums).
                hemsmall::copy(view(Xit), view(dP));
                hemsmall::addOuter(1.0, view(xtb), view(xtb), view(dP));
                if (t < tau - 1) {
                    // E[xhat_{t+1} xhat_t'] = omt_{t+1} H_t' + Xit_{t+1} J_t' + xtb_{t+1} xtb_t'
                    gemm(view(omt_t1), false, frame(fw.HtT[j], t), false, 1.0, 1.0, view(sPsij));
                    gemm(view(Xit_t1), false, frame(fw.JtT[j], t), false, 1.0, 1.0, view(sPsij));
                    hemsmall::addOuter(1.0, view(xtb_t1), view(xtb), view(sPsij));
                    hemsmall::axpby(1.0, view(sphij), 1.0, view(dP), view(sphij));
                }
                if (t == 0) {
                    xtb.copyTo(sxij);
                    hemsmall::axpby(1.0, view(setaj), 1.0, view(dP), view(setaj));
                } else {
                    hemsmall::axpby(1.0, view(svarphij), 1.0, view(dP), view(svarphij));
                }
                hemsmall::axpby(1.0, view(sPhij), 1.0, view(dP), view(sPhij));
                hemsmall::axpby(1.0, view(sbetaj), 1.0, view(xtb), view(sbetaj));

                if (t > 0) {
                    // Step back to t-1 with [H J] = [H_{t-1} J_{t-1}]:
                    //   xtb = H xr_t + J xtb,
                    //   Xit = [H J] [V33 omt'; omt Xit] [H J]',  M = J LGCM A1.
                    std::swap(xtb, xtb_t1);
                    std::swap(Xit, Xit_t1);
                    const MView H = frame(dtjsa_Q_Ht[j], t - 1), J = frame(dtjsa_Q_Jt[j], t - 1);
                    gemm(H, false, rowAsColumn(x3, t), false, 1.0, 0.0, view(xtb));
                    gemm(J, false, view(xtb_t1), false, 1.0, 1.0, view(xtb));
                    gemm(H, false, V33, false, 1.0, 0.0, view(t1));
                    gemm(J, false, view(omt), false, 1.0, 1.0, view(t1));
                    gemm(H, false, view(omt), true, 1.0, 0.0, view(t2));
                    gemm(J, false, view(Xit_t1), false, 1.0, 1.0, view(t2));
                    gemm(view(t1), false, frame(fw.HtT[j], t - 1), false, 1.0, 0.0, view(Xit));
                    gemm(view(t2), false, frame(fw.JtT[j], t - 1), false, 1.0, 1.0, view(Xit));
                    gemm(J, false, view(LGCM), false, 1.0, 0.0, view(t1));
                    gemm(view(t1), false, A1, false, 1.0, 0.0, view(Mt));
                }
            }

            // Pair statistics that need the observation dimension, from the sums above.
            const MView d = rowAsColumn(mo.Ydiff, j);
            double Lam = Ut_init + utnorm;
            if (useYmean) {
                const MView us = view(uts);
                Lam += 2.0 * hemsmall::dot(d, us) + tau * hemsmall::dot(d, d);
            }
            gemm(C1, false, view(SG), true, 1.0, 0.0, view(Gam));
            const cv::Mat& LG = sumLG[j];
            for (int a = 0; a < m; ++a) {
                double* g = Gam.ptr<double>(a);
                for (int b = 0; b < n; ++b) g[b] += r1 * LG.at<double>(b, a);
            }
            if (useYmean) hemsmall::addOuter(1.0, d, view(sbetaj), view(Gam));

            const double w = W.at<double>(i, j);
            accumulate(xij[j], sxij, w);
            accumulate(etaj[j], setaj, w);
            accumulate(gammaj[j], gam, w / tau);
            accumulate(Phij[j], sPhij, w / tau);
            accumulate(varphij[j], svarphij, w / (tau - 1));
            accumulate(phij[j], sphij, w / (tau - 1));
            accumulate(betaj[j], sbetaj, w / tau);
            accumulate(Psij[j], sPsij, w / (tau - 1));
            Lambdaj[j] += w * Lam / tau;
            accumulate(Gammaj[j], Gam, w / tau);
        }
    }
}
