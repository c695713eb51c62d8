#pragma once
// Mixture files as the programs store them between stages, for tests that plant one.
#include <cstdint>
#include <filesystem>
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

// A container at `path` holding the one mixture record of `dtm`; missing folders are made.
inline void writeMixtureFile(const std::string& path, const DytexMix& dtm) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Bufferer out(path, std::ios::out | std::ios::binary);
    out.write(dtm);
    out.close();
}

// Plants what a program's stage stores: K random components on winxy x winxy patches with
// state size n and a mean frame, at `path`.
inline void plantMixture(const std::string& path, int winxy, int K, int n = 10) {
    const DytexOptions opt(n, winxy * winxy, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    writeMixtureFile(path, randomMixture(opt, K, 1));
}

}  // namespace dttest
