/*
 * Implements the per-iteration record: each call checks L, takes its change against the previous
 * record, counts label changes against a ring of five labelings, appends the record to the trace,
 * prints by level and decides whether to stop. Calls must come in iteration order, since k is the
 * number of records so far and dL reads the last one.
 */
#include "dytex/detail/IterationLog.h"

#include <cfloat>
#include <cmath>
#include <ostream>
#include <sstream>
#include <utility>

#include <opencv2/core.hpp>

#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace dytex_detail {

// The ring starts as five labelings of nItems zeros, so slots not yet written are compared as
// zeros.
IterationLog::IterationLog(Level level, int nItems, int maxiter, double termvalue,
                           NonFiniteMessage nonFinite)
    : level_(level),
      maxiter_(maxiter),
      termvalue_(termvalue),
      nonFinite_(std::move(nonFinite)),
      lastclasses_(5, std::vector<int>(nItems, 0)) {}

bool IterationLog::record(double L, const std::vector<int>& labels) {
    const int k = iterations();
    if (!std::isfinite(L)) DT_RAISE(nonFinite_(L, k));

    // The first iteration has no change: dL = pL = the largest double, so it never stops on it.
    IterationRecord rec;
    rec.L = L;
    rec.dL = rec.pL = DBL_MAX;
    if (k > 0) {
        const double Lprev = trace_.iterations.back().L;
        rec.dL = L - Lprev;
        // Example: Lprev = -1000, L = -999 gives dL = 1 and pL = 0.001.
        rec.pL = std::fabs(rec.dL / Lprev);
    }

    // Label changes against the other four slots of the ring, oldest first.
    lastclasses_[lastclassesind_] = labels;
    // The slot just written holds labels itself, so its count is 0 and the two loops below skip
    // it.
    int dclass[5];
    for (int s = 0; s < 5; s++) {
        dclass[s] = 0;
        for (size_t i = 0; i < labels.size(); i++)
            if (lastclasses_[s][i] != labels[i]) dclass[s]++;
    }
    int d = 0;
    // Example: with lastclassesind_ = 2 the order is slots 3, 4, 0, 1, slot 3 being written four
    // calls ago.
    for (int s = lastclassesind_ + 1; s < 5; s++) rec.dclass[d++] = dclass[s];
    for (int s = 0; s < lastclassesind_; s++) rec.dclass[d++] = dclass[s];
    lastclassesind_ = (lastclassesind_ + 1) % 5;
    trace_.iterations.push_back(rec);

    std::ostringstream dclassstr;
    for (int c : rec.dclass) dclassstr << c << " ";
    if (level_ == Level::COMPACT)
        progress() << "iter= " << k + 1 << "; " << "L= " << L << " (pL= " << rec.pL << ")"
                   << "; " << "dclass = " << dclassstr.str() << ";  " << std::endl;
    else if (level_ == Level::VERBOSE)
        progress() << "dclass = " << dclassstr.str() << std::endl;

    if (rec.dL < 0) progress() << "WARNING -- change in log likelihood is negative???" << std::endl;

    // A small relative change outranks the iteration limit when both hold.
    if (rec.dL >= 0 && rec.pL < termvalue_)
        trace_.stop = StopReason::SmallChange;
    else if (k >= maxiter_)
        trace_.stop = StopReason::MaxIter;
    if (trace_.stop == StopReason::None) return false;

    if (level_ != Level::QUIET) {
        if (level_ == Level::COMPACT) progress() << "\n";
        progress() << (trace_.stop == StopReason::SmallChange
                           ? "***** done -- small percent change in data likelihood\n"
                           : "***** done -- max iter reached\n")
                   << std::endl;
    }
    return true;
}

}  // namespace dytex_detail
