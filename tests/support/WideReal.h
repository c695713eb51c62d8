#pragma once
// What the dense oracles need of their wider arithmetics (80-bit long double and binary128)
// beyond + - * /: a square root, and for binary128 the traits that let Eigen's products run on
// it.
#include <Eigen/Core>

#include <cmath>
#include <limits>

namespace dttest {

// The square root in each arithmetic. binary128 has none in the standard library: Newton's
// iteration from the double root doubles the correct bits at each step (53, 106, then 113).
inline double squareRoot(double x) { return std::sqrt(x); }
inline long double squareRoot(long double x) { return std::sqrt(x); }
inline __float128 squareRoot(__float128 x) {
    __float128 y = std::sqrt(static_cast<double>(x));
    if (y == 0) return y;
    for (int i = 0; i < 3; i++) y = (y + x / y) / 2;
    return y;
}

// The natural logarithm in each arithmetic. binary128 takes it through long double (its
// exponent range is the same): 64 bits, far more than a log-determinant summed from it needs.
inline double logOf(double x) { return std::log(x); }
inline long double logOf(long double x) { return std::log(x); }
inline __float128 logOf(__float128 x) { return std::log(static_cast<long double>(x)); }

}  // namespace dttest

namespace Eigen {
// binary128 as a real scalar of Eigen's matrices: 113 bits of mantissa.
template <>
struct NumTraits<__float128> : GenericNumTraits<__float128> {
    enum { IsComplex = 0, IsInteger = 0, IsSigned = 1, RequireInitialization = 0, ReadCost = 1, AddCost = 1,
           MulCost = 1 };
    static inline __float128 epsilon() { return std::ldexp(1.0, -112); }
    static inline __float128 dummy_precision() { return std::ldexp(1.0, -100); }
    static inline int digits10() { return 33; }
    static inline int max_digits10() { return 36; }
};
}  // namespace Eigen
