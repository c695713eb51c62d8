#pragma once
#include <string>
#include <vector>

#include "dytex/DytexMix.h"
#include "dytex/HEMOptions.h"
#include "dytex/VidSegm.h"
#include "gtruth.h"

// Base mixtures per video, the pooled codebook of each trial and its reduction to the
// codewords.

// The learner of one video's base mixture.
VidSegm baseLearner();

// Stored mixtures, checked against the settings before they are reused or used: a video's
// base mixture (baseK components) and a trial's pooled or reduced codebook (K components),
// all of 5 x 5 patches with the state size and mean mode of the base mixtures. A misfit
// stops the run naming the file.
DytexMix readBaseMixture(const std::string& path);
DytexMix readCodebook(const std::string& path, int K);

// A container holding one "DytexMix" record.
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
