#include "dytex/fit/IterationLog.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "dytex/detail/Posteriors.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace dytex_detail {

IterationLog::IterationLog(Level level, int nItems, int maxiter, double termvalue,
                           NonFiniteMessage nonFinite, Labelings* ring)
    : level_(level),
      maxiter_(maxiter),
      termvalue_(termvalue),
      nonFinite_(std::move(nonFinite)),
      items_(static_cast<size_t>(nItems)),
      lastclasses_(ring != nullptr ? ring : &ownRing_) {
    CV_Assert(nItems >= 0);
    // Left uninitialised: a slot is read only once this log has filled it, and is filled by
    // the parallel blocks of record, which so touch its pages first.
    if (lastclasses_->items < items_) {
        for (std::unique_ptr<int[]>& slot : lastclasses_->slots) slot.reset(new int[items_]);
        lastclasses_->items = items_;
    }
}

bool IterationLog::record(double L, const std::vector<int>& labels) {
    const int k = iterations();
    if (!std::isfinite(L)) DT_RAISE(nonFinite_(L, k + 1));

    // The first iteration has no change: dL = pL = the largest double, so it never stops on it.
    FitTrace::Iteration rec;
    rec.L = L;
    rec.dL = rec.pL = DBL_MAX;
    if (k > 0) {
        const double Lprev = trace_.iterations.back().L;
        rec.dL = L - Lprev;
        rec.pL = std::fabs(rec.dL / Lprev);
    }

    // Label changes against the other four slots of the ring, oldest first. A labeling not
    // yet made counts as all zeros: every nonzero label has changed. The counts are whole
    // numbers, the same in any order: the labels are compared in parallel blocks.
    // The labels go into the current slot, whose own count (zero) is not reported.
    if (labels.size() != items_)
        DT_RAISE(cv::format("the iteration log holds %zu labels per iteration, got %zu", items_, labels.size()));
    const int items = static_cast<int>(items_);
    const int blocks = items == 0 ? 0 : (items - 1) / kLabelBlock + 1;
    std::vector<std::array<int, 5>> counts(blocks);
    forEachBlock(items, kLabelBlock, [&](int i0, int i1) {
        std::array<int, 5>& c = counts[i0 / kLabelBlock];
        for (int s = 0; s < 5; s++) {
            c[s] = 0;
            if (s == lastclassesind_) continue;
            if (made_[s]) {
                const int* before = lastclasses_->slots[s].get();
                for (int i = i0; i < i1; i++) c[s] += before[i] != labels[i];
            } else {
                for (int i = i0; i < i1; i++) c[s] += labels[i] != 0;
            }
        }
        std::copy(labels.begin() + i0, labels.begin() + i1, lastclasses_->slots[lastclassesind_].get() + i0);
    });
    made_[lastclassesind_] = true;
    int dclass[5] = {0, 0, 0, 0, 0};
    for (const std::array<int, 5>& c : counts)
        for (int s = 0; s < 5; s++) dclass[s] += c[s];
    int d = 0;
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
        trace_.stop = FitTrace::Stop::SmallChange;
    else if (k >= maxiter_)
        trace_.stop = FitTrace::Stop::MaxIter;
    if (trace_.stop == FitTrace::Stop::None) return false;

    if (level_ != Level::QUIET) {
        if (level_ == Level::COMPACT) progress() << "\n";
        progress() << (trace_.stop == FitTrace::Stop::SmallChange
                           ? "***** done -- small percent change in data likelihood\n"
                           : "***** done -- max iter reached\n")
                   << std::endl;
    }
    return true;
}

}  // namespace dytex_detail
