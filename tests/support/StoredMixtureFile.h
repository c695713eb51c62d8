#pragma once
// Mixture files as the programs store them between stages, for tests that plant one.
#include <cstdint>
#include <string>

#include "bufferer/Bufferer.h"
#include "dytex/DytexMix.h"
#include "support/RandomDytex.h"

namespace dttest {

// K random components of the options' shape with equal weights; the mixture's own options
// are `opt` too.
inline DytexMix randomMixture(const DytexOptions& opt, int K, uint64_t seed) {
    DytexMix dtm(opt);
    for (int k = 0; k < K; ++k) {
        dtm.dt.push_back(randomDytex(opt, seed + static_cast<uint64_t>(k)));
        dtm.alpha.push_back(1.0 / K);
    }
    return dtm;
}

// A container at `path` holding the one mixture record of `dtm`.
inline void writeMixtureFile(const std::string& path, const DytexMix& dtm) {
    Bufferer out(path, std::ios::out | std::ios::binary);
    out.write(dtm);
    out.close();
}

}  // namespace dttest
