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

// Matrices of a mixture of n = 3, m = 9 components (iid R, diagonal S0, a mean frame) that do
// not have the form the options give, in component 2, and how mixtureFormFault names each.
struct ShapeDamage {
    const char* what;
    std::function<void(Dytex&)> damage;
    std::string fault;
};

inline std::vector<ShapeDamage> shapeDamages() {
    const auto zeros = [](int rows, int cols) { return cv::Mat(cv::Mat::zeros(rows, cols, CV_64F)); };
    const std::string form = " does not have the form its options give";
    return {
        {"A 2 x 2", [=](Dytex& d) { d.A = zeros(2, 2); }, "component 2's transition matrix A" + form},
        {"A 3 x 2", [=](Dytex& d) { d.A = zeros(3, 2); }, "component 2's transition matrix A" + form},
        {"C 9 x 2", [=](Dytex& d) { d.C = zeros(9, 2); },
         "component 2's observation matrix C is 9 x 2, expected 9 x 3"},
        {"C 8 x 3", [=](Dytex& d) { d.C = zeros(8, 3); },
         "component 2's observation matrix C is 8 x 3, expected 9 x 3"},
        {"mu0 2 x 1", [=](Dytex& d) { d.mu0 = zeros(2, 1); }, "component 2's initial state mean mu0" + form},
        {"mu0 1 x 3", [=](Dytex& d) { d.mu0 = zeros(1, 3); }, "component 2's initial state mean mu0" + form},
        {"Q 2 x 2", [=](Dytex& d) { d.Q.mtx = zeros(2, 2); }, "component 2's state noise covariance Q" + form},
        {"Q 3 x 1", [=](Dytex& d) { d.Q.mtx = zeros(3, 1); }, "component 2's state noise covariance Q" + form},
        {"S0 2 x 1", [=](Dytex& d) { d.S0.mtx = zeros(2, 1); }, "component 2's initial state covariance S0" + form},
        {"S0 3 x 3", [=](Dytex& d) { d.S0.mtx = zeros(3, 3); }, "component 2's initial state covariance S0" + form},
        {"Ymean 8 x 1", [=](Dytex& d) { d.Ymean = zeros(8, 1); }, "component 2's mean frame Ymean" + form},
        {"subnormal R", [](Dytex& d) { d.R.mtx.setTo(4.9e-324); },
         "component 2's observation noise variance 4.94066e-324 is too small: its reciprocal overflows"},
    };
}

// Finite values that carry a filter past the double range, in component 2: the scores of
// such a component cannot be computed (its exact log-likelihoods are finite, or below the
// double range), and a reader that builds its filters refuses it. `loses` marks the one whose
// exact log-likelihood is -inf (R = 0 with n < m: a singular innovation covariance), which is
// kept and loses every comparison.
struct RangeDamage {
    const char* what;
    std::function<void(DytexMix&)> damage;
    bool loses;
};

inline std::vector<RangeDamage> rangeDamages() {
    return {
        {"C(0,0) = 1e154", [](DytexMix& m) { m.dt[1].C.at<double>(0, 0) = 1e154; }, false},
        {"A at 1e200", [](DytexMix& m) { m.dt[1].A.setTo(1e200); }, false},
        {"A at 1e308", [](DytexMix& m) { m.dt[1].A.setTo(1e308); }, false},
        {"subnormal R", [](DytexMix& m) { m.dt[1].R.mtx.setTo(4.9e-324); }, false},
        {"R = 0", [](DytexMix& m) { m.dt[1].R.mtx.setTo(0.0); }, true},
    };
}

// What the readers say of a component that cannot give a finite log-likelihood, up to the
// score itself: "component 2 cannot give a finite log-likelihood: a sequence of <tau> frames
// scores ".
inline std::string rangeFault(int tau) {
    return "component 2 cannot give a finite log-likelihood: a sequence of " + std::to_string(tau) +
           " frames scores ";
}

}  // namespace dttest
