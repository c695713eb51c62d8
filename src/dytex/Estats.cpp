// Estats construction and the filter and smoother caches of the reduced components.
#include "dytex/Estats.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>

#include "dytex/hem/ComponentChecks.h"
#include "dytex/detail/RowMajor.h"
#include "dytex/hem/HemWorkspace.h"
#include "dytex/detail/KalmanCore.h"
#include "dytex/hem/ReducedCacheComponent.h"
#include "dytex/hem/ReducedCacheLanes.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"

using dytex_detail::eigenFrame;
using dytex_detail::eigenView;
using dytex_detail::RowMatrix;

Estats::Estats(std::vector<Dytex>& dti_, std::vector<Dytex>& dtj_, int tau_, bool useYmean_)
    : dti(dti_), dtj(dtj_), tau(tau_), useYmean(useYmean_),
      ownWorkspace(std::make_unique<dytex_detail::HemWorkspace>()), workspace(ownWorkspace.get()) {
    setUp();
}

Estats::Estats(std::vector<Dytex>& dti_, std::vector<Dytex>& dtj_, int tau_, bool useYmean_,
               dytex_detail::HemWorkspace& workspace_)
    : dti(dti_), dtj(dtj_), tau(tau_), useYmean(useYmean_), workspace(&workspace_) {
    setUp();
}

void Estats::checkTau(int tau, const char* func) {
    // The lag statistics divide by tau - 1 and the smoother needs two frames.
    if (tau < 2)
        DT_RAISE_FOR(func, cv::format("virtual sequence length tau must be at least 2, got %d", tau));
}

void Estats::setUp() {
    checkTau(tau, "Estats");
    CV_Assert(!dtj.empty());
    CV_Assert(!workspace->inUse);
    saveCache();
    workspace->inUse = true;
}

Estats::~Estats() {
    giveBackCaches();
    workspace->inUse = false;
}

std::vector<std::vector<cv::Mat>*> Estats::cacheLists() {
    return {&dtjsa_Q_Pt, &dtjsa_LF,  &dtjsa_LtGt, &dtjsa_Kt,  &dtjsa_Q_Nt, &dtjsa_Et,
            &dtjsa_Kst,  &dtjsa_Fnt, &dtjsa_Knt,  &dtjsa_Mzt, &dtjsa_Mut,  &dtjsa_MuMut,
            &dtjsa_QcW,  &rtsGains,  &observationBases};
}

void Estats::giveBackCaches() {
    for (std::vector<cv::Mat>* list : cacheLists())
        for (cv::Mat& cube : *list) workspace->cubes.giveBack(cube);
    for (cv::Mat* cube : {&dtjsa_Psij_init, &dtjsa_etaj_init, &dtjsa_varphij_init,
                          &dtjsa_Phij_init, &dtjsa_phij_init})
        workspace->cubes.giveBack(*cube);
}

double Estats::logdetiid(cv::Mat Q, double r, int C) {
    // sum_k ln(lambda_k / r + 1) = ln det(I + Q/r), from the Cholesky factor of I + Q/r
    // (symmetric positive definite for a positive semi-definite Q). Where some
    // lambda_k / r + 1 is not positive (or not a number) the sum has no finite value: the
    // result is then not a number.
    CV_Assert(Q.type() == CV_64F && Q.rows == Q.cols);
    RowMatrix IQ = eigenView(Q) / r;
    IQ.diagonal().array() += 1.0;
    const double ld = dytex_detail::choleskyLogDet(IQ);
    if (!std::isfinite(ld)) return std::numeric_limits<double>::quiet_NaN();
    return C * std::log(r) + ld;
}

dytex_detail::ReducedCacheCubes Estats::cacheCubes() {
    return {dtj,           tau,           dtjsa_Q_Pt,      dtjsa_Q_Nt,         dtjsa_LF,        dtjsa_LtGt,
            dtjsa_Kt,      twoFilter,     dtjsa_Et,        dtjsa_Kst,          dtjsa_Fnt,       dtjsa_Knt,
            dtjsa_Mzt,     dtjsa_Mut,     dtjsa_MuMut,     dtjsa_QcW,          rtsGains,        dtjsa_Psij_init,
            dtjsa_etaj_init, dtjsa_varphij_init, dtjsa_Phij_init, dtjsa_phij_init, dtjsa_Q_logdet};
}

