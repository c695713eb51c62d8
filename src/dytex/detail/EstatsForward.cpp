// Forward moments of the base state, the base predictor and the reduced predictors.
#include "dytex/detail/EstatsForward.h"

namespace dytex_detail {

size_t ForwardStorage::carve(double* base, int n, int m, int Ka, int tau) {
    size_t used = 0;
    auto take = [&](Frames& f, int count, int rows, int cols) {
        f = Frames{base ? base + used : nullptr, count, rows, cols};
        used += static_cast<size_t>(count) * rows * cols;
    };
    for (std::vector<Frames>* list : {&GrFr, &T, &TMT, &HJ, &LJ, &IMW, &K3}) list->resize(Ka);
    for (int a = 0; a < Ka; ++a) {
        take(GrFr[a], tau, n, 2 * n);
        take(T[a], tau, n, n);
        take(TMT[a], tau, n, n);
        take(HJ[a], tau, n, 2 * n);
        take(LJ[a], tau, n, 2 * n);
        take(IMW[a], tau, n, n);
        take(K3[a], tau, n, n);
    }
    take(M, Ka, n, n);
    take(trWM, 1, Ka, tau);
    take(V11, tau + 1, n, n);
    take(V12, tau + 1, n, n);
    take(V22, tau + 1, n, n);
    take(x1, 1, tau + 1, n);
    take(x2, 1, tau + 1, n);
    take(cov, tau + 1, 3 * n, n * Ka);
    take(x3, Ka, tau + 1, n);
    take(Tc, Ka, tau, n);
    take(C1R2C1, Ka, n, n);
    take(C2R2C1, Ka, n, n);
    take(C1R2d, 1, Ka, n);
    take(C2R2d, 1, Ka, n);
    take(Ydiff, 1, Ka, m);
    take(FbGb, 1, n, 2 * n);
    take(Z2, 1, n, n * Ka);
    take(AV13, 1, n, n * Ka);
    take(Sig, 1, 2 * n, 2 * n);
    take(Lft, 1, 3 * n, 2 * n);
    return used;
}

size_t EstatsForward::workspaceDoubles(int n, int m, int Kr, int tau) {
    return ForwardStorage().carve(nullptr, n, m, Kr, tau);
}

cv::Mat EstatsForward::meanOf(const Dytex& dt, int m) {
    if (dt.Ymean.empty()) return cv::Mat::zeros(m, 1, CV_64F);
    CV_Assert(dt.Ymean.type() == CV_64F && dt.Ymean.total() == static_cast<size_t>(m));
    return dt.Ymean.reshape(1, m);
}

EstatsForward::EstatsForward(const Estats& es_, HemWorkspace& ws, const char* func_)
    : es(es_), n(es_.dtj[0].C.cols), m(es_.dtj[0].C.rows), Kr(static_cast<int>(es_.dtj.size())),
      tau(es_.tau), func(func_), infoCov(es_.dtj[0].C.cols) {
    for (int j = 0; j < Kr; ++j)
        if (!es.dtjblank[j]) {
            active.push_back(j);
            r2.push_back(es.dtj[j].R.mtx.at<double>(0, 0));  // scaled identity, checked by saveCache
        }
    Ka = static_cast<int>(active.size());
    const size_t need = st.carve(nullptr, n, m, Ka, tau);
    st.carve(ws.reserve(need), n, m, Ka, tau);
    for (RowMatrix* b : {&P, &Vtt, &W, &PM, &foo, &KtC1, &AP, &GtR1Gt, &X1, &X2, &AV11, &AV12,
                         &XAP, &C1R1C1, &C1C1})
        b->resize(n, n);
    xx.resize(2 * n);
    deriveReducedConstants();
}

// Per-step constants of every reduced component that do not depend on the base component.
void EstatsForward::deriveReducedConstants() {
    RowMatrix MW(n, n);
    for (int a = 0; a < Ka; ++a) {
        const int j = active[a];
        const Dytex& dt2 = es.dtj[j];
        MatView C2 = view(dt2.C), A2 = view(dt2.A), M = st.M[a];
        M.noalias() = C2.transpose() * C2;
        M /= r2[a];
        for (int t = 0; t < tau; ++t) {
            MatView Wt = frame(es.dtjsa_Q_Wt[j], t), Tt = st.T[a][t];
            Tt.noalias() = A2 * frame(es.dtjsa_Q_foo[j], t);
            MW.noalias() = Tt * M;
            st.TMT[a][t].noalias() = MW * Tt.transpose();
            st.GrFr[a][t].rightCols(n) = frame(es.dtjsa_Q_Ft[j], t);
            st.HJ[a][t].leftCols(n) = frame(es.dtjsa_Q_Ht[j], t);
            st.HJ[a][t].rightCols(n) = frame(es.dtjsa_Q_Jt[j], t);
            st.LJ[a][t].leftCols(n) = frame(es.dtjsa_Lt[j], t);
            st.LJ[a][t].rightCols(n) = frame(es.dtjsa_Q_Jt[j], t);
            // e2 and e3 of the expected log-likelihood apply the inverse innovation
            // covariance through I - M W_t and M - M W_t M.
            MW.noalias() = M * Wt;
            st.IMW[a][t] = -MW;
            st.IMW[a][t].diagonal().array() += 1.0;
            st.K3[a][t] = M;
            st.K3[a][t].noalias() -= MW * M;
            st.trWM[0](a, t) = traceProd(Wt, M);
        }
    }
}

// Constants of every pair of the base component with an active reduced component; the
// zero-S0 agreement is checked for every reduced component before anything else runs.
void EstatsForward::pairConstants(const Dytex& dt1, bool S1zero) {
    MatView C1 = view(dt1.C);
    const cv::Mat ybar1 = es.useYmean ? meanOf(dt1, m) : cv::Mat();
    for (int a = 0; a < Ka; ++a) {
        const int j = active[a];
        const Dytex& dt2 = es.dtj[j];
        if (S1zero != (es.dtjsa_Szero.at<double>(0, j) != 0.0))
            fail("both must have S=0", func, __FILE__, __LINE__);
        MatView C2 = view(dt2.C);
        st.C1R2C1[a] = C1C1 / r2[a];
        st.C2R2C1[a].noalias() = C2.transpose() * C1;
        st.C2R2C1[a] /= r2[a];
        // Gr_t = T_t C2'C1/r2 for all steps in one product.
        block(st.GrFr[a].p, tau * n, n, 2 * n).noalias() = st.T[a].stacked() * st.C2R2C1[a];
        if (es.useYmean) {
            auto d = st.Ydiff[0].row(a).transpose();
            d = view(ybar1) - view(meanOf(dt2, m));
            st.C1R2d[0].row(a).transpose().noalias() = C1.transpose() * d;
            st.C1R2d[0].row(a) /= r2[a];
            st.C2R2d[0].row(a).transpose().noalias() = C2.transpose() * d;
            st.C2R2d[0].row(a) /= r2[a];
            VecView(st.Tc[a].data(), tau * n).noalias() =
                st.T[a].stacked() * st.C2R2d[0].row(a).transpose();
        }
    }
}

void EstatsForward::run(int i) {
    const Dytex& dt1 = es.dti[i];
    base = &dt1;
    if (dt1.dtopt.Sopt != CovMatrix::COV_DIAG) fail("Cov type Not supported", func, __FILE__, __LINE__);
    const bool S1zero = isAllZero(dt1.S0.mtx);
    if (n == 0) fail("n=0 case not supported", func, __FILE__, __LINE__);
    r1 = iidNoise(dt1, "base", i, func);
    checkShapes(dt1, n, m);

    MatView A1 = view(dt1.A), C1 = view(dt1.C), Q1 = view(dt1.Q.mtx);
    C1C1.noalias() = C1.transpose() * C1;
    C1R1C1 = C1C1 / r1;
    pairConstants(dt1, S1zero);
    // A base component with all-zero S0 agrees only with reduced components whose S0 is all
    // zero too; that case is not handled by the recursions below.
    if (S1zero && Ka > 0) fail("not supported yet", func, __FILE__, __LINE__);

    // Step 0: the base state and both predictors start at the initial means; the base state
    // has covariance S0, the predictors none.
    MatView x1 = st.x1[0], x2 = st.x2[0];
    x1.row(0) = view(dt1.mu0).reshaped().transpose();
    x2.row(0) = x1.row(0);
    st.V11[0].setZero();
    st.V11[0].diagonal() = view(dt1.S0.mtx).reshaped();
    st.V12[0].setZero();
    st.V22[0].setZero();
    st.cov[0].setZero();
    for (int a = 0; a < Ka; ++a)
        st.x3[a].row(0) = view(es.dtj[active[a]].mu0).reshaped().transpose();
    P = st.V11[0];

    MatView Ft = block(st.FbGb.p, n, n, 2 * n), GtC1 = block(st.FbGb.p + n, n, n, 2 * n);
    for (int t = 0; t < tau; ++t) {
        // The base component's own filter at step t (shared by all reduced components).
        if (t > 0) {
            // P = A1 Vtt A1' + Q1
            AV11.noalias() = A1 * Vtt;
            P = Q1;
            P.noalias() += AV11 * A1.transpose();
        }
        // W = (P^-1 + C1'C1/r1)^-1, foo = P (I - C1'C1/r1 W) = P - P M W
        infoCov(block(P.data(), n, n, n), block(C1R1C1.data(), n, n, n),
                block(PM.data(), n, n, n), block(W.data(), n, n, n));
        foo = P;
        foo.noalias() -= PM * W;
        // KtC1 = foo C1'C1/r1, GtC1 = A1 KtC1, Vtt = P - KtC1 P, Ft = A1 - GtC1,
        // GtR1Gt = GtC1 foo' A1' (the base gain times r1 I times its transpose)
        KtC1.noalias() = foo * C1R1C1;
        GtC1.noalias() = A1 * KtC1;
        Vtt = P;
        Vtt.noalias() -= KtC1 * P;
        Ft = A1 - GtC1;
        AP.noalias() = A1 * foo;
        GtR1Gt.noalias() = GtC1 * AP.transpose();

        // Base moments of step t+1 from those of step t, with [Gb Fb] = [GtC1 Ft]:
        //   xb' = Fb xb + Gb x,  x' = A1 x,
        //   V22' = [Gb Fb] [V11 V12; V12' V22] [Gb Fb]' + GtR1Gt,
        //   V12' = A1 [V11 V12] [Gb Fb]',  V11' = A1 V11 A1' + Q1.
        MatView v11 = st.V11[t], v12 = st.V12[t], v22 = st.V22[t];
        x2.row(t + 1).noalias() = x2.row(t) * Ft.transpose();
        x2.row(t + 1).noalias() += x1.row(t) * GtC1.transpose();
        x1.row(t + 1).noalias() = x1.row(t) * A1.transpose();
        X1.noalias() = GtC1 * v11;
        X1.noalias() += Ft * v12.transpose();
        X2.noalias() = GtC1 * v12;
        X2.noalias() += Ft * v22;
        st.V22[t + 1] = GtR1Gt;
        st.V22[t + 1].noalias() += X1 * GtC1.transpose();
        st.V22[t + 1].noalias() += X2 * Ft.transpose();
        AV11.noalias() = A1 * v11;
        AV12.noalias() = A1 * v12;
        st.V12[t + 1].noalias() = AV11 * GtC1.transpose();
        st.V12[t + 1].noalias() += AV12 * Ft.transpose();
        st.V11[t + 1] = Q1;
        st.V11[t + 1].noalias() += AV11 * A1.transpose();
        if (Ka == 0) continue;

        // The products of the pair moments whose left factor belongs to the base component,
        // for all reduced components at once: Z2 = Fb V23 + Gb V13 and A1 V13.
        MatView cov = st.cov[t];
        st.Z2[0].noalias() = st.FbGb[0] * cov.topRows(2 * n);
        st.AV13[0].noalias() = A1 * cov.middleRows(n, n);
        // With the reduced gain T C2'/r2: Gr (r1 I) Gb' = AP Gr', folded into X1 + AP below.
        XAP = X1 + AP;

        MatView Sig = st.Sig[0], Lft = st.Lft[0];
        for (int a = 0; a < Ka; ++a) {
            // Moments of the reduced predictor, with [Gr Fr]:
            //   xr' = Gr x + Fr xr (+ T C2' d_j / r2),
            //   V33' = [Gr Fr] [V11 V13; V13' V33] [Gr Fr]' + Gr (r1 I) Gr',
            //   V23' = [Gb Fb] [V11 V13; V12' V23] [Gr Fr]' + Gb (r1 I) Gr',
            //   V13' = A1 [V11 V13] [Gr Fr]'.
            // The three share the right factor [Gr Fr]': one product of the stacked left
            // factors [X1 + AP, Z2; A1 V11, A1 V13; [Gr Fr] [V11 V13; V13' V33]] gives them.
            MatView GrFr = st.GrFr[a][t];
            MatView v13 = V13(a, t), v33 = V33(a, t);
            xx.head(n) = x1.row(t).transpose();
            xx.tail(n) = st.x3[a].row(t).transpose();
            st.x3[a].row(t + 1).transpose().noalias() = GrFr * xx;
            if (es.useYmean) st.x3[a].row(t + 1) += st.Tc[a].row(t);

            Sig.topLeftCorner(n, n) = v11;
            Sig.topRightCorner(n, n) = v13;
            Sig.bottomLeftCorner(n, n) = v13.transpose();
            Sig.bottomRightCorner(n, n) = v33;
            Lft.block(0, 0, n, n) = XAP;
            Lft.block(0, n, n, n) = st.Z2[0].middleCols(a * n, n);
            Lft.block(n, 0, n, n) = AV11;
            Lft.block(n, n, n, n) = st.AV13[0].middleCols(a * n, n);
            Lft.bottomRows(n).noalias() = GrFr * Sig;
            MatView next = block(st.cov[t + 1].data() + a * n, 3 * n, n, n * Ka);
            next.noalias() = Lft * GrFr.transpose();
            next.bottomRows(n) += (r1 / r2[a]) * st.TMT[a][t];
        }
    }
}

}  // namespace dytex_detail
