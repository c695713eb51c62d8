#include "dytex/DytexSplitParams.h"

DytexSplitParams::DytexSplitParams()
    : crit(SPLITQ), mode(MODEP), pert(0.01), vars(VARC), target(-1) {}
