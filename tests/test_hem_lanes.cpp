// Lane matrices of the HEM statistics: every product shape and operand kind against a plain
// triple loop, lane by lane.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dytex/hem/Lanes.h"

namespace {

using dytex_detail::kLanes;
using dytex_detail::Lanes;
using dytex_detail::Shared;

// Random storage for one lane matrix of rows x cols (or, shared, one matrix).
struct Operand {
    std::vector<double> data;
    Operand(int rows, int cols, bool lanes, cv::RNG& rng) : data(rows * cols * (lanes ? kLanes : 1)) {
        for (double& v : data) v = rng.uniform(-1.0, 1.0);
    }
};

// Element (r, c) of lane l of an operand that is lanes or shared.
double at(const Lanes& x, int r, int c, int l) { return x.at(r, c)[l]; }
double at(const Shared& x, int r, int c, int) { return x.at(r, c); }

// Every sum of a product meets its terms in the order k = 0, 1, ... whatever the register
// tiles, so each element is bit for bit the plain loop's. Whether a multiply-add rounds once
// (fused) or twice is the compiler's choice (GCC fuses the vector products, clang at its
// default contraction does not), so the product must equal one of the two plain loops in
// every element.
template <class A, class B>
void expectProduct(const Lanes& d, const std::vector<double>& before, const A& a, const B& b,
                   bool add, const char* what) {
    bool fused = true, unfused = true;
    std::string first;
    for (int l = 0; l < kLanes; ++l)
        for (int r = 0; r < d.rows; ++r)
            for (int c = 0; c < d.cols; ++c) {
                double once = add ? before[((r * d.cols) + c) * kLanes + l] : 0.0, twice = once;
                for (int k = 0; k < a.cols; ++k) {
                    once = std::fma(at(a, r, k, l), at(b, k, c, l), once);
                    const volatile double product = at(a, r, k, l) * at(b, k, c, l);
                    twice = product + twice;
                }
                const double got = d.at(r, c)[l];
                if (got != once) fused = false;
                if (got != twice) unfused = false;
                if (!fused && !unfused && first.empty())
                    first = cv::format("lane %d element %d, %d: %.17g, fused %.17g, unfused %.17g", l, r, c, got,
                                       once, twice);
            }
    EXPECT_TRUE(fused || unfused) << what << " (" << d.rows << " x " << a.cols << " x " << d.cols << ") " << first;
}

}  // namespace

TEST(Lanes, ProductsOfEveryShapeAndKindMatchAPlainLoop) {
    // Sizes on both sides of the register tiles (5 x 5 and their remainders, 8 rows of a
    // single column).
    const int sizes[] = {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 13, 17};
    cv::RNG rng(11);
    for (int rows : sizes)
        for (int inner : {1, 3, 10})
            for (int cols : sizes)
                for (bool add : {false, true}) {
                    // a as stored (rows x inner) and as the transpose of inner x rows, the same
                    // for b; the lane operands also shared.
                    Operand a(rows, inner, true, rng), at_(inner, rows, true, rng);
                    Operand b(inner, cols, true, rng), bt(cols, inner, true, rng);
                    Operand as(rows, inner, false, rng), bs(inner, cols, false, rng);
                    Operand d(rows, cols, true, rng);
                    const Lanes A = dytex_detail::lanes(a.data.data(), rows, inner);
                    const Lanes At = dytex_detail::lanes(at_.data.data(), inner, rows).t();
                    const Lanes B = dytex_detail::lanes(b.data.data(), inner, cols);
                    const Lanes Bt = dytex_detail::lanes(bt.data.data(), cols, inner).t();
                    const Shared As{as.data.data(), rows, inner, inner, 1};
                    const Shared Bs{bs.data.data(), inner, cols, cols, 1};
                    const Lanes D = dytex_detail::lanes(d.data.data(), rows, cols);
                    const std::vector<double> before = d.data;

                    multiply(D, A, B, add);
                    expectProduct(D, before, A, B, add, "lanes x lanes");
                    d.data = before;
                    multiply(D, At, Bt, add);
                    expectProduct(D, before, At, Bt, add, "transposed lanes");
                    d.data = before;
                    multiply(D, As, B, add);
                    expectProduct(D, before, As, B, add, "shared x lanes");
                    d.data = before;
                    multiply(D, A, Bs, add);
                    expectProduct(D, before, A, Bs, add, "lanes x shared");
                }
}

TEST(Lanes, ElementwiseTracesAndDotsPerLane) {
    cv::RNG rng(12);
    const int n = 10;
    Operand x(n, n, true, rng), y(n, n, true, rng), z(n, n, true, rng), s(n, n, false, rng);
    const Lanes X = dytex_detail::lanes(x.data.data(), n, n), Y = dytex_detail::lanes(y.data.data(), n, n);
    const Lanes Z = dytex_detail::lanes(z.data.data(), n, n);
    const Shared S{s.data.data(), n, n, n, 1};
    const dytex_detail::PerLane trXY = traceProduct(X, Y), trXS = traceProduct(X, S);
    const dytex_detail::PerLane dotCol = dot(X.block(0, 3, n, 1), Y.block(0, 7, n, 1));
    dytex_detail::PerLane factor;
    for (int l = 0; l < kLanes; ++l) factor[l] = 0.5 + l;
    subtract(Z, X, S);
    addScaled(Z, Y.t(), factor);
    divide(Z, factor);
    for (int l = 0; l < kLanes; ++l) {
        double wantXY = 0.0, wantXS = 0.0, wantDot = 0.0;
        for (int r = 0; r < n; ++r) {
            wantDot += X.at(r, 3)[l] * Y.at(r, 7)[l];
            for (int c = 0; c < n; ++c) {
                wantXY += X.at(r, c)[l] * Y.at(c, r)[l];
                wantXS += X.at(r, c)[l] * S.at(c, r);
                const double wantZ = (X.at(r, c)[l] - S.at(r, c) + Y.at(c, r)[l] * factor[l]) / factor[l];
                EXPECT_NEAR(Z.at(r, c)[l], wantZ, 1e-14) << l << " " << r << " " << c;
            }
        }
        EXPECT_NEAR(trXY[l], wantXY, 1e-13) << l;
        EXPECT_NEAR(trXS[l], wantXS, 1e-13) << l;
        EXPECT_NEAR(dotCol[l], wantDot, 1e-13) << l;
    }
}
