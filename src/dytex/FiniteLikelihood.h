#pragma once
// Whether the log-likelihoods a filter gave are values its model can give. A model whose
// entries are all finite can still carry the filter's arithmetic past the double range (an
// observation or transition matrix near it, a variance whose reciprocal overflows): its
// scores come out NaN or infinite, and such a score wins or scrambles every comparison it
// enters. The exact value is -inf only where a step's innovation covariance C P C' + R is
// singular (R not positive definite), which puts almost every sequence outside the support of
// the model: such a component loses, as its model says. Any other score that is not finite
// means the log-likelihood cannot be computed, and the callers stop instead of ranking it.
#include <string>

#include "dytex/DytexKalmanFilter.h"

// "" when every element of lik[0 .. N) is finite, or -inf where the model of kf has a
// singular innovation covariance within the first tau steps; otherwise the first other
// element as "sequence <i> of <N> scores <value>" (i from 1). Only scores that are not finite
// cost more than one test.
std::string likelihoodFault(const DytexKalmanFilter& kf, const double* lik, int N, int tau);

// Whether the observation noise covariance R of dt is singular, so that a step's innovation
// covariance may be singular and a log-likelihood exactly -inf. An R with a negative variance
// is no covariance at all: its -inf is no density, so it does not count.
bool singularObservationNoise(const Dytex& dt);

// "" when the observation noise covariance R of dt is positive semi-definite (to the rounding
// of its entries); otherwise what is wrong with it, as "its observation noise covariance R has
// a negative variance (<value>)" (EM's M-step gives one where the training videos are fit
// without noise and its difference of sums rounds below zero).
std::string negativeObservationNoise(const Dytex& dt);

// What of dt a score that is not finite says the filter cannot represent, as "; <reason>",
// or "": an R with a negative variance (negativeObservationNoise), or, for NaN from a model
// whose entries are finite, the scale of its transition matrix A (the filter then marks the
// sequences whose state means the rounding of A's products swamps).
std::string unrepresentedPart(const Dytex& dt, double score);
