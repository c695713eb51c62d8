// The reduced components' constants of the HEM statistics, from the caches of Estats.
#include "dytex/hem/ReducedConstants.h"

#include "dytex/detail/EigenDense.h"

#include <algorithm>
#include <cmath>

#include "dytex/hem/HemWorkspace.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace dytex_detail {

ReducedConstants::ReducedConstants(const ReducedCaches& es_, HemWorkspace& ws)
    : es(es_), n(es_.dtj[0].C.cols), m(es_.dtj[0].C.rows), tau(es_.tau),
      k(std::min(n, m)) {
    const int Kr = static_cast<int>(es.dtj.size());
    for (int j = 0; j < Kr; ++j)
        if (!es.dtjblank[j]) {
            active.push_back(j);
            r2.push_back(es.dtj[j].R.mtx.at<double>(0, 0));  // scaled identity, checked by saveCache
        }
    Ka = static_cast<int>(active.size());
    auto carve = [&](Carver& c) {
        sumLG = c.frames(Ka, n, m);
        Kk = c.frames(Ka * tau, n, k);
        EKk = c.frames(Ka * tau, n, k);
        KkKk = c.frames(Ka * tau, n, n);
        IKC = c.frames(Ka * tau, n, n);
        Ms = c.frames(Ka * tau, n, n);
        U2 = c.frames(Ka, m, k);
        R2 = c.frames(Ka, k, n);
        Xs = c.frames(Ka * tau, k, k);
        Ys = c.frames(Ka * tau, k, n);
        K33 = c.frames(Ka * tau, n, n);
        trKs = c.frames(1, Ka, tau);
    };
    Carver count(nullptr);
    carve(count);
    Carver c(ws.reserveShared(count.used()));
    carve(c);
    for (int a = 0; a < Ka; ++a)
        if (whitenedByFilter(a)) laned.push_back(a);
    // The reduced components are independent of one another, and so are their steps.
    forEachBlock(Ka, 1, [this](int begin, int end) {
        for (int a = begin; a < end; ++a) {
            factorObservation(a);
            if (!whitenedByFilter(a)) derive(a);
        }
    });
    // Units of a few steps of one lane block: enough work to pay for gathering the block's
    // per-component matrices, and enough units for the threads. Where a unit's steps cross
    // into the next block, that block's matrices are gathered anew.
    constexpr int kStepsPerUnit = 5;
    const int laneCount = static_cast<int>(laned.size());
    const int laneBlocks = (laneCount + kLanes - 1) / kLanes;
    const size_t scratchDoubles = laneScratchDoubles();
    forEachBlock(laneBlocks * tau, kStepsPerUnit, [&](int begin, int end) {
        double* const scratch = threadStorage(scratchDoubles);
        for (int u = begin; u < end;) {
            const int b = u / tau, t = u % tau, steps = std::min(tau - t, end - u);
            deriveLanes(b * kLanes, std::min(kLanes, laneCount - b * kLanes), t, t + steps, scratch);
            u += steps;
        }
    });
}

void ReducedConstants::factorObservation(int a) {
    const int j = active[a];
    const Dytex& dt2 = es.dtj[j];
    const ConstMatrixMap C2 = eigenView(dt2.C);
    // With r2 = 0 the innovation covariance is singular when C2 has more rows than columns
    // (the frames' part outside C2's column space has no variance): Ell is not finite.
    if (r2[a] == 0.0 && m > k)
        DT_RAISE_FOR("Estats", cv::format("reduced component %d: the innovation covariance is "
                                          "singular (observation variance 0 with %d pixels and "
                                          "%d states)",
                                          j + 1, m, n));
    // C2 = U2 R2 (thin QR): the innovation covariance is then U2 (R2 P R2' + r2 I) U2' plus
    // r2 (I - U2 U2'), and its inverse is the sum of the inverses of the two parts. For a
    // positive r2, U2 is the filter's own Qc (C2 / sqrt(r2) = Qc Rc), so that R2 = sqrt(r2) Rc
    // is in the basis of the filter's N_t below: the filter's QR takes the rows of C2 in its
    // own order, and with fewer pixels than states another order changes that basis.
    if (whitenedByFilter(a)) {
        CV_Assert(!es.observationBases[j].empty());
        U2[a] = eigenFrame(es.observationBases[j], 0);
    } else {
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr{Eigen::MatrixXd(C2)};
        U2[a] = qr.householderQ() * Eigen::MatrixXd::Identity(m, k);
    }
    R2[a].noalias() = U2[a].transpose() * C2;
    // The observation-noise part of Gamma.
    sumLG[a].setZero();
    for (int t = 0; t < tau; ++t) sumLG[a] += eigenFrame(es.dtjsa_LtGt[j], t);
}

void ReducedConstants::derive(int a) {
    const int j = active[a];
    const Dytex& dt2 = es.dtj[j];
    const ConstMatrixMap A2 = eigenView(dt2.A);
    RowMatrix Sn(k, k), RP(k, n);
    for (int t = 0; t < tau; ++t) {
        const int at = a * tau + t;
        // The gain's rows lie in the column space of C2: K_t = Kk_t U2', K_t C2 = Kk_t R2,
        // and E_t K_t = EKk_t U2'.
        Kk[at].noalias() = eigenFrame(es.dtjsa_Kt[j], t) * U2[a];
        KkKk[at].noalias() = Kk[at] * Kk[at].transpose();
        IKC[at].noalias() = -Kk[at] * R2[a];
        IKC[at].diagonal().array() += 1.0;
        EKk[at].noalias() = eigenFrame(es.dtjsa_LtGt[j], t) * U2[a];
        // M_t = I - J_t A2 (J_{tau-1} = 0)
        Ms[at].noalias() = -eigenFrame(es.rtsGains[j], t) * A2;
        Ms[at].diagonal().array() += 1.0;
        // The expected quadratic form of Ell whitens by a factor of R2 P_t R2' + r2 I: here
        // (r2 zero or not finite) the Cholesky factor of that sum of positive semi-definite
        // terms; for a positive r2 it is sqrt(r2) N_t with the filter's N_t (deriveLanes).
        RP.noalias() = R2[a] * eigenFrame(es.dtjsa_Q_Pt[j], t);
        Sn.noalias() = RP * R2[a].transpose();
        Sn.diagonal().array() += r2[a];
        const Eigen::LLT<Eigen::MatrixXd> llt{Eigen::MatrixXd(Sn)};
        if (llt.info() != Eigen::Success)
            DT_RAISE_FOR("Estats", cv::format("reduced component %d: the innovation "
                                              "covariance of step %d is not positive "
                                              "definite (observation variance %g)",
                                              j + 1, t, r2[a]));
        Xs[at] = llt.matrixL().solve(Eigen::MatrixXd::Identity(k, k));
        Ys[at] = llt.matrixL().solve(Eigen::MatrixXd(R2[a]));
        K33[at].noalias() = Ys[at].transpose() * Ys[at];
        trKs[0](a, t) = Xs[at].squaredNorm();
    }
}

}  // namespace dytex_detail