void Estats::saveCache() {
    const int Kr = static_cast<int>(dtj.size());
    const int n = dtj[0].C.cols;
    const int m = dtj[0].C.rows;

    // The cubes come from the workspace, those of an earlier call going back first. One
    // cube per reduced component in each list is taken with its caches below.
    giveBackCaches();
    dytex_detail::CubeStash& stash = workspace->cubes;
    for (std::vector<cv::Mat>* list : cacheLists()) list->assign(Kr, cv::Mat());
    twoFilter.assign(Kr, false);
    laneCached.assign(Kr, false);
    dtjsa_Szero = cv::Mat::zeros(1, Kr, CV_64F);
    dtjsa_Psij_init = stash.take(Kr, n, n);
    dtjsa_etaj_init = stash.take(Kr, n, n);
    dtjsa_varphij_init = stash.take(Kr, n, n);
    dtjsa_Phij_init = stash.take(Kr, n, n);
    dtjsa_phij_init = stash.take(Kr, n, n);
    dtjsa_Q_logdet = cv::Mat::zeros(tau, Kr, CV_64F);
    dtjblank.assign(Kr, false);

    // The checks in component order, then the caches of the components, which are
    // independent of one another.
    for (int j = 0; j < Kr; ++j) {
        const Dytex& dt = dtj[j];
        if (dt.isempty) {
            dtjblank[j] = true;
            continue;
        }
        dytex_detail::checkComponent(dt, "reduced", j, n, "saveCache");
        dytex_detail::checkShapes(dt, n, m);
        dtjsa_Szero.at<double>(0, j) = dytex_detail::isAllZero(dt.S0.mtx) ? 1.0 : 0.0;
    }
    // Blocks of kLanes consecutive components: the ordinary ones run in lanes where there are
    // at least kFewestLaneComponents of them, the others (and any the lane form gives back)
    // one at a time. Which path a component takes depends on the model alone, and its result
    // in lanes not on its block or lane: neither depends on the number of threads.
    using dytex_detail::kLanes;
    const int blocks = (Kr + kLanes - 1) / kLanes;
    const dytex_detail::ReducedCacheCubes cubes = cacheCubes();
    forEachBlock(blocks, 1, [&](int beginBlock, int endBlock) {
        for (int b = beginBlock; b < endBlock; ++b) {
            const int begin = b * kLanes, end = std::min(Kr, begin + kLanes);
            std::vector<std::unique_ptr<dytex_detail::KalmanCore>> cores;
            int laneComponents[kLanes];
            const dytex_detail::KalmanCore* laneCores[kLanes];
            std::vector<int> scalar;
            int count = 0;
            for (int j = begin; j < end; ++j) {
                for (std::vector<cv::Mat>* list : {&dtjsa_Q_Pt, &rtsGains, &dtjsa_LF})
                    (*list)[j] = stash.take(tau, n, n);
                dtjsa_Q_Nt[j] = stash.take(tau, std::min(n, m), std::min(n, m));
                dtjsa_LtGt[j] = stash.take(tau, n, m);
                dtjsa_Kt[j] = stash.take(tau, n, m);
                if (dtjblank[j]) continue;
                cores.push_back(std::make_unique<dytex_detail::KalmanCore>(dtj[j]));
                if (cores.back()->whitened()) {
                    observationBases[j] = stash.take(1, m, std::min(n, m));
                    eigenFrame(observationBases[j], 0) = cores.back()->observationBasis();
                }
                if (dytex_detail::laneCacheFits(dtj[j], *cores.back())) {
                    laneComponents[count] = j;
                    laneCores[count++] = cores.back().get();
                } else {
                    scalar.push_back(j);
                }
            }
            if (count < dytex_detail::kFewestLaneComponents) {
                scalar.insert(scalar.end(), laneComponents, laneComponents + count);
                count = 0;
            }
            if (count > 0) {
                dytex_detail::ReducedCacheLanes laneCaches(
                    n, m, tau, dytex_detail::threadStorage(dytex_detail::ReducedCacheLanes::storageDoubles(n, m, tau)));
                const std::array<bool, kLanes> kept = laneCaches.run(cubes, laneComponents, laneCores, count);
                for (int i = 0; i < count; ++i) {
                    laneCached[laneComponents[i]] = kept[i];
                    if (!kept[i]) scalar.push_back(laneComponents[i]);
                }
            }
            std::sort(scalar.begin(), scalar.end());
            for (const int j : scalar) dytex_detail::cacheReducedComponent(cubes, j, stash);
        }
    });
}
