#pragma once
#include <string>
#include <vector>

#include "dytex/DytexMix.h"
#include "dytex/HEMOptions.h"
#include "gtruth.h"

// Base mixtures per video, the pooled codebook of each trial and its reduction to the
// codewords.

// A container holding one "DytexMix" record.
DytexMix readMixture(const std::string& path);
void writeMixture(const std::string& path, const DytexMix& dtm);

// Components of a trial's pooled codebook: baseK per training video. Names both codebook
// files of the trial.
int pooledSize(const GtruthRows& rows);

// The components of `bases` in order, each weight divided by the sum of all weights, and
// the options of the first component. `bases` must not be empty.
DytexMix poolCodebook(const std::vector<DytexMix>& bases);

// The options of every codebook reduction: 16 components grown along 1, 2, 4, 8, 16.
HEMOptions codebookHEMOptions();

// The stages: a base mixture per video of the first trial's ground truth; the pooled
// codebook of every trial; its reduction to 16 codewords.
void learnBaseDTM();
void generateBaseCodebook();
void reduceCodebook();
