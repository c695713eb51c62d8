#include "dytex/fit/HEMReducer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dytex/DytexMix.h"
#include "dytex/Estats.h"
#include "dytex/detail/LdsMaximiser.h"
#include "dytex/detail/MStepWrite.h"
#include "dytex/detail/Posteriors.h"
#include "dytex/fit/BlankRefill.h"
#include "dytex/fit/IterationLog.h"
#include "dytex/fit/MixtureSnapshot.h"
#include "dytex/fit/SchedulePasses.h"
#include "dytex/hem/ComponentChecks.h"
#include "dytex/hem/HemWorkspace.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace dytex_detail {

namespace {

// Cvs = V diag(w) from the singular value decomposition C = U diag(w) V', so that
// Cvs Cvs' = C'C. The statistics take their log-determinants from the filter and do not read
// it, so a run leaves it invalid while C changes and makes it once, when it returns.
void updateCvs(Dytex& dt) {
    cv::SVD svd(dt.C, 0);
    cv::Mat Cvs = svd.vt.t();
    for (int c = 0; c < Cvs.cols; ++c) Cvs.col(c) *= svd.w.at<double>(c);
    dt.Cvs = Cvs;
    dt.isCvs = true;
}

// The closed-form update of one reduced component from the aggregates of its base components:
// C = Gamma Phi^-1, r = (Lambda - tr(Phi^-1 Gamma' Gamma)) / m, A = Psi phi^-1,
// Q = varphi - A Psi', mu0 = xi, S0 = diag(eta - mu0 mu0'), Ymean = gamma - C beta.
// Cvs is made from the final C when the run returns: nothing reads it before.
void updateComponent(Dytex& d, const Estats& es, int j, int m, bool diagS0, bool FlagYmean,
                     const DytexRegOptions& regopt) {
    if (!diagS0) DT_RAISE("TO DO");
    const LdsMaximiser x = maximiseLds(es.Gammaj[j], es.Phij[j], es.Lambdaj[j], es.Psij[j], es.phij[j], es.varphij[j]);
    MStepParameters p;
    p.C = x.C;
    p.r = x.residual / m;
    p.A = x.A;
    p.Q = x.Q;
    p.mu0 = es.xij[j].clone();
    p.S0 = es.etaj[j] - p.mu0 * p.mu0.t();
    p.Ymean = FlagYmean ? cv::Mat(es.gammaj[j] - p.C * es.betaj[j]) : cv::Mat::zeros(m, 1, CV_64F);
    writeMStep(d, p, regopt, true);
}

// Refuses a base mixture that the reduction cannot use: with fewer components than the reduced
// mixture ends with it would duplicate components, and the statistics pair every base component
// with every reduced one, so all must share one state size, frame size and mean mode.
void checkReductionBase(const std::vector<Dytex>& base, int Kend) {
    const int Kb = static_cast<int>(base.size());
    if (Kb < Kend)
        DT_RAISE_FOR("reduceWithSplitting",
                     cv::format("the base mixture holds %d component%s; reducing to %d needs at least %d", Kb,
                                Kb == 1 ? "" : "s", Kend, Kend));
    const DytexOptions& o = base[0].dtopt;
    for (int i = 1; i < Kb; ++i) {
        const DytexOptions& oi = base[i].dtopt;
        if (oi.n != o.n || oi.m != o.m || oi.Yopt != o.Yopt)
            DT_RAISE_FOR("reduceWithSplitting",
                         cv::format("base component %d has n=%d, m=%d, Ymean mode %d; component 1 has n=%d, "
                                    "m=%d, Ymean mode %d",
                                    i + 1, oi.n, oi.m, static_cast<int>(oi.Yopt), o.n, o.m, static_cast<int>(o.Yopt)));
    }
}

}  // namespace

HEMReducer::HEMReducer(DytexMix& base) : base_(base) {}

HEMReducer::~HEMReducer() = default;

