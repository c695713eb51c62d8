#pragma once
#include <string>

#include "dytex/DytexMix.h"
#include "dytex/DytexOptions.h"

class Bufferer;

// Mixtures that a program stored at one stage or run and reuses at a later one instead of
// learning them again. A file that is present counts as done, so a stored mixture learned
// with other settings would be reused without a word and fail far from its file, at every
// run. A stage therefore checks a stored mixture against what it would make now before it
// skips making it, and before it uses it.

// Raises, naming `path` and advising to remove the file, unless `dtm` has K components and
// the mixture and every component have the observation size expected.m, the state size
// expected.n and the mean mode expected.Yopt, with an m x n observation matrix C, and every
// other matrix of each component has the size and form the component's options give. The
// kinds of the covariances are not compared with expected's.
void checkStoredMixture(const DytexMix& dtm, const std::string& path, const DytexOptions& expected, int K);

// The mixture record of the container at `path`, checked as above. A file that cannot be
// read as a mixture is refused with the same advice; a missing file raises the container's
// error for a file that cannot be opened.
DytexMix readStoredMixture(const std::string& path, const DytexOptions& expected, int K);
// The same from the container `in`, open for reading the file at `path`.
DytexMix readStoredMixture(Bufferer& in, const std::string& path, const DytexOptions& expected, int K);

// Builds the filters of a stored mixture for sequences of tau frames (DytexMix::setupKFB). A
// component that cannot give a finite log-likelihood, from values that are finite but carry
// the filter past the double range, is refused naming `path`, with the same advice.
void setupStoredFilters(DytexMix& dtm, const std::string& path, int tau);

// The first component of `dtm` whose matrices do not have the form its own options give, as
// "component <k>'s <matrix> does not have the form its options give" (k from 1), or whose
// observation noise variance is positive with a reciprocal that overflows; "" when there is
// none. For a mixture taken as it comes, without settings to compare it with.
std::string mixtureFormFault(const DytexMix& dtm);
