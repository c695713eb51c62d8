// A block of base components in the HEM statistics: the constants of the reduced components,
// the checks of the base components, and the base components' own filter and moments.
#include "dytex/detail/EstatsBlock.h"

#include <algorithm>

#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace dytex_detail {

ReducedConstants::ReducedConstants(const Estats& es_, HemWorkspace& ws)
    : es(es_), n(es_.dtj[0].C.cols), m(es_.dtj[0].C.rows), tau(es_.tau) {
    const int Kr = static_cast<int>(es.dtj.size());
    for (int j = 0; j < Kr; ++j)
        if (!es.dtjblank[j]) {
            active.push_back(j);
            r2.push_back(es.dtj[j].R.mtx.at<double>(0, 0));  // scaled identity, checked by saveCache
        }
    Ka = static_cast<int>(active.size());
    auto carve = [&](Carver& c) {
        M = c.frames(Ka, n, n);
        sumLG = c.frames(Ka, n, m);
        T = c.frames(Ka * tau, n, n);
        TMT = c.frames(Ka * tau, n, n);
        IMW = c.frames(Ka * tau, n, n);
        K3 = c.frames(Ka * tau, n, n);
        trWM = c.frames(1, Ka, tau);
    };
    Carver count(nullptr);
    carve(count);
    Carver c(ws.reserveShared(count.used()));
    carve(c);
    // The reduced components are independent of one another.
    forEachBlock(Ka, 1, [this](int begin, int end) {
        for (int a = begin; a < end; ++a) derive(a);
    });
}

void ReducedConstants::derive(int a) {
    const int j = active[a];
    const Dytex& dt2 = es.dtj[j];
    MatView C2 = view(dt2.C), A2 = view(dt2.A), Ma = M[a];
    RowMatrix MW(n, n);
    Ma.noalias() = C2.transpose() * C2;
    Ma /= r2[a];
    sumLG[a].setZero();
    for (int t = 0; t < tau; ++t) {
        const int at = a * tau + t;
        MatView Wt = frame(es.dtjsa_Q_Wt[j], t), Tt = T[at];
        Tt.noalias() = A2 * frame(es.dtjsa_Q_foo[j], t);
        MW.noalias() = Tt * Ma;
        TMT[at].noalias() = MW * Tt.transpose();
        // e2 and e3 of the expected log-likelihood apply the inverse innovation covariance
        // through I - M W_t and M - M W_t M.
        MW.noalias() = Ma * Wt;
        IMW[at] = -MW;
        IMW[at].diagonal().array() += 1.0;
        K3[at] = Ma;
        K3[at].noalias() -= MW * Ma;
        trWM[0](a, t) = traceProd(Wt, Ma);
        // The observation-noise part of Gamma.
        sumLG[a] += frame(es.dtjsa_LtGt[j], t);
    }
}

void checkBaseComponent(const Estats& es, int i, const ReducedConstants& rc, const char* func) {
    const Dytex& dt1 = es.dti[i];
    if (dt1.dtopt.Sopt != CovMatrix::COV_DIAG) raiseError("Cov type Not supported", func, __FILE__, __LINE__);
    const bool S1zero = isAllZero(dt1.S0.mtx);
    if (rc.n == 0) raiseError("n=0 case not supported", func, __FILE__, __LINE__);
    iidNoise(dt1, "base", i, func);
    checkShapes(dt1, rc.n, rc.m);
    for (int j : rc.active)
        if (S1zero != (es.dtjsa_Szero.at<double>(0, j) != 0.0))
            raiseError("both must have S=0", func, __FILE__, __LINE__);
    // A base component with all-zero S0 agrees only with reduced components whose S0 is all
    // zero too; that case is not handled by the recursions.
    if (S1zero && rc.Ka > 0) raiseError("not supported yet", func, __FILE__, __LINE__);
    if (es.useYmean) meanOf(dt1, rc.m);  // refuses a Ymean of another size
}

