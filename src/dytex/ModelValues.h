#pragma once
// Checks of the values of a stored model, for the readers of model files: a file that is
// damaged or was written by faulty code can hold a model of the right shape whose values no
// learning gives (NaN, a negative variance, an indefinite Q, negative weights). Such a model
// makes every later step produce figures that look valid or fail far from the file, so the
// readers refuse it at once and say where the fault is.
#include <string>

#include "dytex/Dytex.h"
#include "dytex/DytexMix.h"

// The first unsound value of `d` as "<matrix> <fault>", for instance "R has a negative
// variance"; "" when every value is sound. Sound: every entry of Ymean, A, C, mu0, R, Q and
// S0 finite; the entries of a diagonal or common-variance covariance not negative; a full
// covariance (Q always) symmetric and positive semi-definite within rounding. Matrices of
// another shape than the options give are not judged here (the shape checks do that).
std::string dytexValueFault(const Dytex& d);

// The first unsound value of `dtm`: a weight that is not finite or negative, weights that
// are all zero, or a component's fault as "component <k>'s <matrix> <fault>" (k from 1);
// "" when every value is sound. A mixture without components has no weights to judge.
std::string mixtureValueFault(const DytexMix& dtm);
