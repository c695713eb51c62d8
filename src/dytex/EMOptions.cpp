#include "dytex/EMOptions.h"

#include <string>

#include <opencv2/core.hpp>

#include "utils/raise.h"

EMOptions::EMOptions(int K_, DytexRegOptions regopt_, double termvalue_, Verbose_mode verbose_)
    : K(K_), regopt(regopt_), termvalue(termvalue_), termvalBest(1e-5), maxiter(500),
      verbose(verbose_) {
    if (K < 1) DT_RAISE("K must be at least 1, got " + std::to_string(K));
    emptySplitOpt.crit = DytexSplitParams::SPLITP;
    emptySplitOpt.pert = 0.01;
    emptySplitOpt.mode = DytexSplitParams::MODEP;
    emptySplitOpt.vars = DytexSplitParams::VARC;

    splitOpt.sched.clear();
    if (K > 2 && K % 2 == 0) {
        // Doubling reaches K only for powers of two; otherwise the last step grows from the
        // largest power of two below K straight to K, which is still at most a doubling.
        splitOpt.sched.push_back(1);
        while (2 * splitOpt.sched.back() < K) splitOpt.sched.push_back(2 * splitOpt.sched.back());
        splitOpt.sched.push_back(K);
    }
}