BlockResults::BlockResults(double* buffer, int n, int m, int Ka) {
    Carver c(buffer);
    pairs.resize(Ka);
    for (PairStatistics& s : pairs) {
        s.ell = c.lanes(1, 1);
        s.xij = c.lanes(n, 1);
        s.betaj = c.lanes(n, 1);
        s.etaj = c.lanes(n, n);
        s.Phij = c.lanes(n, n);
        s.varphij = c.lanes(n, n);
        s.phij = c.lanes(n, n);
        s.Psij = c.lanes(n, n);
        s.Gammaj = c.lanes(m, n);
        s.Lambdaj = c.lanes(1, 1);
    }
    gammaj = c.lanes(m, 1);
    used = c.used();
}

BlockSums::BlockSums(double* buffer, int n, int m, int Ka) {
    Carver c(buffer);
    pairs.resize(Ka);
    for (Pair& p : pairs) {
        p.xij = c.frames(1, n, 1);
        p.etaj = c.frames(1, n, n);
        p.gammaj = c.frames(1, m, 1);
        p.Phij = c.frames(1, n, n);
        p.varphij = c.frames(1, n, n);
        p.phij = c.frames(1, n, n);
        p.betaj = c.frames(1, n, 1);
        p.Psij = c.frames(1, n, n);
        p.Gammaj = c.frames(1, m, n);
        p.Lambdaj = c.frames(1, 1, 1);
    }
    used = c.used();
}

size_t EstatsBlock::bufferDoubles(const ReducedConstants& rc) {
    return EstatsBlock(rc, nullptr).bufferUsed;
}

EstatsBlock::EstatsBlock(const ReducedConstants& rc_, double* buffer)
    : results(buffer, rc_.n, rc_.m, rc_.Ka), rc(rc_), es(rc_.es), n(rc_.n), m(rc_.m),
      tau(rc_.tau), infoCov(rc_.n), lanePM(n, n), laneP(n, n), laneW(n, n) {
    Carver c(buffer ? buffer + results.used : nullptr);
    carveBases(c);
    bufferUsed = results.used + c.used();
    Carver pair(nullptr);
    carvePairWork(pair);
    pairDoubles = pair.used();
}

// The base filter's work is not needed in a view (empty, so nothing is allocated).
EstatsBlock::EstatsBlock(const EstatsBlock& block, double* pairBuffer)
    : rc(block.rc), es(block.es), n(block.n), m(block.m), tau(block.tau), infoCov(0), r1(block.r1),
      A1(block.A1), C1(block.C1), Q1(block.Q1), C1C1(block.C1C1), C1R1C1(block.C1R1C1),
      mu01(block.mu01), ybar1(block.ybar1), S1(block.S1), Fb(block.Fb), Gb(block.Gb),
      XAP(block.XAP), AV11(block.AV11), V11(block.V11), x1(block.x1), x2(block.x2),
      ut(block.ut), uts(block.uts), utnorm(block.utnorm), Ut_init(block.Ut_init),
      out(block.out) {
    Carver c(pairBuffer);
    carvePairWork(c);
    bufferUsed = c.used();
}

void EstatsBlock::carveBases(Carver& c) {
    for (Lanes* x : {&A1, &Q1, &C1C1, &C1R1C1, &P, &Vtt, &PM, &W, &foo, &KtC1, &AP, &GtR1Gt, &X1,
                     &X2, &AV12, &V12, &V22, &V12n, &V22n})
        *x = c.lanes(n, n);
    for (Lanes* x : {&mu01, &S1}) *x = c.lanes(n, 1);
    for (Lanes* x : {&ybar1, &ut, &uts}) *x = c.lanes(m, 1);
    C1 = c.lanes(m, n);
    for (LaneFrames* f : {&Fb, &Gb, &XAP, &AV11}) *f = c.laneFrames(tau, n, n);
    V11 = c.laneFrames(tau + 1, n, n);
    for (LaneFrames* f : {&x1, &x2}) *f = c.laneFrames(tau + 1, n, 1);
}

