#pragma once
// Random dynamic textures for tests: every parameter filled from a fixed seed, with a stable
// A, a well-conditioned C and positive definite noises of the kinds in the options.
#include <cstdint>

#include "dytex/Dytex.h"

namespace dttest {

// A model of the options' shape: A with norm 0.9 (so a stable system), C with entries ~N(0,1),
// Q and full covariances as B B' / n + 0.1 I, diagonal entries in [0.2, 1.2), mu0 and
// Ymean ~N(0,1). S0 is filled in its kind; use zeroCovariance to make it zero.
Dytex randomDytex(const DytexOptions& opt, uint64_t seed);

// Sets every stored entry of a covariance to zero.
void zeroCovariance(CovMatrix& cov);

// N sequences of tau frames sampled from the model, each m x tau (frames as observed,
// observation noise included), drawn from the given generator.
std::vector<cv::Mat> sampleSequences(const Dytex& dt, int N, int tau, cv::RNG& rng);

}  // namespace dttest
