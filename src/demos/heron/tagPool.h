#pragma once
#include "dytex/DytexMix.h"

#include <vector>

// One mixture made of every component of `bases`, in order, with the weights divided by
// their total; its options are those of the first component. Raises an error when the
// bases hold no component at all.
DytexMix poolMixtures(const std::vector<DytexMix>& bases);