void EstatsBlock::carvePairWork(Carver& c) {
    for (Lanes* x : {&C1R2C1, &C2R2C1, &V13, &V13n, &Z2, &AV13, &Y1, &Y2, &WC, &B1, &B2, &LGCM,
                     &LGCMA, &omt, &omtNext, &Xit, &XitNext, &XitNew, &dPmid, &dPend[0], &dPend[1],
                     &S, &Ssg})
        *x = c.lanes(n, n);
    for (Lanes* x : {&C1R2d, &C2R2d, &u, &uc, &um, &v, &xtb, &xtbNext}) *x = c.lanes(n, 1);
    d = c.lanes(m, 1);
    Gr = c.laneFrames(tau, n, n);
    for (LaneFrames* f : {&V23, &V33}) *f = c.laneFrames(tau + 1, n, n);
    x3 = c.laneFrames(tau + 1, n, 1);
    Tc = c.laneFrames(tau, n, 1);
}

namespace {

// A thread's pair work, kept for the next pairs of the same size; aligned like the
// workspace's buffers, so that the vectorised sums meet their terms in a fixed order.
struct PairBuffer {
    explicit PairBuffer(size_t doubles) : data(doubles) {}
    Buffer data;
};

}  // namespace

void EstatsBlock::run(int first, int count) {
    CV_Assert(count >= 1 && count <= kLanes);
    loadBases(first, count);
    if (rc.Ka == 0) return;  // nothing pairs with the base components
    baseForward();
    observationMoments();
    // Nested loops are isolated: a thread waiting for the pairs starts no other block, which
    // would take a second block buffer from the workspace.
    forEachBlock(rc.Ka, 1, [this](int begin, int end) { runPairs(begin, end); });
}

void EstatsBlock::runPairs(int begin, int end) {
    // The pairs run no parallel work of their own, so the thread's buffer stays theirs.
    PairBuffer& buffer = threadScratch<PairBuffer>(pairDoubles);
    EstatsBlock pair(*this, buffer.data.data());
    for (int a = begin; a < end; ++a) {
        pair.pairConstants(a);
        pair.pairForward(a);
        pair.pairSmoother(a);
    }
}

void EstatsBlock::loadBases(int first, int count) {
    for (int l = 0; l < kLanes; ++l) {
        const Dytex& dt1 = es.dti[first + std::min(l, count - 1)];
        r1[l] = dt1.R.mtx.at<double>(0, 0);
        setLane(A1, l, view(dt1.A));
        setLane(C1, l, view(dt1.C));
        setLane(Q1, l, view(dt1.Q.mtx));
        setLane(mu01, l, column(dt1.mu0));
        setLane(S1, l, column(dt1.S0.mtx));
        if (es.useYmean) setLane(ybar1, l, column(meanOf(dt1, m)));
    }
    multiply(C1C1, C1.t(), C1);
    assign(C1R1C1, C1C1);
    divide(C1R1C1, r1);
}