DytexMix HEMReducer::reduce(HEMOptions hopt) {
    DytexMix reduced(base_.opt);
    std::vector<int>& sched = hopt.splitOpt.sched;
    if (sched.empty())
        for (int k = 1; k <= hopt.K; ++k) sched.push_back(k);
    progress() << "preprocessing DT..." << std::endl;
    DytexMix::checkSchedule(sched, hopt.K, "reduceWithSplitting");
    // The passes stop at the first schedule entry that reaches K.
    const int finalK = *std::find_if(sched.begin(), sched.end(), [&](int k) { return k >= hopt.K; });
    checkReductionBase(base_.dt, finalK);

    std::vector<int> passClasses;
    runSchedulePasses(
        reduced, hopt.splitOpt, hopt.K, " ***********************", [&] { run(reduced, hopt, passClasses, nullptr); },
        // The copies carry the caches of their sources from before the perturbation.
        [&] {
            for (Dytex& d : reduced.dt) d.isCvs = false;
        });

    hopt.maxiter = 50;
    hopt.termvalue = hopt.termvalBest;
    run(reduced, hopt, reduced.classes, nullptr);
    return reduced;
}

void HEMReducer::prepare(DytexMix& reduced, const HEMOptions& hopt) {
    CV_Assert(!base_.dt.empty());
    const int Kb = static_cast<int>(base_.dt.size());
    Estats::checkTau(hopt.tau, "runHEM");

    progress() << "Preprocessing " << Kb << " base components...";
    for (int i = 0; i < Kb; ++i)
        if (base_.dt[i].dtopt.Yopt != hopt.Ymean)
            progress() << "** Warning: hemopt.Ymean does not match " << base_.dt[i].dtopt.Yopt << std::endl;
    const DytexOptions& o = base_.dt[0].dtopt;
    progress() << "n=" << o.n << "; m=" << o.m << "; Ymean=" << o.Yopt << std::endl;
    // R is used as r I throughout; any other kind would silently give wrong statistics. The
    // base stays as it is, so its first run checks it for all.
    if (!baseChecked_) {
        for (int i = 0; i < Kb; ++i) iidNoise(base_.dt[i], "base", i, "runHEM");
        baseChecked_ = true;
    }

    if (reduced.dt.empty()) {
        progress() << "Initializing First DT with Sub-optimal: " << std::endl;
        reduced.dt.push_back(base_.init_multiple_dt());
        reduced.alpha.push_back(1.0);
    }
    const int Kr = static_cast<int>(reduced.dt.size());
    blank_.assign(Kr, 0);
    for (int j = 0; j < Kr; ++j) {
        Dytex& d = reduced.dt[j];
        blank_[j] = d.isempty ? 1 : 0;
        // A blank placeholder is skipped by the statistics and replaced before it is used.
        if (d.isempty) continue;
        iidNoise(d, "reduced", j, "runHEM");
        d.setRegularizer(hopt.regopt);
        d.regularize(true);
    }
    l_.create(Kb, Kr, CV_64F);
    Z_.create(Kb, Kr, CV_64F);
    weightsNow_.create(Kb, Kr, CV_64F);
    // The first iteration has no guess.
    weightsBefore_.release();
    lse_.assign(Kb, 0.0);
}

void HEMReducer::run(DytexMix& reduced, HEMOptions& hopt, std::vector<int>& classes, FitTrace* trace) {
    prepare(reduced, hopt);
    const bool FlagYmean = hopt.Ymean == DytexOptions::NONZERO_YMEAN;
    // The printed output is the same at every verbose level.
    IterationLog log(IterationLog::Level::COMPACT, static_cast<int>(base_.dt.size()), hopt.maxiter, hopt.termvalue,
                     [](double L, int iter) {
                         return cv::format("HEM log-likelihood is not finite (L = %g at iteration %d)", L, iter);
                     });
    // The reduced mixture of the last iteration whose log-likelihood was finite goes back in
    // place when an iteration raises.
    MixtureSnapshot kept(reduced);
    for (;;) {
        Estats es(base_.dt, reduced.dt, hopt.tau, FlagYmean, threadWorkspace());
        const double L = eStep(es, reduced, static_cast<double>(hopt.N));
        labelsFromPosteriors(Z_, classes);
        if (log.record(L, classes)) break;
        kept.take();
        mStep(es, reduced, hopt);
    }
    kept.release();
    for (Dytex& d : reduced.dt)
        if (!d.isempty && !d.isCvs) updateCvs(d);
    if (trace) *trace = log.trace();
}

