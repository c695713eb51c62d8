#pragma once
// The base mixtures of the experiments that learn one mixture of dynamic textures per video
// from its patches, and the stored mixtures made from them.
#include <string>

#include "bufferer/StoredMixture.h"
#include "dytex/DytexMix.h"
#include "dytex/VidSegm.h"
#include "video/PatchOptions.h"

namespace demos {

// What a base mixture is learned with.
struct BaseMixtureSettings {
    int winxy, winz;    // patch window: side and frames
    int stepxy, stepz;  // steps between windows
    double bkvar;       // variance test of a patch's pixels
    int K;              // components
    int n;              // state dimension
    double reg;         // regularisation value
};

// The learner of one video's base mixture: patches without normalisation, no segmentation
// filters.
inline VidSegm baseMixtureLearner(const BaseMixtureSettings& s) {
    return VidSegm(s.winxy, s.winz, s.stepxy, s.stepz, PatchOptions::NORM_NONE, s.bkvar, s.K, s.n, s.reg, 0, 0);
}

// A stored mixture of K components with the options of the base mixtures, which the mixtures
// pooled and reduced from them keep (readStoredMixture: a misfit stops the run naming the
// file).
inline DytexMix readMixtureOfBases(const BaseMixtureSettings& s, const std::string& path, int K) {
    return readStoredMixture(path, baseMixtureLearner(s).dtm.opt, K);
}

}  // namespace demos
