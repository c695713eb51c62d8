#pragma once
// Mixture files as the programs store them between stages, for tests that plant one.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
// state size n and a mean frame, at `path`; `damage`, when given, changes the mixture first.
inline void plantMixture(const std::string& path, int winxy, int K, int n = 10,
                         const std::function<void(DytexMix&)>& damage = {}) {
    const DytexOptions opt(n, winxy * winxy, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    DytexMix dtm = randomMixture(opt, K, 1);
    if (damage) damage(dtm);
    writeMixtureFile(path, dtm);
}

// Values no learning gives, as a stored model may hold them after damage, and how the
// readers name each (component 2 of the mixture, or its weights).
struct ModelDamage {
    const char* what;
    std::function<void(DytexMix&)> damage;
    std::string fault;
};

inline std::vector<ModelDamage> modelDamages() {
    return {
        {"NaN in A", [](DytexMix& m) { m.dt[1].A.at<double>(0, 1) = std::nan(""); },
         "component 2's A has a non-finite entry"},
        {"negative R", [](DytexMix& m) { m.dt[1].R.mtx.at<double>(0) = -0.5; },
         "component 2's R has a negative variance"},
        {"inf in S0", [](DytexMix& m) { m.dt[1].S0.mtx.at<double>(m.dt[1].S0.mtx.rows - 1) = HUGE_VAL; },
         "component 2's S0 has a non-finite entry"},
        {"negative weight", [](DytexMix& m) { m.alpha[1] = -m.alpha[1]; }, "weight 2 is negative"},
    };
}

}  // namespace dttest
