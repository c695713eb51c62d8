/*
 * Sets the default split settings and copies the split criteria of one set of parameters into a
 * new one for a single split.
 */
#include "dytex/DytexSplitParams.h"

DytexSplitParams::DytexSplitParams()
    : crit(SPLITQ), mode(MODEP), pert(0.01), vars(VARC), target(-1) {}

DytexSplitParams DytexSplitParams::withCriteriaOf(const DytexSplitParams& from, int target) {
    DytexSplitParams p;
    p.crit = from.crit;
    p.mode = from.mode;
    p.pert = from.pert;
    p.vars = from.vars;
    p.target = target;
    return p;
}
