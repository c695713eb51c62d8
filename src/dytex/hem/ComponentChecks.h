#pragma once
// The checks of the components that enter the HEM statistics, and the values the statistics
// read from a component only through them: its noise variance and its mean.
#include <opencv2/core.hpp>

#include "dytex/Dytex.h"

namespace dytex_detail {

class ReducedConstants;
struct ReducedCaches;

// The checks every component takes, base or reduced, in the order they report: "Cov type Not
// supported", "n=0 case not supported" (n the states of the reduced components) and the
// observation noise (iidNoise). Returns its noise variance. role and index name the component
// in the messages, func the operation.
double checkComponent(const Dytex& dt, const char* role, int index, int n, const char* func);

// Checks base component i against the active reduced components, in the order the
// statistics report them: those of checkComponent, a noise variance that is negative or not
// finite (a variance of zero is taken), the shapes, "both must have S=0" and "not supported
// yet". func names the operation.
void checkBaseComponent(const ReducedCaches& es, int i, const ReducedConstants& rc, const char* func);

// The scalar r of a scaled-identity observation noise; any other kind is refused, since
// the statistics use R as r I throughout.
double iidNoise(const Dytex& dt, const char* role, int index, const char* func);

// Checks the shapes and element type of a component's A, C, Q, S0 and mu0 against n and m:
// the loops of the statistics index them without further checks.
void checkShapes(const Dytex& dt, int n, int m);

// True when every stored entry of a diagonal S0 is exactly 0.0 (a NaN counts as non-zero).
bool isAllZero(const cv::Mat& s);

}  // namespace dytex_detail
