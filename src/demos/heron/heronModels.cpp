#include "heronModels.h"

#include "heronPaths.h"

#include "bufferer/StoredMixture.h"

VidSegm baseLearner() {
    using namespace heron;
    return VidSegm(winxy, winz, stepxy, stepz, PatchOptions::NORM_NONE, bkvar, baseK, baseN, baseReg, 0, 0);
}

namespace {

// The options of the base mixtures, which the tag mixtures reduced from them keep.
DytexOptions storedOptions() { return baseLearner().dtm.opt; }

}  // namespace

DytexMix readBaseMixture(const std::string& path) { return readStoredMixture(path, storedOptions(), heron::baseK); }

DytexMix readTagMixture(const std::string& path) { return readStoredMixture(path, storedOptions(), heron::tagK); }
