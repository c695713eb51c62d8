// Expected log-likelihood of the sequences of every base component under every reduced
// component, in closed form.
#include <memory>

#include "dytex/Estats.h"
#include "dytex/EstatsForward.h"
#include "dytex/EstatsSmall.h"
#include "video/MatVid.h"

using hemsmall::MView;
using hemsmall::frame;
using hemsmall::gemm;
using hemsmall::rowAsColumn;
using hemsmall::view;

// Ell(i, j) = sum_t -1/2 (E[e_t' S_t^-1 e_t] + ln det S_t + m ln 2 pi), with e_t the innovation
// of reduced component j on a sequence of base component i and S_t its covariance. S_t^-1 is
// applied as I/r2 - C2 W_t C2'/r2^2, so the expected quadratic form splits into
//   e1 = E[(y - ybar_j)' S^-1 (y - ybar_j)],  e2 = E[(y - ybar_j)' S^-1 C2 xr],
//   e3 = E[xr' C2' S^-1 C2 xr],  mahal = e1 - 2 e2 + e3,
// each a trace against the moments of the forward pass. In e2 the covariance of the
// observation with the reduced predictor is taken through the base predictor (V23): the
// prediction error of the base component's own filter is uncorrelated with every function of
// the past frames.
void Estats::computeEll() {
    const int Kb = static_cast<int>(dti.size());
    const int Kr = static_cast<int>(dtj.size());
    Ell = cv::Mat::zeros(Kb, Kr, CV_64F);
    if (Kb == 0) return;

    // The moments of every base component are kept for computeAggregateStats when they fit
    // in a moderate amount of memory; otherwise that call runs the pass again.
    forward.reset();
    const int nslots = Kb * EstatsForward::slotBytes(dtj[0].C.cols, dtj[0].C.rows, Kr, tau) <=
                               kForwardCacheBytes
                           ? Kb
                           : 1;
    auto fwp = std::make_shared<EstatsForward>(*this, "computeEll", nslots);
    EstatsForward& fw = *fwp;
    const int n = fw.n, m = fw.m;
    const double ell_const = m * 1.8378770664093453;  // m ln 2 pi

    // Per reduced component and step (independent of the base component), with M = C2'C2/r2:
    // K3_t = M - M W_t M, the matrix of e3, and tr(W_t M), which gives tr(W_t C2'C2 r1/r2^2).
    std::vector<cv::Mat> K3(Kr);
    cv::Mat trWM = cv::Mat::zeros(Kr, tau, CV_64F);
    cv::Mat MW(n, n, CV_64F);
    for (int j = 0; j < Kr; ++j) {
        if (!fw.active[j]) continue;
        K3[j] = MatVid::create(tau, n, n, CV_64F);
        const MView M = frame(fw.C2R2C2, j);
        for (int t = 0; t < tau; ++t) {
            const MView W = frame(dtjsa_Q_Wt[j], t);
            gemm(M, false, W, false, 1.0, 0.0, view(MW));
            hemsmall::copy(M, frame(K3[j], t));
            gemm(view(MW), false, M, false, -1.0, 1.0, frame(K3[j], t));
            trWM.at<double>(j, t) = hemsmall::traceProd(W, M);
        }
    }

    cv::Mat WC(n, n, CV_64F), B1(n, n, CV_64F), B2(n, n, CV_64F);
    cv::Mat u(n, 1, CV_64F), v(n, 1, CV_64F);
    for (int i = 0; i < Kb; ++i) {
        const ForwardMoments& mo = fw.run(i);
        const double r1 = mo.r1;
        for (int j = 0; j < Kr; ++j) {
            if (!fw.active[j]) {
                Ell.at<double>(i, j) = -1e300;
                continue;
            }
            const double r2 = fw.r2[j];
            const MView M = frame(fw.C2R2C2, j), C2R2C1 = frame(fw.C2R2C1, j),
                        C1R2C1 = frame(fw.C1R2C1, j);
            const MView C1R2d = rowAsColumn(fw.C1R2Ydiff, j), C2R2d = rowAsColumn(fw.C2R2Ydiff, j);
            const double dd = useYmean ? mo.Ydiff.row(j).dot(mo.Ydiff.row(j)) : 0.0;
            double ell = 0.0;
            for (int t = 0; t < tau; ++t) {
                const MView W = frame(dtjsa_Q_Wt[j], t);
                const MView x1 = rowAsColumn(mo.x1, t), x2 = rowAsColumn(mo.x2, t),
                            x3 = rowAsColumn(mo.x3[j], t);
                // B1 = C1'C1/r2 - (C2'C1/r2)' W (C2'C1/r2), B2 = C2'C1/r2 - M W (C2'C1/r2)
                gemm(W, false, C2R2C1, false, 1.0, 0.0, view(WC));
                hemsmall::copy(C1R2C1, view(B1));
                gemm(C2R2C1, true, view(WC), false, -1.0, 1.0, view(B1));
                hemsmall::copy(C2R2C1, view(B2));
                gemm(M, false, view(WC), false, -1.0, 1.0, view(B2));

                double e1 = hemsmall::traceProd(frame(mo.V11, t), view(B1)) +
                            hemsmall::bilinear(x1, view(B1), x1) + m * r1 / r2 -
                            r1 / r2 * trWM.at<double>(j, t);
                double e2 = hemsmall::traceProd(frame(mo.V23[j], t), view(B2)) +
                            hemsmall::bilinear(x3, view(B2), x2);
                const MView K3t = frame(K3[j], t);
                const double e3 = hemsmall::traceProd(frame(mo.V33[j], t), K3t) +
                                  hemsmall::bilinear(x3, K3t, x3);
                if (useYmean) {
                    // u = W C2' d / r2
                    gemm(W, false, C2R2d, false, 1.0, 0.0, view(u));
                    hemsmall::copy(C1R2d, view(v));
                    gemm(C2R2C1, true, view(u), false, -1.0, 1.0, view(v));
                    e1 += 2.0 * hemsmall::dot(x1, view(v)) + dd / r2 - hemsmall::dot(C2R2d, view(u));
                    hemsmall::copy(C2R2d, view(v));
                    gemm(M, false, view(u), false, -1.0, 1.0, view(v));
                    e2 += hemsmall::dot(x3, view(v));
                }
                const double mahal = e1 - 2.0 * e2 + e3;
                ell += -0.5 * (mahal + dtjsa_Q_logdet.at<double>(t, j) + ell_const);
            }
            Ell.at<double>(i, j) = ell;
        }
    }
    if (nslots == Kb) forward = fwp;
}