double HEMReducer::eStep(Estats& es, const DytexMix& reduced, double N) {
    const std::vector<double>& alpha = base_.alpha;
    const int Kb = static_cast<int>(base_.dt.size()), Kr = static_cast<int>(reduced.dt.size());
    // Expected log-likelihoods, scores and responsibilities, one base component at a time as
    // the statistics reach it:
    //   l(i, j) = N alpha_i Ell(i, j) + ln pi_j,  Z(i, j) = exp(l(i, j) - lse_i),
    // the posterior row EM and the labelling share.
    // The same pass gathers the aggregates of the M-step, which weight base component i in
    // reduced component j by Z(i, j) alpha_i, normalised over i. Most weights are exactly 0
    // and stay so: the statistics skip the smoother of such pairs on the last iteration's.
    es.computeEllAndAggregateStats(
        [&](int i, const cv::Mat& ellRow, cv::Mat& weights) {
            double* li = l_.ptr<double>(i);
            for (int j = 0; j < Kr; ++j)
                li[j] = N * alpha[i] * ellRow.at<double>(0, j) + std::log(reduced.alpha[j]);
            double* zi = Z_.ptr<double>(i);
            lse_[i] = posteriorRow(li, Kr, zi);
            for (int j = 0; j < Kr; ++j) {
                weights.at<double>(0, j) = zi[j] * alpha[i];
                weightsNow_.at<double>(i, j) = weights.at<double>(0, j);
            }
        },
        weightsBefore_);
    weightsNow_.copyTo(weightsBefore_);
    double L = 0.0;
    for (int i = 0; i < Kb; ++i) L += lse_[i];
    return L;
}

void HEMReducer::mStep(const Estats& es, DytexMix& reduced, const HEMOptions& hopt) {
    const int Kb = static_cast<int>(base_.dt.size()), Kr = static_cast<int>(reduced.dt.size());
    const double MINPROB = 1.0 / (2.0 * Kb);
    // Weights are plain averages of the responsibilities; the aggregates of the E-step's pass
    // weighted base component i by Z(i, j) alpha_i, normalised by their sum over i.
    std::vector<bool> massless(Kr, false);
    for (int j = 0; j < Kr; ++j) {
        double Nhat = 0.0;
        for (int i = 0; i < Kb; ++i) Nhat += Z_.at<double>(i, j);
        reduced.alpha[j] = Nhat / Kb;
        // A component whose base components all have weight 0 has no statistics: it is
        // treated as blank (weight 0, so that no refill splits it) instead of dividing by 0.
        massless[j] = !(es.weightTotals[j] > 0.0);
        if (massless[j]) reduced.alpha[j] = 0.0;
    }

    // The reduced components are updated independently, in parallel.
    const bool FlagYmean = hopt.Ymean == DytexOptions::NONZERO_YMEAN;
    const bool diagS0 = base_.opt.Sopt == CovMatrix::COV_DIAG;
    const int m = base_.dt[0].dtopt.m;
    runUnitsInOrder(Kr, [&](int j) {
        Dytex& d = reduced.dt[j];
        if (reduced.alpha[j] <= MINPROB || massless[j]) {
            blank_[j] = 1;
            d.isempty = true;
            progress() << "blank";
            return;
        }
        updateComponent(d, es, j, m, diagS0, FlagYmean, hopt.regopt);
    });

    // Refill every blank component with a split copy of another one; the caches of the copy
    // and its source no longer fit their perturbed observation matrices.
    refillBlankComponents(reduced, blank_, hopt.emptySplitOpt, false, [&](int ctg, int csp) {
        reduced.dt[ctg].isCvs = false;
        reduced.dt[csp].isCvs = false;
    });
}

}  // namespace dytex_detail
