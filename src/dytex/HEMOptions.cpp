/*
 * Sets the caller's five choices; the other counts and thresholds get fixed defaults here.
 */
#include "dytex/HEMOptions.h"

HEMOptions::HEMOptions(int K_, DytexRegOptions reg, double termvalue_,
                       DytexOptions::Ymean_type ym, Verbose_mode verbose_)
    : K(K_), N(1000), tau(20), regopt(reg), termvalue(termvalue_), termvalBest(1e-5),
      maxiter(500), verbose(verbose_), Ymean(ym) {
    // Empty components are refilled by splits chosen with the SPLITP criterion.
    emptySplitOpt.crit = DytexSplitParams::SPLITP;
}
