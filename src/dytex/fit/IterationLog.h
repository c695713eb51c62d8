#pragma once
// The bookkeeping shared by the EM and HEM iterations: the data log-likelihood history, its
// change dL and relative change pL, the ring of the last five labelings, the stopping rule,
// and the progress lines they print.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dytex/FitTrace.h"

namespace dytex_detail {

class IterationLog {
public:
    // QUIET prints only the warning on a decrease of L; COMPACT one line per iteration;
    // VERBOSE the label changes only (its caller prints the rest).
    enum class Level { QUIET, COMPACT, VERBOSE };
    // Builds the error message raised when L is not finite, from L and the iteration counted
    // from 1, as the progress lines count it.
    using NonFiniteMessage = std::function<std::string(double L, int iter)>;

    // The storage of the ring's five labelings, kept by a caller that runs several logs over
    // the same items so that it is made (and its pages first touched) once.
    struct Labelings {
        std::array<std::unique_ptr<int[]>, 5> slots;
        size_t items = 0;  // labels each slot holds room for
    };

    // nItems labels per iteration; the run stops at iteration maxiter or when the relative
    // change drops below termvalue. ring: where the labelings are kept (whatever they held
    // before is not read), the log's own when null.
    IterationLog(Level level, int nItems, int maxiter, double termvalue,
                 NonFiniteMessage nonFinite, Labelings* ring = nullptr);
    // Not copied nor moved: it may point at its own ring.
    IterationLog(const IterationLog&) = delete;
    IterationLog& operator=(const IterationLog&) = delete;

    // Records iteration k = iterations() with its likelihood L and labels (nItems of them),
    // prints its lines and returns true when the run stops there. A non-finite L raises
    // before anything is printed.
    bool record(double L, const std::vector<int>& labels);

    int iterations() const { return static_cast<int>(trace_.iterations.size()); }
    const FitTrace& trace() const { return trace_; }

private:
    Level level_;
    int maxiter_;
    double termvalue_;
    NonFiniteMessage nonFinite_;
    size_t items_;
    Labelings ownRing_;
    Labelings* lastclasses_;      // ring of the last five labelings
    std::array<bool, 5> made_{};  // which slots hold a labeling of this log
    int lastclassesind_ = 0;
    FitTrace trace_;
};

}  // namespace dytex_detail