// The base component's own Kalman filter and the moments of its state and predictor. Step 0:
// the state and the predictor start at the initial mean; the state has covariance S0, the
// predictor none.
void EstatsBlock::baseForward() {
    assign(x1[0], mu01);
    assign(x2[0], mu01);
    setZero(V11[0]);
    for (int k = 0; k < n; ++k) assign(V11[0].block(k, k, 1, 1), S1.block(k, 0, 1, 1));
    setZero(V12);
    setZero(V22);
    assign(P, V11[0]);
    for (int t = 0; t < tau; ++t) {
        const Lanes Ft = Fb[t], GtC1 = Gb[t];
        if (t > 0) {
            // P = A1 Vtt A1' + Q1
            multiply(AV12, A1, Vtt);
            assign(P, Q1);
            multiply(P, AV12, A1.t(), true);
        }
        // W = (P^-1 + C1'C1/r1)^-1, lane by lane (InformationCovariance). It is also
        // foo = P (I - M W) and the filtered covariance Vtt = P - K C1 P: both equal W, which
        // is taken instead of their differences of nearly equal terms at low noise.
        multiply(PM, P, C1R1C1);
        for (int l = 0; l < kLanes; ++l) {
            getLane(P, l, view(laneP));
            getLane(PM, l, view(lanePM));
            infoCov.solve(view(laneP), view(lanePM), view(laneW));
            setLane(W, l, view(laneW));
        }
        assign(foo, W);
        // KtC1 = foo C1'C1/r1, GtC1 = A1 KtC1, Vtt = W, Ft = A1 - GtC1,
        // GtR1Gt = GtC1 foo' A1' (the base gain times r1 I times its transpose)
        multiply(KtC1, foo, C1R1C1);
        multiply(GtC1, A1, KtC1);
        assign(Vtt, W);
        subtract(Ft, A1, GtC1);
        multiply(AP, A1, foo);
        multiply(GtR1Gt, GtC1, AP.t());

        // Moments of step t+1 from those of step t, with [Gb Fb] = [GtC1 Ft]:
        //   xb' = Fb xb + Gb x,  x' = A1 x,
        //   V22' = [Gb Fb] [V11 V12; V12' V22] [Gb Fb]' + GtR1Gt,
        //   V12' = A1 [V11 V12] [Gb Fb]',  V11' = A1 V11 A1' + Q1.
        multiply(x2[t + 1], Ft, x2[t]);
        multiply(x2[t + 1], GtC1, x1[t], true);
        multiply(x1[t + 1], A1, x1[t]);
        multiply(X1, GtC1, V11[t]);
        multiply(X1, Ft, V12.t(), true);
        multiply(X2, GtC1, V12);
        multiply(X2, Ft, V22, true);
        assign(V22n, GtR1Gt);
        multiply(V22n, X1, GtC1.t(), true);
        multiply(V22n, X2, Ft.t(), true);
        multiply(AV11[t], A1, V11[t]);
        multiply(AV12, A1, V12);
        multiply(V12n, AV11[t], GtC1.t());
        multiply(V12n, AV12, Ft.t(), true);
        assign(V11[t + 1], Q1);
        multiply(V11[t + 1], AV11[t], A1.t(), true);
        std::swap(V12, V12n);
        std::swap(V22, V22n);
        // With the reduced gain T C2'/r2: Gr (r1 I) Gb' = AP Gr', so V23' takes X1 + AP.
        add(XAP[t], X1, AP);
    }
}

// Observation moments of the base components: ut_t = C1 x_t (means without Ymean) and
// sum_t tr(C1 V11_t C1') + m r1 (their covariance part).
void EstatsBlock::observationMoments() {
    setZero(uts);
    utnorm.fill(0.0);
    Ut_init.fill(0.0);
    for (int t = 0; t < tau; ++t) {
        multiply(ut, C1, x1[t]);
        add(uts, uts, ut);
        const PerLane sq = dot(ut, ut), tr = traceProduct(V11[t], C1C1);
        for (int l = 0; l < kLanes; ++l) {
            utnorm[l] += sq[l];
            Ut_init[l] += tr[l] + m * r1[l];
        }
    }
    assign(results.gammaj, uts);
    if (es.useYmean) addScaled(results.gammaj, ybar1, static_cast<double>(tau));
}

// Constants of the pairs of the block with active component a.
void EstatsBlock::pairConstants(int a) {
    const int j = rc.active[a];
    const Dytex& dt2 = es.dtj[j];
    const double r2 = rc.r2[a];
    const Shared C2 = shared(view(dt2.C));
    assign(C1R2C1, C1C1);
    divide(C1R2C1, r2);
    multiply(C2R2C1, C2.t(), C1);
    divide(C2R2C1, r2);
    // Gr_t = T_t C2'C1/r2 for all steps in one product.
    const Shared T = shared(rc.T.stacked(a * tau, tau));
    multiply(Gr.stacked(), T, C2R2C1);
    if (es.useYmean) {
        subtract(d, ybar1, shared(column(meanOf(dt2, m))));
        dd = dot(d, d);
        multiply(C1R2d, C1.t(), d);
        divide(C1R2d, r2);
        multiply(C2R2d, C2.t(), d);
        divide(C2R2d, r2);
        multiply(Tc.stacked(), T, C2R2d);
    }
}

}  // namespace dytex_detail
