#pragma once
// Reduction of a mixture of dynamic textures by hierarchical EM, kept apart from the model:
// the reducer holds the base mixture it reduces and the state of the run under way (the
// scores, posteriors and aggregate weights of its iterations, and which reduced components
// are blank). The statistics' working storage is the thread's (threadWorkspace).
#include <vector>

#include <opencv2/core.hpp>

#include "dytex/FitTrace.h"

class DytexMix;
class Estats;
class HEMOptions;

namespace dytex_detail {

class HEMReducer {
public:
    // A reducer of `base`, which its runs read and leave as it is.
    explicit HEMReducer(DytexMix& base);
    ~HEMReducer();
    HEMReducer(const HEMReducer&) = delete;
    HEMReducer& operator=(const HEMReducer&) = delete;

    // A reduced mixture of hopt.K components grown along hopt.splitOpt.sched
    // (reduceWithSplitting).
    DytexMix reduce(HEMOptions hopt);
    // One run fitting `reduced` to the base (runHEM); trace, when given, receives its
    // likelihoods, label changes and stop reason.
    void run(DytexMix& reduced, HEMOptions& hopt, std::vector<int>& classes, FitTrace* trace);

private:
    // The "Preprocessing" lines, the checks of both mixtures, the first component of an empty
    // reduced mixture, the regularisation of the reduced components and their blank flags.
    void prepare(DytexMix& reduced, const HEMOptions& hopt);
    // The E-step on the statistics es of this iteration: scores, posteriors and the
    // aggregates' weights; returns the data log-likelihood.
    double eStep(Estats& es, const DytexMix& reduced, double N);
    // The M-step from the posteriors and aggregates of the last E-step, then the refill of
    // the blank components.
    void mStep(const Estats& es, DytexMix& reduced, const HEMOptions& hopt);

    DytexMix& base_;
    bool baseChecked_ = false;  // the base's noise was checked by an earlier run
    // The run under way: Kb x Kr scores l, posteriors Z and aggregate weights of this
    // iteration and of the last one (the guess of the next pass; empty in the first).
    cv::Mat l_, Z_, weightsNow_, weightsBefore_;
    std::vector<double> lse_;  // each base component's log-sum-exp of its row of l
    std::vector<char> blank_;
};

}  // namespace dytex_detail
