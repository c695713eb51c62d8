#pragma once
// One step of the Kalman filter's state means for a block of sequences (one column each), and
// the log-likelihood term it adds: the one step that the cached scoring and EM's smoother both
// run, so that a sequence scores the same bits under either.
#include "dytex/detail/RowMajor.h"
#include "dytex/detail/KalmanMeanStep.h"

class Dytex;

namespace dytex_detail {

// -0.5 ln det(C P_{t|t-1} C' + R) - 0.5 m ln(2 pi): the part of step t's term that all
// sequences share.
double logDetTerm(double lnDetInnovation, int m);

// The step's state means: x_{0|-1} = mu0 at t = 0, else x_{t|t-1} = A x_{t-1|t-1} from
// xprev (which may be xf itself); the caller then fills step.observations(xp.cols()) with the
// frames minus the model's mean (gather), and the update gives x_{t|t} in xf and each
// sequence's squared Mahalanobis length of its innovation in q. gather may run twice.
template <class Gather>
void filterMeans(const Dytex& dt, int t, KalmanMeanStep& step, const WhiteningWeights& weights,
                 const MeanStepCaches& caches, const ConstMatrixRef& xprev, MatrixRef xp,
                 MatrixRef xf, double* q, Gather&& gather);

// The cached scoring's step t from the previous filtered means (xprev, unread at t = 0, where
// mu0 takes their place in start, an n x cols buffer) to the filtered means xf (which may be
// xprev) and each sequence's squared Mahalanobis length in q: the whitened form without a
// predicted mean (KalmanMeanStep::filterWhitened) at the steps where its transition is the
// more accurate (a step that shrinks a large prediction), else the step of filterMeans
// (start then receives the predicted means).
template <class Gather>
void scoreMeans(const Dytex& dt, int t, KalmanMeanStep& step, const WhiteningWeights& weights,
                const MeanStepCaches& caches, const ConstMatrixRef& xprev, MatrixRef start,
                MatrixRef xf, double* q, Gather&& gather);

// lik_j += q_j (mahal) or lik_j += -0.5 q_j + detterm, for the cols sequences.
inline void addStepTerm(double* lik, const double* q, int cols, bool mahal, double detterm) {
    if (mahal) {
        for (int j = 0; j < cols; j++) lik[j] += q[j];
    } else {
        for (int j = 0; j < cols; j++) lik[j] += -0.5 * q[j] + detterm;
    }
}

// The model's A, C and mu0 as the step reads them.
void startMeans(const Dytex& dt, MatrixRef xp);
void predictMeans(const Dytex& dt, const ConstMatrixRef& xprev, MatrixRef xp);
ConstMatrixMap observationMatrix(const Dytex& dt);

template <class Gather>
void filterMeans(const Dytex& dt, int t, KalmanMeanStep& step, const WhiteningWeights& weights,
                 const MeanStepCaches& caches, const ConstMatrixRef& xprev, MatrixRef xp,
                 MatrixRef xf, double* q, Gather&& gather) {
    if (t == 0)
        startMeans(dt, xp);
    else
        predictMeans(dt, xprev, xp);
    const int cols = static_cast<int>(xp.cols());
    gather(step.observations(cols));
    // Sequences whose quadratic form lost digits take their residual from the observations,
    // read again (the update turned them into innovations).
    if (step.update(observationMatrix(dt), weights, caches, t, xp, xf, q)) {
        gather(step.observations(cols));
        step.residualFromObservations(observationMatrix(dt), xf, weights, caches, q);
    }
}

template <class Gather>
void scoreMeans(const Dytex& dt, int t, KalmanMeanStep& step, const WhiteningWeights& weights,
                const MeanStepCaches& caches, const ConstMatrixRef& xprev, MatrixRef start,
                MatrixRef xf, double* q, Gather&& gather) {
    if (!caches.byTransition(t)) {
        filterMeans(dt, t, step, weights, caches, xprev, start, xf, q, gather);
        return;
    }
    if (t == 0) startMeans(dt, start);
    const int cols = static_cast<int>(xf.cols());
    gather(step.observations(cols));
    if (step.filterWhitened(weights, eigenFrame(caches.Pt, t), eigenFrame(caches.Tt, t), eigenFrame(caches.Gt, t),
                            t == 0 ? ConstMatrixRef(start) : xprev, xf, q)) {
        gather(step.observations(cols));
        step.residualFromObservations(observationMatrix(dt), xf, weights, caches, q);
    }
    step.markLostMeans(caches.reach.ptr<double>(t), xf, q);
}

}  // namespace dytex_detail
