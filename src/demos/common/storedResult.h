#pragma once
// Results that a stage stored and a later stage or run reads back instead of computing them
// again. A file that is present counts as done, so a damaged one (a flipped bit, a file
// written by other code) would go straight into the report as "nan%" or 345%: its values
// are checked against what the stage can make, and a file that fails is named with the way
// past it.
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "utils/raise.h"

namespace demos {

// The way past a stored file that cannot be used: the stage that finds it gone makes it anew.
inline const char kRemoveAdvice[] = "remove it so that the next run makes it anew";

// Raises "<path>: <fault>; <advice>".
[[noreturn]] inline void refuseStoredFile(const std::string& path, const std::string& fault,
                                          const std::string& advice = kRemoveAdvice) {
    DT_RAISE(path + ": " + fault + "; " + advice);
}

// Whether `v` is a number from `lo` to `hi` (NaN is not).
inline bool inRange(double v, double lo, double hi) { return v >= lo && v <= hi; }

// "<what> is <v>, outside [lo, hi]" for a value that inRange refuses. The value is written
// exactly (17 significant digits): rounded, 100.00000000000001 would read as 100, inside.
inline std::string outOfRange(const std::string& what, double v, double lo, double hi) {
    std::ostringstream s;
    s << what << " is " << std::setprecision(17) << v << std::setprecision(6) << ", outside [" << lo << ", " << hi
      << "]";
    return s.str();
}

}  // namespace demos
