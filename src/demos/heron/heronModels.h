#pragma once
#include <string>

#include "dytex/DytexMix.h"
#include "dytex/VidSegm.h"

// The mixtures heron stores between its stages, made and read back with the experiment's
// settings (heronPaths.h).

// The learner of one video's base mixture.
VidSegm baseLearner();

// A stored base mixture (baseK components) or tag mixture (tagK components), checked
// against the settings before it is reused or used: both describe 7 x 7 patches with the
// state size and mean mode of the base mixtures. A misfit stops the run naming the file.
DytexMix readBaseMixture(const std::string& path);
DytexMix readTagMixture(const std::string& path);
