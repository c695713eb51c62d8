// Forward moments of the base state, the base predictor and the reduced predictors.
#include "dytex/EstatsForward.h"

#include "dytex/EstatsFilter.h"
#include "dytex/EstatsSmall.h"
#include "video/MatVid.h"

using hemsmall::MView;
using hemsmall::frame;
using hemsmall::gemm;
using hemsmall::rowAsColumn;
using hemsmall::view;
using hemfilter::zeroCube;

cv::Mat EstatsForward::meanOf(const Dytex& dt, int m) {
    if (dt.Ymean.empty()) return cv::Mat::zeros(m, 1, CV_64F);
    CV_Assert(dt.Ymean.type() == CV_64F && dt.Ymean.total() == static_cast<size_t>(m));
    return dt.Ymean.reshape(1, m);
}

double EstatsForward::slotBytes(int n, int m, int Kr, int tau) {
    const double perPair = (2.0 * (tau + 1) + tau) * n * n + (tau + 1.0) * n;
    return sizeof(double) * (Kr * perPair + (tau + 1.0) * (n * n + 2.0 * n) + n * n + Kr * m);
}

EstatsForward::EstatsForward(const Estats& es_, const char* func_, int nslots)
    : n(es_.dtj[0].C.cols), m(es_.dtj[0].C.rows), Kr(static_cast<int>(es_.dtj.size())),
      tau(es_.tau), es(es_), func(func_) {
    active.assign(Kr, false);
    r2.assign(Kr, 0.0);
    C2R2C2 = zeroCube(Kr, n, n);
    for (int j = 0; j < Kr; ++j) {
        if (es.dtjblank[j]) continue;
        active[j] = true;
        const Dytex& dt2 = es.dtj[j];
        r2[j] = dt2.R.mtx.at<double>(0, 0);  // scaled identity, checked by saveCache
        gemm(view(dt2.C), true, view(dt2.C), false, 1.0 / r2[j], 0.0, frame(C2R2C2, j));
    }
    T.assign(Kr, cv::Mat());
    TMT.assign(Kr, cv::Mat());
    FtT.assign(Kr, cv::Mat());
    HtT.assign(Kr, cv::Mat());
    JtT.assign(Kr, cv::Mat());
    cv::Mat TM(n, n, CV_64F);
    for (int j = 0; j < Kr; ++j) {
        if (!active[j]) continue;
        T[j] = MatVid::create(tau, n, n, CV_64F);
        TMT[j] = MatVid::create(tau, n, n, CV_64F);
        FtT[j] = MatVid::create(tau, n, n, CV_64F);
        HtT[j] = MatVid::create(tau, n, n, CV_64F);
        JtT[j] = MatVid::create(tau, n, n, CV_64F);
        for (int t = 0; t < tau; ++t) {
            hemsmall::transpose(frame(es.dtjsa_Q_Ft[j], t), frame(FtT[j], t));
            hemsmall::transpose(frame(es.dtjsa_Q_Ht[j], t), frame(HtT[j], t));
            hemsmall::transpose(frame(es.dtjsa_Q_Jt[j], t), frame(JtT[j], t));
            gemm(view(es.dtj[j].A), false, frame(es.dtjsa_Q_foo[j], t), false, 1.0, 0.0, frame(T[j], t));
            gemm(frame(T[j], t), false, frame(C2R2C2, j), false, 1.0, 0.0, view(TM));
            gemm(view(TM), false, frame(T[j], t), true, 1.0, 0.0, frame(TMT[j], t));
        }
    }

    C1R2C1 = zeroCube(Kr, n, n);
    C2R2C1 = zeroCube(Kr, n, n);
    C1R2Ydiff = cv::Mat::zeros(Kr, n, CV_64F);
    C2R2Ydiff = cv::Mat::zeros(Kr, n, CV_64F);
    V12 = zeroCube(tau + 1, n, n);
    V22 = zeroCube(tau + 1, n, n);
    for (int j = 0; j < Kr; ++j) V13.push_back(zeroCube(tau + 1, n, n));
    slots.resize(nslots);
    for (ForwardMoments& mo : slots) {
        mo.C1C1.create(n, n, CV_64F);
        mo.Ydiff = cv::Mat::zeros(Kr, m, CV_64F);
        mo.x1 = cv::Mat::zeros(tau + 1, n, CV_64F);
        mo.x2 = cv::Mat::zeros(tau + 1, n, CV_64F);
        mo.V11 = zeroCube(tau + 1, n, n);
        mo.x3.resize(Kr);
        mo.V23.resize(Kr);
        mo.V33.resize(Kr);
        mo.GrC1.resize(Kr);
        for (int j = 0; j < Kr; ++j) {
            if (!active[j]) continue;
            mo.x3[j] = cv::Mat::zeros(tau + 1, n, CV_64F);
            mo.V23[j] = zeroCube(tau + 1, n, n);
            mo.V33[j] = zeroCube(tau + 1, n, n);
            mo.GrC1[j] = zeroCube(tau, n, n);
        }
    }
    for (cv::Mat* b : {&P, &Vtt, &W, &PM, &IPM, &foo, &KtC1, &GtC1, &Ft, &AP, &GtR1Gt, &X1, &X2,
                       &AV11, &t1, &C1R1C1, &PQ, &GrT, &Y1, &Y2, &Z2, &AV13})
        b->create(n, n, CV_64F);
}

