#pragma once
// The bookkeeping shared by the EM and HEM iterations: the data log-likelihood history, its
// change dL and relative change pL, the ring of the last five labelings, the stopping rule,
// and the progress lines they print.
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace dytex_detail {

// Why an iteration loop ended; None while it runs.
enum class StopReason { None, MaxIter, SmallChange };

// One iteration as the log saw it. dclass holds the label changes against the labelings of
// 4, 3, 2 and 1 iterations earlier (a labeling not yet made counts every item as changed).
struct IterationRecord {
    double L = 0.0;
    double dL = 0.0;
    double pL = 0.0;
    std::array<int, 4> dclass{};
};

// What a run leaves behind for whoever wants to inspect it.
struct IterationTrace {
    std::vector<IterationRecord> iterations;
    StopReason stop = StopReason::None;
};

class IterationLog {
public:
    // QUIET prints only the warning on a decrease of L; COMPACT one line per iteration;
    // VERBOSE the label changes only (its caller prints the rest).
    enum class Level { QUIET, COMPACT, VERBOSE };
    // Builds the error message raised when L is not finite, from L and the 0-based iteration.
    using NonFiniteMessage = std::function<std::string(double L, int iter)>;

    // nItems labels per iteration; the run stops at iteration maxiter or when the relative
    // change drops below termvalue.
    IterationLog(Level level, int nItems, int maxiter, double termvalue,
                 NonFiniteMessage nonFinite);

    // Records iteration k = iterations() with its likelihood L and labels, prints its lines and
    // returns true when the run stops there. A non-finite L raises before anything is printed.
    bool record(double L, const std::vector<int>& labels);

    int iterations() const { return static_cast<int>(trace_.iterations.size()); }
    const IterationTrace& trace() const { return trace_; }

private:
    Level level_;
    int maxiter_;
    double termvalue_;
    NonFiniteMessage nonFinite_;
    std::vector<std::vector<int>> lastclasses_;  // ring of the last five labelings
    int lastclassesind_ = 0;
    IterationTrace trace_;
};

}  // namespace dytex_detail
