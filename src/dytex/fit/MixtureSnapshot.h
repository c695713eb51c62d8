#pragma once
// A copy of a mixture's components and weights that an iteration loop keeps while it
// works: when the loop raises, the guard puts the kept copy back, so that a failed
// iteration leaves no half-updated (or invalid) model in the mixture.
#include <utility>
#include <vector>

#include "dytex/DytexMix.h"

namespace dytex_detail {

class MixtureSnapshot {
public:
    explicit MixtureSnapshot(DytexMix& mix) : mix_(mix) { take(); }
    ~MixtureSnapshot() {
        if (!armed_) return;
        mix_.dt = std::move(dt_);
        mix_.alpha = std::move(alpha_);
    }
    MixtureSnapshot(const MixtureSnapshot&) = delete;
    MixtureSnapshot& operator=(const MixtureSnapshot&) = delete;

    // Keeps the mixture as it is now (its own copies of every matrix).
    void take() {
        dt_.clear();
        for (const Dytex& d : mix_.dt) dt_.push_back(deepCopy(d));
        alpha_ = mix_.alpha;
    }
    // The loop ended normally: the mixture stays as the loop left it.
    void release() { armed_ = false; }

private:
    DytexMix& mix_;
    std::vector<Dytex> dt_;
    std::vector<double> alpha_;
    bool armed_ = true;
};

}  // namespace dytex_detail
