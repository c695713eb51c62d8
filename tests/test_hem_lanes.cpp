// Lane matrices of the HEM statistics: every product shape and operand kind against a plain
// triple loop, lane by lane.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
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
        for (int inner : {0, 1, 3, 10})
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

namespace {

// A product's operand as the test holds it: lane matrices or one shared matrix, r x c.
struct Factor {
    Operand storage;
    Lanes lanes;
    Shared shared;
    Factor(int rows, int cols, bool isLanes, cv::RNG& rng) : storage(rows, cols, isLanes, rng) {
        if (isLanes)
            lanes = dytex_detail::lanes(storage.data.data(), rows, cols);
        else
            shared = Shared{storage.data.data(), rows, cols, cols, 1};
    }
};

// d (+)= a1 b1 + a2 b2 (+ a3 b3) in one pass against the products one after the other, bit
// for bit: the sums meet their terms in the same order either way.
template <class A1, class B1, class A2, class B2, class... Third>
void expectSumOfProducts(int rows, int cols, const int (&inner)[3], bool add, const A1& a1, const B1& b1,
                         const A2& a2, const B2& b2, const Third&... third) {
    cv::RNG rng(13);
    Operand once(rows, cols, true, rng);
    Operand apart = once;
    const Lanes D = dytex_detail::lanes(once.data.data(), rows, cols);
    const Lanes E = dytex_detail::lanes(apart.data.data(), rows, cols);
    multiply(D, a1, b1, a2, b2, third..., add);
    multiply(E, a1, b1, add);
    multiply(E, a2, b2, true);
    if constexpr (sizeof...(Third) == 2) {
        const auto& [a3, b3] = std::tie(third...);
        multiply(E, a3, b3, true);
    }
    EXPECT_EQ(0, std::memcmp(once.data.data(), apart.data.data(), once.data.size() * sizeof(double)))
        << rows << " x " << cols << ", inner " << inner[0] << " " << inner[1] << " " << inner[2]
        << (add ? ", added" : "");
}

}  // namespace

TEST(Lanes, SumsOfProductsInOnePassEqualTheProductsInTurn) {
    cv::RNG rng(14);
    // Tile sizes and remainders, single columns, and a product with an empty inner dimension
    // among non-empty ones.
    const int shapes[][2] = {{10, 10}, {10, 1}, {7, 9}, {1, 10}, {13, 6}};
    const int inners[][3] = {{10, 10, 10}, {3, 10, 1}, {0, 10, 4}, {10, 0, 0}};
    for (const auto& shape : shapes)
        for (const auto& inner : inners)
            for (bool add : {false, true}) {
                const int r = shape[0], c = shape[1];
                auto f = [&](int fr, int fc, bool isLanes) { return Factor(fr, fc, isLanes, rng); };
                // The operand kinds the statistics sum, lanes (L) or shared (S), per factor.
                Factor l1 = f(r, inner[0], true), s1 = f(r, inner[0], false);
                Factor l1b = f(inner[0], c, true), s1b = f(inner[0], c, false);
                Factor l2 = f(r, inner[1], true), s2 = f(r, inner[1], false);
                Factor l2b = f(inner[1], c, true), s2b = f(inner[1], c, false);
                Factor l3 = f(r, inner[2], true), l3b = f(inner[2], c, true);
                expectSumOfProducts(r, c, inner, add, l1.lanes, l1b.lanes, s2.shared, l2b.lanes);
                expectSumOfProducts(r, c, inner, add, l1.lanes, l1b.lanes, l2.lanes, s2b.shared);
                expectSumOfProducts(r, c, inner, add, s1.shared, l1b.lanes, l2.lanes, l2b.lanes);
                expectSumOfProducts(r, c, inner, add, s1.shared, l1b.lanes, s2.shared, l2b.lanes);
                expectSumOfProducts(r, c, inner, add, l1.lanes, s1b.shared, l2.lanes, s2b.shared);
                expectSumOfProducts(r, c, inner, add, l1.lanes, l1b.lanes, s2.shared, l2b.lanes, l3.lanes,
                                    l3b.lanes);
                expectSumOfProducts(r, c, inner, add, l1.lanes, s1b.shared, l2.lanes, s2b.shared, l3.lanes,
                                    l3b.lanes);
                expectSumOfProducts(r, c, inner, add, s1.shared, l1b.lanes, s2.shared, l2b.lanes, l3.lanes,
                                    l3b.lanes);
            }
}

namespace {

using dytex_detail::Minus;
using dytex_detail::PerLane;
using dytex_detail::Plus;
using dytex_detail::Scaled;
using dytex_detail::Start;
using dytex_detail::Times;

bool sameBits(const Operand& a, const Operand& b) {
    return std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(double)) == 0;
}

}  // namespace

