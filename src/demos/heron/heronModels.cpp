#include "heronModels.h"

#include "heronPaths.h"

#include "demos/common/baseMixtures.h"

namespace {

constexpr demos::BaseMixtureSettings base{heron::winxy, heron::winz, heron::stepxy, heron::stepz,
                                          heron::bkvar, heron::baseK, heron::baseN, heron::baseReg};

}  // namespace

VidSegm baseLearner() { return demos::baseMixtureLearner(base); }

// The tag mixtures are reduced from the base mixtures and keep their options.
DytexMix readBaseMixture(const std::string& path) { return demos::readMixtureOfBases(base, path, heron::baseK); }

DytexMix readTagMixture(const std::string& path) { return demos::readMixtureOfBases(base, path, heron::tagK); }
