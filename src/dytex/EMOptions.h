#pragma once

#include "dytex/DytexRegOptions.h"
#include "dytex/DytexSplitParams.h"

// Options of EM learning of a mixture of dynamic textures.
class EMOptions {
public:
    enum Verbose_mode { QUITE = 0, COMPACT = 1, VERBOSE = 2 };

    int K;                           // number of components to learn
    DytexRegOptions regopt;          // regularisers applied to every component after each update
    double termvalue;                // stop when the relative change of the log-likelihood is below this
    double termvalBest;              // the same threshold for the final run of the growing learner
    int maxiter;                     // largest number of iterations of one run
    Verbose_mode verbose;
    DytexSplitParams emptySplitOpt;  // splits that refill empty components
    DytexSplitParams splitOpt;       // growing schedule and growth splits

    // K must be at least 1. An even K > 2 gets the schedule 1, 2, 4, ... (doubling while below K), K.
    EMOptions(int K, DytexRegOptions regopt, double termvalue, Verbose_mode verbose);
};