// Sums of products and plain operands in one pass against the operations one after the other,
// bit for bit: over the tile sizes and their remainders, every kind of term, a start in place,
// and products with an empty inner dimension (which go term by term).
TEST(Lanes, SumsOfTermsInOnePassEqualTheOperationsInTurn) {
    cv::RNG rng(15);
    const int shapes[][2] = {{10, 10}, {7, 9}, {13, 6}, {10, 1}, {1, 10}};
    for (const auto& shape : shapes)
        for (int inner : {10, 3, 0}) {
            const int r = shape[0], c = shape[1];
            SCOPED_TRACE(cv::format("%d x %d, inner %d", r, c, inner));
            Factor a = Factor(r, inner, true, rng), as = Factor(r, inner, false, rng);
            Factor b = Factor(inner, c, true, rng), bs = Factor(inner, c, false, rng);
            Factor x = Factor(r, c, true, rng), y = Factor(r, c, true, rng), xs = Factor(r, c, false, rng);
            // A start of -0 stays -0 where only -0 is added; a sum started from +0 would not.
            xs.storage.data[0] = -0.0;
            for (int l = 0; l < kLanes; ++l) x.lanes.p[l] = y.lanes.p[l] = -0.0;
            PerLane f;
            for (int l = 0; l < kLanes; ++l) f[l] = rng.uniform(-2.0, 2.0);
            Operand once(r, c, true, rng), apart = once;
            const Operand before = once;
            const Lanes D = dytex_detail::lanes(once.data.data(), r, c);
            const Lanes E = dytex_detail::lanes(apart.data.data(), r, c);
            const Lanes A = a.lanes, B = b.lanes, X = x.lanes, Y = y.lanes;
            const Shared As = as.shared, Bs = bs.shared, Xs = xs.shared;
            struct Case {
                const char* what;
                std::function<void()> once, apart;
            };
            const Case cases[] = {
                {"start + a b", [&] { sum(D, Start{X}, Times{A, B}); },
                 [&] { assign(E, X), multiply(E, A, B, true); }},
                {"shared start + x + y", [&] { sum(D, Start{Xs}, Plus{X}, Plus{Y}); },
                 [&] { assign(E, Xs), add(E, E, X), add(E, E, Y); }},
                {"in place + x + a b", [&] { sum(D, Start{D}, Plus{X}, Times{A, B}); },
                 [&] { add(E, E, X), multiply(E, A, B, true); }},
                {"0 + x + a b", [&] { sum(D, Plus{X}, Times{A, B}); },
                 [&] { setZero(E), add(E, E, X), multiply(E, A, B, true); }},
                {"a b - x + y", [&] { sum(D, Times{A, B}, Minus{X}, Plus{Y}); },
                 [&] { multiply(E, A, B), subtract(E, E, X), add(E, E, Y); }},
                {"a b + a bs + xs f", [&] { sum(D, Times{A, B}, Times{A, Bs}, Scaled{Xs, f}); },
                 [&] { multiply(E, A, B), multiply(E, A, Bs, true), addScaled(E, Xs, f); }},
                {"in place + four products",
                 [&] { sum(D, Start{D}, Times{As, B}, Times{A, B}, Times{As, B}, Times{A, B}); },
                 [&] {
                     for (int k = 0; k < 2; ++k) multiply(E, As, B, true), multiply(E, A, B, true);
                 }},
                {"0 + xs f", [&] { sum(D, Scaled{Xs, f}); }, [&] { setZero(E), addScaled(E, Xs, f); }},
            };
            for (const Case& cs : cases) {
                once = before;
                apart = before;
                cs.once();
                cs.apart();
                EXPECT_TRUE(sameBits(once, apart)) << cs.what;
            }
        }
}

TEST(Lanes, ThreeTracesInOnePassEqualEachAlone) {
    cv::RNG rng(16);
    for (int n : {1, 3, 10}) {
        Factor x1(n, n, true, rng), y1(n, n, true, rng), x2(n, n, true, rng), y2(n, n, true, rng);
        Factor x3(n, n, true, rng), y3(n, n, true, rng), y3s(n, n, false, rng);
        const auto lanesY3 = traceProducts(x1.lanes, y1.lanes, x2.lanes, y2.lanes.t(), x3.lanes, y3.lanes);
        const auto sharedY3 = traceProducts(x1.lanes, y1.lanes, x2.lanes, y2.lanes.t(), x3.lanes, y3s.shared);
        const PerLane alone[] = {traceProduct(x1.lanes, y1.lanes), traceProduct(x2.lanes, y2.lanes.t()),
                                 traceProduct(x3.lanes, y3.lanes), traceProduct(x3.lanes, y3s.shared)};
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(0, std::memcmp(lanesY3[k].data(), alone[k].data(), sizeof(PerLane))) << n << " " << k;
        EXPECT_EQ(0, std::memcmp(sharedY3[2].data(), alone[3].data(), sizeof(PerLane))) << n;
    }
}
