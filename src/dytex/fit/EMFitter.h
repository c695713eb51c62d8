#pragma once
// EM learning of a mixture of dynamic textures, kept apart from the model it fits: the fitter
// holds the state of its runs (the options of the run under way, which components are blank,
// and the arrays of the passes and iterations, made once for all runs over the same
// sequences) and works on the mixture's components, weights and labels.
#include <vector>

#include "dytex/FitTrace.h"
#include "dytex/fit/EMRunMemory.h"

class DytexMix;
class EMOptions;
class SequenceBlocks;

namespace dytex_detail {

class EMBlockPass;

class EMFitter {
public:
    // A fitter of mix. components: the most components its runs will have, when known (0
    // otherwise), so that the arrays are made for them from the first run on.
    explicit EMFitter(DytexMix& mix, int components = 0);
    EMFitter(const EMFitter&) = delete;
    EMFitter& operator=(const EMFitter&) = delete;

    // The start of every run: clears the labels and, unless QUITE, prints "Converting
    // images..."; the sequences are converted and checked after it.
    static void begin(DytexMix& mix, const EMOptions& emopt);
    // One run on Y after begin (an empty mixture first gets a least-squares component); trace,
    // when given, receives its likelihoods, label changes and stop reason.
    void run(const SequenceBlocks& Y, const EMOptions& emopt, FitTrace* trace);

private:
    // The checks of the sequences, the first component of an empty mixture, the
    // regularisation of every component and the blank flags.
    void prepare(const SequenceBlocks& Y);
    // E-step k of K components: returns the data log-likelihood, with the posteriors in the
    // memory's Z and the labels in the mixture.
    double eStep(EMBlockPass& pass, int k, int K);
    // M-step from the sums of the last E-step over N sequences, then the refill of the blank
    // components.
    void mStep(EMBlockPass& pass, int N);

    DytexMix& mix_;
    EMRunMemory memory_;
    // The run under way.
    const EMOptions* emopt_ = nullptr;
    bool quiet_ = false, verbose_ = false;
    std::vector<char> blank_;  // components without a learned model
};

}  // namespace dytex_detail
