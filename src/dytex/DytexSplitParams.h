#pragma once

#include <vector>

// How one mixture component is split into two, and the growing schedule of component counts.
class DytexSplitParams {
public:
    // Fixed underlying types: a value outside the enumerators is well defined and refused as "TO DO".
    enum Split_crit : int {
        SPLITQ = 0,  // largest principal variance of the state noise seen through C
        SPLITP = 1   // largest weight
    };
    enum Split_mode : int {
        MODEP = 0  // perturb along the principal direction
    };
    enum Split_vars : int {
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

    // Fresh parameters with the criterion, mode, perturbation and variable of `from`, an empty
    // ignore list and the given target (1-based, -1 appends): what a learner hands to one split.
    static DytexSplitParams withCriteriaOf(const DytexSplitParams& from, int target);
};
