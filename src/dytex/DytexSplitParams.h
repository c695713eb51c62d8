#pragma once

#include <vector>

// How one mixture component is split into two, and the growing schedule of component counts.
class DytexSplitParams {
public:
    enum Split_crit {
        SPLITQ = 0,  // largest principal variance of the state noise seen through C
        SPLITP = 1   // largest weight
    };
    enum Split_mode {
        MODEP = 0  // perturb along the principal direction
    };
    enum Split_vars {
        VARC = 0  // perturb the observation matrix
    };

    std::vector<int> sched;   // component counts of the growing learners (empty: 1, 2, ..., K)
    Split_crit crit;
    Split_mode mode;
    double pert;              // relative size of the perturbation
    Split_vars vars;
    std::vector<int> ignore;  // 0-based components that must not be picked
    int target;               // 1-based component receiving the copy; -1 appends one

    DytexSplitParams();
};
