// Reduction of a mixture by hierarchical EM: one HEM run (runHEM) with its M-step, and the
// growing schedule of runs (reduceWithSplitting).
#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "dytex/DytexMix.h"
#include "dytex/Estats.h"
#include "dytex/fit/BlankRefill.h"
#include "dytex/hem/ComponentChecks.h"
#include "dytex/hem/HemWorkspace.h"
#include "dytex/fit/IterationLog.h"
#include "dytex/detail/LdsMaximiser.h"
#include "dytex/fit/MixtureSnapshot.h"
#include "dytex/detail/MStepWrite.h"
#include "dytex/detail/Posteriors.h"
#include "dytex/fit/SchedulePasses.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "utils/utils.h"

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
    const dytex_detail::LdsMaximiser x = dytex_detail::maximiseLds(
        es.Gammaj[j], es.Phij[j], es.Lambdaj[j], es.Psij[j], es.phij[j], es.varphij[j]);
    dytex_detail::MStepParameters p;
    p.C = x.C;
    p.r = x.residual / m;
    p.A = x.A;
    p.Q = x.Q;
    p.mu0 = es.xij[j].clone();
    p.S0 = es.etaj[j] - p.mu0 * p.mu0.t();
    p.Ymean = FlagYmean ? cv::Mat(es.gammaj[j] - p.C * es.betaj[j]) : cv::Mat::zeros(m, 1, CV_64F);
    dytex_detail::writeMStep(d, p, regopt, true);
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

void DytexMix::runHEM(DytexMix& hembest, HEMOptions& hopt, std::vector<int>& classes,
                      dytex_detail::IterationTrace* trace) {
    dytex_detail::HemWorkspace workspace;
    runHEM(hembest, hopt, classes, workspace, trace);
}

