#pragma once
// What an EM or HEM run leaves behind for whoever wants to inspect it: the data
// log-likelihood of every iteration, its changes, the label changes, and why the run ended.
#include <array>
#include <vector>

struct FitTrace {
    // Why the iterations ended; None while they run.
    enum class Stop { None, MaxIter, SmallChange };

    // One iteration: L, its change dL and relative change pL against the iteration before,
    // and in dclass the label changes against the labelings of 4, 3, 2 and 1 iterations
    // earlier (a labeling not yet made counts every item as changed).
    struct Iteration {
        double L = 0.0;
        double dL = 0.0;
        double pL = 0.0;
        std::array<int, 4> dclass{};
    };

    std::vector<Iteration> iterations;
    Stop stop = Stop::None;
};
