// Expected log-likelihood of the sequences of a base component under every reduced
// component, in closed form.
#include "dytex/detail/EstatsPairs.h"

namespace dytex_detail {

EllOfPairs::EllOfPairs(const EstatsForward& fw_)
    : fw(fw_),
      WC(fw_.tau * fw_.n, fw_.n),
      IMWC(fw_.tau * fw_.n, fw_.n),
      U(fw_.tau, fw_.n),
      UC(fw_.tau, fw_.n),
      UM(fw_.tau, fw_.n),
      B1(fw_.n, fw_.n),
      tmp(fw_.n) {}

// Ell(i, j) = sum_t -1/2 (E[e_t' S_t^-1 e_t] + ln det S_t + m ln 2 pi), with e_t the innovation
// of reduced component j on a sequence of base component i and S_t its covariance. S_t^-1 is
// applied as I/r2 - C2 W_t C2'/r2^2, so the expected quadratic form splits into
//   e1 = E[(y - ybar_j)' S^-1 (y - ybar_j)],  e2 = E[(y - ybar_j)' S^-1 C2 xr],
//   e3 = E[xr' C2' S^-1 C2 xr],  mahal = e1 - 2 e2 + e3,
// each a trace against the moments of the forward pass. In e2 the covariance of the
// observation with the reduced predictor is taken through the base predictor (V23): the
// prediction error of the base component's own filter is uncorrelated with every function of
// the past frames.
void EllOfPairs::row(double* ell) {
    const Estats& es = fw.es;
    const ForwardStorage& st = fw.st;
    const int n = fw.n, m = fw.m, tau = fw.tau;
    const double r1 = fw.r1;
    const double ell_const = m * 1.8378770664093453;  // m ln 2 pi
    for (int j = 0; j < fw.Kr; ++j) ell[j] = -1e300;  // blank reduced components

    for (int a = 0; a < fw.Ka; ++a) {
        const int j = fw.active[a];
        const double r2 = fw.r2[a];
        MatView M = st.M[a], C2R2C1 = st.C2R2C1[a], C1R2C1 = st.C1R2C1[a];
        // With C = C2'C1/r2, for all steps at once:
        //   B1_t = C1'C1/r2 - C' W_t C,  B2_t = C - M W_t C = (I - M W_t) C.
        WC.noalias() = stacked(es.dtjsa_Q_Wt[j]) * C2R2C1;
        IMWC.noalias() = st.IMW[a].stacked() * C2R2C1;
        double dd = 0.0;
        if (es.useYmean) {
            // u_t = W_t C2'd/r2, then C' u_t and M u_t as rows.
            const auto C2R2d = st.C2R2d[0].row(a).transpose();
            VecView(U.data(), tau * n).noalias() = stacked(es.dtjsa_Q_Wt[j]) * C2R2d;
            UC.noalias() = U * C2R2C1;
            UM.noalias() = U * M.transpose();
            dd = st.Ydiff[0].row(a).squaredNorm();
        }

        double sum = 0.0;
        for (int t = 0; t < tau; ++t) {
            const auto x1 = st.x1[0].row(t).transpose(), x2 = st.x2[0].row(t).transpose(),
                       x3 = st.x3[a].row(t).transpose();
            auto B2 = IMWC.middleRows(t * n, n);
            MatView K3 = st.K3[a][t];
            B1 = C1R2C1;
            B1.noalias() -= C2R2C1.transpose() * WC.middleRows(t * n, n);

            tmp.noalias() = B1 * x1;
            double e1 = traceProd(st.V11[t], B1) + x1.dot(tmp) + m * r1 / r2 -
                        r1 / r2 * st.trWM[0](a, t);
            tmp.noalias() = B2 * x2;
            double e2 = traceProd(fw.V23(a, t), B2) + x3.dot(tmp);
            tmp.noalias() = K3 * x3;
            const double e3 = traceProd(fw.V33(a, t), K3) + x3.dot(tmp);
            if (es.useYmean) {
                const auto C1R2d = st.C1R2d[0].row(a).transpose(),
                           C2R2d = st.C2R2d[0].row(a).transpose();
                const auto u = U.row(t).transpose();
                e1 += 2.0 * x1.dot(C1R2d - UC.row(t).transpose()) + dd / r2 - C2R2d.dot(u);
                e2 += x3.dot(C2R2d - UM.row(t).transpose());
            }
            const double mahal = e1 - 2.0 * e2 + e3;
            sum += -0.5 * (mahal + es.dtjsa_Q_logdet.at<double>(t, j) + ell_const);
        }
        ell[j] = sum;
    }
}

}  // namespace dytex_detail