const ForwardMoments& EstatsForward::run(int i) {
    const Dytex& dt1 = es.dti[i];
    ForwardMoments& mo = slots[slots.size() == 1 ? 0 : i];
    mo.base = &dt1;
    cv::Mat &x1 = mo.x1, &x2 = mo.x2, &V11 = mo.V11, &Ydiff = mo.Ydiff, &C1C1 = mo.C1C1;
    std::vector<cv::Mat> &x3 = mo.x3, &V23 = mo.V23, &V33 = mo.V33, &GrC1 = mo.GrC1;
    double& r1 = mo.r1;
    if (dt1.dtopt.Sopt != CovMatrix::COV_DIAG)
        hemfilter::fail("Cov type Not supported", func, __FILE__, __LINE__);
    const bool S1zero = hemfilter::isAllZero(dt1.S0.mtx);
    if (n == 0) hemfilter::fail("n=0 case not supported", func, __FILE__, __LINE__);
    r1 = hemfilter::iidNoise(dt1, "base", i, func);
    hemfilter::checkShapes(dt1, n, m);

    const MView A1 = view(dt1.A), C1 = view(dt1.C), Q1 = view(dt1.Q.mtx);
    gemm(C1, true, C1, false, 1.0, 0.0, view(C1C1));
    hemsmall::axpby(1.0 / r1, view(C1C1), 0.0, view(C1C1), view(C1R1C1));

    // Constants of every pair; the zero-S0 agreement is checked for every reduced component
    // before anything else of the pass runs.
    const cv::Mat ybar1 = es.useYmean ? meanOf(dt1, m) : cv::Mat();
    bool anyActive = false;
    for (int j = 0; j < Kr; ++j) {
        if (!active[j]) continue;
        anyActive = true;
        const Dytex& dt2 = es.dtj[j];
        if (S1zero != (es.dtjsa_Szero.at<double>(0, j) != 0.0))
            hemfilter::fail("both must have S=0", func, __FILE__, __LINE__);
        const MView C2 = view(dt2.C);
        gemm(C1, true, C1, false, 1.0 / r2[j], 0.0, frame(C1R2C1, j));
        gemm(C2, true, C1, false, 1.0 / r2[j], 0.0, frame(C2R2C1, j));
        if (es.useYmean) {
            const MView d = rowAsColumn(Ydiff, j);
            const cv::Mat ybar2 = meanOf(dt2, m);
            hemsmall::axpby(1.0, view(ybar1), -1.0, view(ybar2), d);
            gemm(C1, true, d, false, 1.0 / r2[j], 0.0, rowAsColumn(C1R2Ydiff, j));
            gemm(C2, true, d, false, 1.0 / r2[j], 0.0, rowAsColumn(C2R2Ydiff, j));
        }
    }
    // A base component with all-zero S0 agrees only with reduced components whose S0 is all
    // zero too; that case is not handled by the recursions below.
    if (S1zero && anyActive) hemfilter::fail("not supported yet", func, __FILE__, __LINE__);

    // Step 0: the base state and both predictors start at the initial means; the base state
    // has covariance S0, the predictors none.
    x1.setTo(0.0);
    x2.setTo(0.0);
    V11.setTo(0.0);
    V12.setTo(0.0);
    V22.setTo(0.0);
    for (int a = 0; a < n; ++a) {
        x1.at<double>(0, a) = dt1.mu0.at<double>(a);
        x2.at<double>(0, a) = dt1.mu0.at<double>(a);
    }
    const MView S1 = frame(V11, 0);
    for (int a = 0; a < n; ++a) S1.p[a * S1.ld + a] = dt1.S0.mtx.at<double>(a);
    for (int j = 0; j < Kr; ++j) {
        if (!active[j]) continue;
        x3[j].setTo(0.0);
        V13[j].setTo(0.0);
        V23[j].setTo(0.0);
        V33[j].setTo(0.0);
        GrC1[j].setTo(0.0);
        const cv::Mat& mu2 = es.dtj[j].mu0;
        for (int a = 0; a < n; ++a) x3[j].at<double>(0, a) = mu2.at<double>(a);
    }
    hemsmall::copy(S1, view(P));

    for (int t = 0; t < tau; ++t) {
        // The base component's own filter at step t (shared by all reduced components).
        if (t > 0) {
            // P = A1 Vtt A1' + Q1
            gemm(A1, false, view(Vtt), false, 1.0, 0.0, view(t1));
            hemsmall::copy(Q1, view(P));
            gemm(view(t1), false, A1, true, 1.0, 1.0, view(P));
        }
        // W = (P^-1 + C1'C1/r1)^-1, foo = P (I - C1'C1/r1 W)
        hemfilter::informationCovariance(view(P), view(C1R1C1), PM, IPM, W);
        hemsmall::copy(view(P), view(foo));
        gemm(view(PM), false, view(W), false, -1.0, 1.0, view(foo));
        // KtC1 = foo C1'C1/r1, GtC1 = A1 KtC1, Vtt = P - KtC1 P, Ft = A1 - GtC1,
        // GtR1Gt = GtC1 foo' A1' (the base gain times r1 I times its transpose)
        gemm(view(foo), false, view(C1R1C1), false, 1.0, 0.0, view(KtC1));
        gemm(A1, false, view(KtC1), false, 1.0, 0.0, view(GtC1));
        hemsmall::copy(view(P), view(Vtt));
        gemm(view(KtC1), false, view(P), false, -1.0, 1.0, view(Vtt));
        hemsmall::axpby(1.0, A1, -1.0, view(GtC1), view(Ft));
        gemm(A1, false, view(foo), false, 1.0, 0.0, view(AP));
        gemm(view(GtC1), false, view(AP), true, 1.0, 0.0, view(GtR1Gt));

        // Base moments of step t+1 from those of step t, with [Gb Fb] = [GtC1 Ft]:
        //   xb' = Fb xb + Gb x,  x' = A1 x,
        //   V22' = [Gb Fb] [V11 V12; V12' V22] [Gb Fb]' + GtR1Gt,
        //   V12' = A1 [V11 V12] [Gb Fb]',  V11' = A1 V11 A1' + Q1.
        const MView v11 = frame(V11, t), v12 = frame(V12, t), v22 = frame(V22, t);
        const MView x1t = rowAsColumn(x1, t), x2t = rowAsColumn(x2, t);
        gemm(view(Ft), false, x2t, false, 1.0, 0.0, rowAsColumn(x2, t + 1));
        gemm(view(GtC1), false, x1t, false, 1.0, 1.0, rowAsColumn(x2, t + 1));
        gemm(A1, false, x1t, false, 1.0, 0.0, rowAsColumn(x1, t + 1));
        gemm(view(GtC1), false, v11, false, 1.0, 0.0, view(X1));
        gemm(view(Ft), false, v12, true, 1.0, 1.0, view(X1));
        gemm(view(GtC1), false, v12, false, 1.0, 0.0, view(X2));
        gemm(view(Ft), false, v22, false, 1.0, 1.0, view(X2));
        hemsmall::copy(view(GtR1Gt), frame(V22, t + 1));
        gemm(view(X1), false, view(GtC1), true, 1.0, 1.0, frame(V22, t + 1));
        gemm(view(X2), false, view(Ft), true, 1.0, 1.0, frame(V22, t + 1));
        gemm(A1, false, v11, false, 1.0, 0.0, view(AV11));
        gemm(A1, false, v12, false, 1.0, 0.0, view(t1));
        gemm(view(AV11), false, view(GtC1), true, 1.0, 0.0, frame(V12, t + 1));
        gemm(view(t1), false, view(Ft), true, 1.0, 1.0, frame(V12, t + 1));
        hemsmall::copy(Q1, frame(V11, t + 1));
        gemm(view(AV11), false, A1, true, 1.0, 1.0, frame(V11, t + 1));

        for (int j = 0; j < Kr; ++j) {
            if (!active[j]) continue;
            // With the reduced gain T C2'/r2: Gr = T C2'C1/r2 (the gain times C1),
            // Gr (r1 I) Gr' = (r1/r2) T (C2'C2/r2) T' and PQ = Gb (r1 I) Gr' = AP Gr'.
            const MView Tt = frame(T[j], t);
            const MView Gr = frame(GrC1[j], t), Fr = frame(es.dtjsa_Q_Ft[j], t),
                        FrT = frame(FtT[j], t);
            gemm(Tt, false, frame(C2R2C1, j), false, 1.0, 0.0, Gr);
            hemsmall::transpose(Gr, view(GrT));
            gemm(view(AP), false, view(GrT), false, 1.0, 0.0, view(PQ));

            // Moments of the reduced predictor, with [Gr Fr]:
            //   xr' = Gr x + Fr xr (+ T C2' d_j / r2),
            //   V33' = [Gr Fr] [V11 V13; V13' V33] [Gr Fr]' + Gr (r1 I) Gr',
            //   V23' = [Gb Fb] [V11 V13; V12' V23] [Gr Fr]' + PQ,
            //   V13' = A1 [V11 V13] [Gr Fr]'.
            const MView v13 = frame(V13[j], t), v23 = frame(V23[j], t), v33 = frame(V33[j], t);
            const MView x3t = rowAsColumn(x3[j], t), x3n = rowAsColumn(x3[j], t + 1);
            gemm(Gr, false, x1t, false, 1.0, 0.0, x3n);
            gemm(Fr, false, x3t, false, 1.0, 1.0, x3n);
            if (es.useYmean) gemm(Tt, false, rowAsColumn(C2R2Ydiff, j), false, 1.0, 1.0, x3n);
            gemm(Gr, false, v11, false, 1.0, 0.0, view(Y1));
            gemm(Fr, false, v13, true, 1.0, 1.0, view(Y1));
            gemm(Gr, false, v13, false, 1.0, 0.0, view(Y2));
            gemm(Fr, false, v33, false, 1.0, 1.0, view(Y2));
            const MView v33n = frame(V33[j], t + 1);
            hemsmall::axpby(r1 / r2[j], frame(TMT[j], t), 0.0, frame(TMT[j], t), v33n);
            gemm(view(Y1), false, view(GrT), false, 1.0, 1.0, v33n);
            gemm(view(Y2), false, FrT, false, 1.0, 1.0, v33n);
            gemm(view(GtC1), false, v13, false, 1.0, 0.0, view(Z2));
            gemm(view(Ft), false, v23, false, 1.0, 1.0, view(Z2));
            const MView v23n = frame(V23[j], t + 1);
            hemsmall::copy(view(PQ), v23n);
            gemm(view(X1), false, view(GrT), false, 1.0, 1.0, v23n);
            gemm(view(Z2), false, FrT, false, 1.0, 1.0, v23n);
            gemm(A1, false, v13, false, 1.0, 0.0, view(AV13));
            const MView v13n = frame(V13[j], t + 1);
            gemm(view(AV11), false, view(GrT), false, 1.0, 0.0, v13n);
            gemm(view(AV13), false, FrT, false, 1.0, 1.0, v13n);
        }
    }
    return mo;
}
