#pragma once

#include "dytex/DytexOptions.h"
#include "dytex/DytexRegOptions.h"
#include "dytex/DytexSplitParams.h"

// Options of the reduction of a mixture by hierarchical EM.
class HEMOptions {
public:
    enum Verbose_mode { QUITE = 0, COMPACT = 1, VERBOSE = 2 };

    int K;                           // number of components of the reduced mixture
    int N;                           // virtual samples each base component stands for
    int tau;                         // length of the virtual sequences (frames)
    DytexRegOptions regopt;          // regularisers applied to every reduced component after each update
    double termvalue;                // stop when the relative change of the log-likelihood is below this
    double termvalBest;              // the same threshold for the final run of the growing learner
    int maxiter;                     // largest number of iterations of one run
    Verbose_mode verbose;            // stored only
    DytexSplitParams emptySplitOpt;  // splits that refill empty components
    DytexSplitParams splitOpt;       // growing schedule and growth splits
    DytexOptions::Ymean_type Ymean;  // whether the reduced components carry a mean

    HEMOptions(int K, DytexRegOptions reg, double termvalue, DytexOptions::Ymean_type ym,
               Verbose_mode verbose);
};
