// A block of base components in the HEM statistics: its storage and run, the base
// components' own moments and the constants of their pairs with each reduced component.
#include "dytex/hem/EstatsBlock.h"

#include <algorithm>
#include <cstring>

#include "dytex/detail/ComponentMean.h"
#include "dytex/hem/ComponentChecks.h"
#include "dytex/hem/HemWorkspace.h"
#include "utils/parallelUnits.h"

namespace dytex_detail {

namespace {

// A mean vector (componentMean) as an m x 1 view.
ConstMatrixMap asColumn(const Eigen::VectorXd& v) {
    return ConstMatrixMap(v.data(), v.size(), 1, Eigen::OuterStride<>(1));
}

}  // namespace

size_t EstatsBlock::bufferDoubles(const ReducedConstants& rc) { return EstatsBlock(rc).bufferUsed; }

EstatsBlock::EstatsBlock(const ReducedConstants& rc_)
    : results(nullptr, rc_.n, rc_.m, rc_.Ka), rc(rc_), es(rc_.es), n(rc_.n), m(rc_.m),
      tau(rc_.tau) {
    Carver c(nullptr);
    loaded = carveInputs(c);
    bufferUsed = results.used + c.used();
}

EstatsBlock::EstatsBlock(const ReducedConstants& rc_, double* buffer, BaseMoments& kept_)
    : results(buffer, rc_.n, rc_.m, rc_.Ka), rc(rc_), es(rc_.es), n(rc_.n), m(rc_.m),
      tau(rc_.tau) {
    Carver c(buffer + results.used);
    loaded = carveInputs(c);
    inputDoubles = c.used();
    bufferUsed = results.used + c.used();
    kept = &kept_;
    Carver count(nullptr);
    carveBases(count);
    // Other shapes than before: the kept moments are made again (basesKept compares them).
    if (kept->data.size() < count.used()) kept->data.resize(count.used());
    Carver k(kept->data.data());
    carveBases(k);
    Carver pair(nullptr);
    carvePairWork(pair);
    pairDoubles = pair.used();
}

EstatsBlock::EstatsBlock(const EstatsBlock& block, double* pairBuffer)
    : rc(block.rc), es(block.es), n(block.n), m(block.m), tau(block.tau), r1(block.r1),
      A1(block.A1), C1(block.C1), Q1(block.Q1), C1C1(block.C1C1),
      mu01(block.mu01), ybar1(block.ybar1), S1(block.S1), AV11(block.AV11), V11(block.V11),
      x1(block.x1), ut(block.ut), uts(block.uts), utnorm(block.utnorm), Ut_init(block.Ut_init),
      out(block.out) {
    Carver c(pairBuffer);
    carvePairWork(c);
    bufferUsed = c.used();
}

EstatsBlock::BaseInputs EstatsBlock::carveInputs(Carver& c) const {
    BaseInputs in;
    for (Lanes* x : {&in.A1, &in.Q1}) *x = c.lanes(n, n);
    for (Lanes* x : {&in.mu01, &in.S1}) *x = c.lanes(n, 1);
    in.ybar1 = c.lanes(m, 1);
    in.C1 = c.lanes(m, n);
    return in;
}

void EstatsBlock::carveBases(Carver& c) {
    const BaseInputs in = carveInputs(c);
    A1 = in.A1;
    C1 = in.C1;
    Q1 = in.Q1;
    mu01 = in.mu01;
    ybar1 = in.ybar1;
    S1 = in.S1;
    C1C1 = c.lanes(n, n);
    for (Lanes* x : {&ut, &uts}) *x = c.lanes(m, 1);
    AV11 = c.laneFrames(tau, n, n);
    V11 = c.laneFrames(tau + 1, n, n);
    x1 = c.laneFrames(tau + 1, n, 1);
}

void EstatsBlock::carvePairWork(Carver& c) {
    for (Lanes* x : {&Z1, &Z2, &G1, &K11, &K13, &LGCM, &LGCMA, &omf, &omfNext, &Xit, &XitNext,
                     &XitNew, &dPmid, &dPend[0], &dPend[1], &S, &SJ, &Ssg, &Gam, &GamNew, &Szeta,
                     &GA, &Theta, &Xi, &Sphi, &Omega, &Ua, &Ub})
        *x = c.lanes(n, n);
    for (Lanes* x : {&xtb, &xtbNext, &cz, &czNew, &zm}) *x = c.lanes(n, 1);
    QWC1 = c.lanes(rc.k, n);
    QWd = c.lanes(rc.k, 1);
    for (Lanes* x : {&UC1, &Zw}) *x = c.lanes(rc.k, n);
    for (Lanes* x : {&dU, &wf}) *x = c.lanes(rc.k, 1);
    for (Lanes* x : {&d, &dres}) *x = c.lanes(m, 1);
    ellCov = c.laneFrames(tau, 1, 1);
    res = c.laneFrames(tau, m, 1);
    for (LaneFrames* f : {&fm, &fr}) *f = c.laneFrames(tau, rc.k, 1);
    N1 = c.lanes(m, n);
    for (LaneFrames* f : {&KC1, &EKC1, &Vf, &AVf, &AVxf}) *f = c.laneFrames(tau, n, n);
    V13 = c.laneFrames(tau, n, n);
    V33 = c.laneFrames(2, n, n);
    x3 = c.laneFrames(tau, n, 1);
    for (LaneFrames* f : {&Tk, &xf}) *f = c.laneFrames(tau, n, 1);
}

void EstatsBlock::run(int first, int count, const std::vector<char>* smooth) {
    CV_Assert(count >= 1 && count <= kLanes);
    CV_Assert(!smooth || static_cast<int>(smooth->size()) == rc.Ka);
    loadBases(first, count);
    if (rc.Ka == 0) return;  // nothing pairs with the base components
    if (basesKept()) {
        utnorm = kept->utnorm;
        Ut_init = kept->Ut_init;
    } else {
        kept->n = -1;  // nothing valid kept until the moments are complete
        std::memcpy(A1.p, loaded.A1.p, inputDoubles * sizeof(double));
        multiply(C1C1, C1.t(), C1);
        baseMoments();
        observationMoments();
        kept->r1 = r1;
        kept->utnorm = utnorm;
        kept->Ut_init = Ut_init;
        kept->m = m;
        kept->tau = tau;
        kept->useYmean = es.useYmean;
        kept->n = n;
    }
    // gamma_j = sum_t E[y_t] of the base components.
    assign(results.gammaj, uts);
    if (es.useYmean) addScaled(results.gammaj, ybar1, static_cast<double>(tau));
    // Nested loops are isolated: a thread waiting for the pairs starts no other block, which
    // would take a second block buffer from the workspace.
    forEachBlock(rc.Ka, 1, [this, smooth](int begin, int end) { runPairs(begin, end, smooth); });
}

void EstatsBlock::runPairs(int begin, int end, const std::vector<char>* smooth) {
    // The pairs run no parallel work of their own, so the thread's buffer stays theirs.
    EstatsBlock pair(*this, threadStorage(pairDoubles));
    for (int a = begin; a < end; ++a) {
        pair.pairConstants(a);
        pair.pairForward(a);
        if (!smooth || (*smooth)[a]) pair.pairSmoother(a);
    }
}

void EstatsBlock::smoothLater(const std::vector<int>& pairs) {
    // The smoother reads the pair's forward moments, which live in the pair work of a thread
    // only until its next pair: they are made again, bit for bit as before.
    forEachBlock(static_cast<int>(pairs.size()), 1, [this, &pairs](int begin, int end) {
        EstatsBlock pair(*this, threadStorage(pairDoubles));
        for (int p = begin; p < end; ++p) {
            const int a = pairs[p];
            pair.pairConstants(a);
            pair.pairForward(a);
            pair.pairSmoother(a);
        }
    });
}

void EstatsBlock::loadBases(int first, int count) {
    for (int l = 0; l < kLanes; ++l) {
        baseIndex[l] = first + std::min(l, count - 1);
        const Dytex& dt1 = es.dti[baseIndex[l]];
        r1[l] = dt1.R.mtx.at<double>(0, 0);
        setLane(loaded.A1, l, eigenView(dt1.A));
        setLane(loaded.C1, l, eigenView(dt1.C));
        setLane(loaded.Q1, l, eigenView(dt1.Q.mtx));
        setLane(loaded.mu01, l, column(dt1.mu0));
        setLane(loaded.S1, l, column(dt1.S0.mtx));
        if (es.useYmean) setLane(loaded.ybar1, l, asColumn(componentMean(dt1, m, true)));
    }
    if (!es.useYmean) setZero(loaded.ybar1);  // unread, but compared by basesKept
}

// Bit for bit, so that kept moments are exactly those this run would make.
bool EstatsBlock::basesKept() const {
    return kept->n == n && kept->m == m && kept->tau == tau && kept->useYmean == es.useYmean &&
           std::memcmp(kept->r1.data(), r1.data(), sizeof r1) == 0 &&
           std::memcmp(A1.p, loaded.A1.p, inputDoubles * sizeof(double)) == 0;
}

// The moments of the base components' states: x_0 ~ N(mu0, S0), x_{t+1} = A1 x_t + v_t,
//   x1_{t+1} = A1 x1_t,  V11_{t+1} = (A1 V11_t) A1' + Q1.
void EstatsBlock::baseMoments() {
    assign(x1[0], mu01);
    setZero(V11[0]);
    for (int k = 0; k < n; ++k) assign(V11[0].block(k, k, 1, 1), S1.block(k, 0, 1, 1));
    for (int t = 0; t < tau; ++t) {
        multiply(x1[t + 1], A1, x1[t]);
        multiply(AV11[t], A1, V11[t]);
        assign(V11[t + 1], Q1);
        multiply(V11[t + 1], AV11[t], A1.t(), true);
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
}

// Constants of the pairs of the block with active component a.
void EstatsBlock::pairConstants(int a) {
    const int j = rc.active[a];
    const Dytex& dt2 = es.dtj[j];
    const double r2 = rc.r2[a];
    // The parts of C1 in and outside the column space of C2 = U2 R2: U2'C1, which the reduced
    // gain reads, and N1 = (I - U2 U2') C1, which it does not see.
    const Shared U2 = shared(rc.U2[a]);
    // With as many pixels as columns of U2 (m <= n) the part outside is zero: it is taken
    // as such, not from a rounding-sized difference that a zero r2 would blow up.
    multiply(UC1, U2.t(), C1);
    if (m > rc.k) {
        multiply(N1, U2, UC1);
        subtract(N1, C1, N1);
        multiply(G1, N1.t(), N1);
        divide(G1, r2);
    } else {
        setZero(N1);
        setZero(G1);
    }
    // K_t C1 = Kk_t U2'C1 and E_t K_t C1 = EKk_t U2'C1 for all steps in one product each.
    const Shared Kk = shared(rc.Kk.stacked(a * tau, tau));
    multiply(KC1.stacked(), Kk, UC1);
    multiply(EKC1.stacked(), shared(rc.EKk.stacked(a * tau, tau)), UC1);
    if (es.useYmean) {
        subtract(d, ybar1, shared(asColumn(componentMean(dt2, m, true))));
        dd = dot(d, d);
        multiply(dU, U2.t(), d);
        if (m > rc.k) {
            multiply(dres, U2, dU);
            subtract(dres, d, dres);
        } else {
            setZero(dres);
        }
        // Tk_t = K_t d = Kk_t U2'd.
        multiply(Tk.stacked(), Kk, dU);
    }
}

}  // namespace dytex_detail