void DytexMix::runHEM(DytexMix& hembest, HEMOptions& hopt, std::vector<int>& classes,
                      dytex_detail::HemWorkspace& workspace, dytex_detail::IterationTrace* trace) {
    CV_Assert(!dt.empty());
    const int Kb = static_cast<int>(dt.size());
    // The smoother needs two frames and the lag statistics divide by tau - 1.
    if (hopt.tau < 2) DT_RAISE(cv::format("virtual sequence length tau must be at least 2, got %d", hopt.tau));

    progress() << "Preprocessing " << Kb << " base components...";
    for (int i = 0; i < Kb; ++i)
        if (dt[i].dtopt.Yopt != hopt.Ymean)
            progress() << "** Warning: hemopt.Ymean does not match " << dt[i].dtopt.Yopt
                      << std::endl;
    const int n = dt[0].dtopt.n;
    const int m = dt[0].dtopt.m;
    progress() << "n=" << n << "; m=" << m << "; Ymean=" << dt[0].dtopt.Yopt << std::endl;
    // R is used as r I throughout; any other kind would silently give wrong statistics.
    for (int i = 0; i < Kb; ++i) dytex_detail::iidNoise(dt[i], "base", i, "runHEM");

    if (hembest.dt.empty()) {
        progress() << "Initializing First DT with Sub-optimal: " << std::endl;
        hembest.dt.push_back(init_multiple_dt());
        hembest.alpha.push_back(1.0);
    }
    const int Kr = static_cast<int>(hembest.dt.size());
    for (int j = 0; j < Kr; ++j) {
        Dytex& d = hembest.dt[j];
        // A blank placeholder is skipped by the statistics and replaced before it is used.
        if (d.isempty) continue;
        dytex_detail::iidNoise(d, "reduced", j, "runHEM");
        d.setRegularizer(hopt.regopt);
        d.regularize(true);
    }

    const bool FlagYmean = hopt.Ymean == DytexOptions::NONZERO_YMEAN;
    const double MINPROB = 1.0 / (2.0 * Kb);
    const double N = static_cast<double>(hopt.N);
    // The printed output is the same at every verbose level.
    dytex_detail::IterationLog log(
        dytex_detail::IterationLog::Level::COMPACT, Kb, hopt.maxiter, hopt.termvalue,
        [](double L, int iter) {
            return cv::format("HEM log-likelihood is not finite (L = %g at iteration %d)", L, iter);
        });
    std::vector<char> blank(Kr, 0);
    for (int j = 0; j < Kr; ++j) blank[j] = hembest.dt[j].isempty ? 1 : 0;

    cv::Mat l(Kb, Kr, CV_64F), logZ(Kb, Kr, CV_64F), Z(Kb, Kr, CV_64F);
    // The aggregates' weights of this iteration, and those of the last one: most are exactly 0
    // and stay so, and the statistics skip the smoother of such pairs on that guess. The first
    // iteration has no guess.
    cv::Mat weightsNow(Kb, Kr, CV_64F), weightsBefore;
    std::vector<double> lse(Kb);
    // The reduced mixture of the last iteration whose log-likelihood was finite goes back in
    // place when an iteration raises.
    dytex_detail::MixtureSnapshot kept(hembest);
    for (;;) {
        // E-step: expected log-likelihoods, scores and responsibilities, one base component
        // at a time as the statistics reach it:
        //   l(i, j) = N alpha_i Ell(i, j) + ln pi_j,  Z(i, j) = exp(l(i, j) - lse_i).
        // The same pass gathers the aggregates of the M-step, which weight base component i
        // in reduced component j by Z(i, j) alpha_i, normalised over i.
        Estats Estat(dt, hembest.dt, hopt.tau, FlagYmean, workspace);
        Estat.computeEllAndAggregateStats(
            [&](int i, const cv::Mat& ellRow, cv::Mat& weights) {
                for (int j = 0; j < Kr; ++j)
                    l.at<double>(i, j) =
                        N * alpha[i] * ellRow.at<double>(0, j) + std::log(hembest.alpha[j]);
                lse[i] = logtrick(l.row(i).t()).at<double>(0, 0);
                for (int j = 0; j < Kr; ++j) logZ.at<double>(i, j) = l.at<double>(i, j) - lse[i];
                cv::Mat Zi = Z.row(i);
                cv::exp(logZ.row(i), Zi);
                for (int j = 0; j < Kr; ++j) {
                    weights.at<double>(0, j) = Zi.at<double>(0, j) * alpha[i];
                    weightsNow.at<double>(i, j) = weights.at<double>(0, j);
                }
            },
            weightsBefore);
        weightsNow.copyTo(weightsBefore);
        double L = 0.0;
        for (int i = 0; i < Kb; ++i) L += lse[i];
        dytex_detail::labelsFromPosteriors(Z, classes);

        if (log.record(L, classes)) {
            kept.release();
            for (Dytex& d : hembest.dt)
                if (!d.isempty && !d.isCvs) updateCvs(d);
            if (trace) *trace = log.trace();
            return;
        }
        kept.take();

        // M-step: weights are plain averages of the responsibilities; the aggregates of the
        // E-step's pass weighted base component i by Z(i, j) alpha_i, normalised.
        std::vector<bool> massless(Kr, false);
        for (int j = 0; j < Kr; ++j) {
            double Nhat = 0.0, colsum = 0.0;
            for (int i = 0; i < Kb; ++i) {
                Nhat += Z.at<double>(i, j);
                colsum += Z.at<double>(i, j) * alpha[i];
            }
            hembest.alpha[j] = Nhat / Kb;
            // A component whose base components all have weight 0 has no statistics: it is
            // treated as blank (weight 0, so that no refill splits it) instead of dividing by 0.
            massless[j] = !(colsum > 0.0);
            if (massless[j]) hembest.alpha[j] = 0.0;
        }

        // The reduced components are updated independently, in parallel.
        const bool diagS0 = opt.Sopt == CovMatrix::COV_DIAG;
        runUnitsInOrder(Kr, [&](int j) {
            Dytex& d = hembest.dt[j];
            if (hembest.alpha[j] <= MINPROB || massless[j]) {
                blank[j] = 1;
                d.isempty = true;
                progress() << "blank";
                return;
            }
            updateComponent(d, Estat, j, m, diagS0, FlagYmean, hopt.regopt);
        });

        // Refill every blank component with a split copy of another one; the caches of the
        // copy and its source no longer fit their perturbed observation matrices.
        dytex_detail::refillBlankComponents(hembest, blank, hopt.emptySplitOpt, false,
                                            [&](int ctg, int csp) {
                                                hembest.dt[ctg].isCvs = false;
                                                hembest.dt[csp].isCvs = false;
                                            });
    }
}

DytexMix DytexMix::reduceWithSplitting(HEMOptions hopt) {
    DytexMix hembest(opt);
    std::vector<int>& sched = hopt.splitOpt.sched;
    if (sched.empty())
        for (int k = 1; k <= hopt.K; ++k) sched.push_back(k);
    progress() << "preprocessing DT..." << std::endl;
    checkSchedule(sched, hopt.K, "reduceWithSplitting");
    // The passes stop at the first schedule entry that reaches K.
    const int finalK = *std::find_if(sched.begin(), sched.end(), [&](int k) { return k >= hopt.K; });
    checkReductionBase(dt, finalK);
    // The statistics of every run and iteration work in one workspace.
    dytex_detail::HemWorkspace workspace;

    std::vector<int> passClasses;
    dytex_detail::runSchedulePasses(
        hembest, hopt.splitOpt, hopt.K, " ***********************",
        [&] { runHEM(hembest, hopt, passClasses, workspace, nullptr); },
        // The copies carry the caches of their sources from before the perturbation.
        [&] {
            for (Dytex& d : hembest.dt) d.isCvs = false;
        });

    hopt.maxiter = 50;
    hopt.termvalue = hopt.termvalBest;
    runHEM(hembest, hopt, hembest.classes, workspace, nullptr);
    return hembest;
}
