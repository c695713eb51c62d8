// Arithmetic on the lane matrices of a block of base components.
#include "dytex/hem/Lanes.h"

// GCC would otherwise compile every tile product twice, for unit and for other strides, and
// keep the sums in memory between the two versions: a third of a product's time at n = 10.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-version-loops-for-strides")
#endif

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <type_traits>

namespace dytex_detail {

namespace {

// Where an operand's element (r, c) starts, and how far its next column / row lies.
// A lane operand gives kLanes values, a shared one the same value to every lane.
template <class X>
constexpr bool isLanes = std::is_same_v<X, Lanes>;

template <class X>
const double* elementAt(const X& x, int r, int c) {
    if constexpr (isLanes<X>)
        return x.at(r, c);
    else
        return x.p + static_cast<std::ptrdiff_t>(r) * x.rs + static_cast<std::ptrdiff_t>(c) * x.cs;
}

template <class X>
std::ptrdiff_t step(int elements) {
    return isLanes<X> ? static_cast<std::ptrdiff_t>(elements) * kLanes : elements;
}

// The kLanes values of an element: a lane operand's own, or a shared operand's value in every
// lane. Eigen's fixed-size arrays of kLanes doubles are whole vectors.
using LaneArray = Eigen::Array<double, kLanes, 1>;
using LaneMap = Eigen::Map<LaneArray>;
template <class X>
auto lanesOf(const double* e) {
    if constexpr (isLanes<X>)
        return Eigen::Map<const LaneArray>(e);
    else
        return LaneArray::Constant(*e);
}

// A tile's sums stay in registers only where its products are inlined into it: GCC would
// otherwise call them with the sums in memory once a tile holds two products.
#if defined(__GNUC__)
#define TILE_INLINE inline __attribute__((always_inline))
#else
#define TILE_INLINE inline
#endif

// One product a b of a sum of products.
template <class A, class B>
struct Term {
    A a;
    B b;
};

// Adds rows i .. i + RB - 1, columns j .. j + JB - 1 of the product t.a t.b to the tile's
// sums, meeting its terms in the order k = 0, 1, ...; the inner dimension is at least 1.
template <int RB, int JB, class A, class B>
TILE_INLINE void accumulate(LaneArray (&acc)[RB][JB], const Term<A, B>& t, int i, int j) {
    const double* ai = elementAt(t.a, i, 0);
    const double* bj = elementAt(t.b, 0, j);
    const std::ptrdiff_t aRow = step<A>(t.a.rs), aCol = step<A>(t.a.cs);
    const std::ptrdiff_t bRow = step<B>(t.b.rs), bCol = step<B>(t.b.cs);
    // At least one step (product handles an empty inner dimension): a loop that might not run
    // at all has GCC keep the sums in memory, to merge them with the sums of the empty case.
    int k = 0;
    do {
        LaneArray bk[JB];
        for (int jj = 0; jj < JB; ++jj) bk[jj] = lanesOf<B>(bj + jj * bCol);
        for (int ii = 0; ii < RB; ++ii) {
            const LaneArray aik = lanesOf<A>(ai + ii * aRow);
            for (int jj = 0; jj < JB; ++jj) acc[ii][jj] += aik * bk[jj];
        }
        ai += aCol;
        bj += bRow;
    } while (++k < t.a.cols);
}

// Rows i .. i + RB - 1 and columns j .. j + JB - 1 of d = sum of the terms (+ d with Add): RB JB
// vectors of kLanes sums kept in registers while the inner dimensions run, term after term.
// Each sum meets its terms in the order k = 0, 1, ... of each product, the products in their
// order, whatever the tile, so that neither the tile's shape nor summing several products in
// one pass changes a bit against the products one after the other. A square tile takes RB + JB
// loads for RB JB multiply-adds; its many independent sums keep the multiply-add units busy
// despite the latency of each. The inner dimension is short (n about 10), so the loads and
// stores around it weigh as much as the loop: Add is a template argument, and d's elements are
// reached from one pointer and two strides, so that the sums start and end in registers.
template <int RB, int JB, bool Add, class... T>
inline void productBlock(const Lanes& d, int i, int j, const T&... terms) {
    double* const d0 = d.at(i, j);
    const std::ptrdiff_t dRow = step<Lanes>(d.rs), dCol = step<Lanes>(d.cs);
    LaneArray acc[RB][JB];
    for (int ii = 0; ii < RB; ++ii)
        for (int jj = 0; jj < JB; ++jj) {
            if constexpr (Add)
                acc[ii][jj] = LaneMap(d0 + ii * dRow + jj * dCol);
            else
                acc[ii][jj].setZero();
        }
    (accumulate<RB, JB>(acc, terms, i, j), ...);
    for (int ii = 0; ii < RB; ++ii)
        for (int jj = 0; jj < JB; ++jj) LaneMap(d0 + ii * dRow + jj * dCol) = acc[ii][jj];
}

// Rows i .. i + rows - 1 of the columns j .. j + JB - 1, rows < R: one tile of that height.
template <int R, int JB, bool Add, class... T>
inline void productRemainder(const Lanes& d, int i, int j, int rows, const T&... terms) {
    if (rows == R)
        productBlock<R, JB, Add>(d, i, j, terms...);
    else if constexpr (R > 1)
        productRemainder<R - 1, JB, Add>(d, i, j, rows, terms...);
}

// Columns j .. j + JB - 1 of d = sum of the terms (+ d), in tiles of kTile rows; a single column
// in tiles of 8 rows, enough sums in flight for the latency of the multiply-adds.
constexpr int kTile = 5;
template <int JB, bool Add, class... T>
inline void productColumns(const Lanes& d, int j, const T&... terms) {
    constexpr int RB = JB == 1 ? 8 : kTile;
    int i = 0;
    for (; i + RB <= d.rows; i += RB) productBlock<RB, JB, Add>(d, i, j, terms...);
    if (i < d.rows) productRemainder<RB - 1, JB, Add>(d, i, j, d.rows - i, terms...);
}

template <bool Add, class... T>
void product(const Lanes& d, const T&... terms) {
    static_assert(kTile == 5, "the column remainders below are those of 5");
    int j = 0;
    for (; j + kTile <= d.cols; j += kTile) productColumns<kTile, Add>(d, j, terms...);
    switch (d.cols - j) {
        case 4: productColumns<4, Add>(d, j, terms...); break;
        case 3: productColumns<3, Add>(d, j, terms...); break;
        case 2: productColumns<2, Add>(d, j, terms...); break;
        case 1: productColumns<1, Add>(d, j, terms...); break;
        default: break;
    }
}

template <class A, class B>
bool fits(const Lanes& d, const Term<A, B>& t) {
    return t.a.cols == t.b.rows && d.rows == t.a.rows && d.cols == t.b.cols;
}

// d = sum of the terms (+ d with add). A product with an empty inner dimension, a sum of no
// terms, adds nothing: the tiles take at least one.
template <class... T>
void sumOfProducts(const Lanes& d, bool add, const T&... terms) {
    CV_DbgAssert((fits(d, terms) && ...));
    if (!((terms.a.cols > 0) && ...)) {
        if (!add) setZero(d);
        ((terms.a.cols > 0 ? sumOfProducts(d, true, terms) : void()), ...);
        return;
    }
    if (add)
        product<true>(d, terms...);
    else
        product<false>(d, terms...);
}

template <class A, class B>
void product(const Lanes& d, const A& a, const B& b, bool add) {
    sumOfProducts(d, add, Term<A, B>{a, b});
}

}  // namespace

// The sums of two, three and four products the statistics run.
template <class A1, class B1, class A2, class B2>
void multiply(const Lanes& d, const A1& a1, const B1& b1, const A2& a2, const B2& b2, bool add) {
    sumOfProducts(d, add, Term<A1, B1>{a1, b1}, Term<A2, B2>{a2, b2});
}
template <class A1, class B1, class A2, class B2, class A3, class B3>
void multiply(const Lanes& d, const A1& a1, const B1& b1, const A2& a2, const B2& b2, const A3& a3,
              const B3& b3, bool add) {
    sumOfProducts(d, add, Term<A1, B1>{a1, b1}, Term<A2, B2>{a2, b2}, Term<A3, B3>{a3, b3});
}

template void multiply(const Lanes&, const Lanes&, const Lanes&, const Shared&, const Lanes&, bool);
template void multiply(const Lanes&, const Lanes&, const Lanes&, const Lanes&, const Shared&, bool);
template void multiply(const Lanes&, const Shared&, const Lanes&, const Lanes&, const Lanes&, bool);
template void multiply(const Lanes&, const Shared&, const Lanes&, const Shared&, const Lanes&, bool);
template void multiply(const Lanes&, const Lanes&, const Shared&, const Lanes&, const Shared&, bool);
template void multiply(const Lanes&, const Lanes&, const Lanes&, const Shared&, const Lanes&, const Lanes&,
                       const Lanes&, bool);
template void multiply(const Lanes&, const Lanes&, const Shared&, const Lanes&, const Shared&, const Lanes&,
                       const Lanes&, bool);
template void multiply(const Lanes&, const Shared&, const Lanes&, const Shared&, const Lanes&, const Lanes&,
                       const Lanes&, bool);

namespace {

// f(d element, x element) over every element of d, all lanes at once.
template <class X, class F>
void elementwise(const Lanes& d, const X& x, F f) {
    CV_DbgAssert(d.rows == x.rows && d.cols == x.cols);
    for (int r = 0; r < d.rows; ++r)
        for (int c = 0; c < d.cols; ++c) {
            LaneMap de(d.at(r, c));
            f(de, lanesOf<X>(elementAt(x, r, c)));
        }
}

template <class Y>
PerLane traceOf(const Lanes& x, const Y& y) {
    CV_DbgAssert(x.rows == y.cols && x.cols == y.rows);
    LaneArray s = LaneArray::Zero();
    for (int r = 0; r < x.rows; ++r)
        for (int c = 0; c < x.cols; ++c) s += lanesOf<Lanes>(x.at(r, c)) * lanesOf<Y>(elementAt(y, c, r));
    PerLane out;
    LaneMap(out.data()) = s;
    return out;
}

}  // namespace

void multiply(const Lanes& d, const Lanes& a, const Lanes& b, bool add) { product(d, a, b, add); }
void multiply(const Lanes& d, const Shared& a, const Lanes& b, bool add) { product(d, a, b, add); }
void multiply(const Lanes& d, const Lanes& a, const Shared& b, bool add) { product(d, a, b, add); }

void assign(const Lanes& d, const Lanes& s) {
    elementwise(d, s, [](LaneMap& de, const auto& se) { de = se; });
}
void assign(const Lanes& d, const Shared& s) {
    elementwise(d, s, [](LaneMap& de, const auto& se) { de = se; });
}
void setZero(const Lanes& d) {
    elementwise(d, d, [](LaneMap& de, const auto&) { de.setZero(); });
}

void add(const Lanes& d, const Lanes& a, const Lanes& b) {
    for (int r = 0; r < d.rows; ++r)
        for (int c = 0; c < d.cols; ++c)
            LaneMap(d.at(r, c)) = lanesOf<Lanes>(a.at(r, c)) + lanesOf<Lanes>(b.at(r, c));
}
void subtract(const Lanes& d, const Lanes& a, const Lanes& b) {
    for (int r = 0; r < d.rows; ++r)
        for (int c = 0; c < d.cols; ++c)
            LaneMap(d.at(r, c)) = lanesOf<Lanes>(a.at(r, c)) - lanesOf<Lanes>(b.at(r, c));
}
void subtract(const Lanes& d, const Lanes& a, const Shared& s) {
    for (int r = 0; r < d.rows; ++r)
        for (int c = 0; c < d.cols; ++c) LaneMap(d.at(r, c)) = lanesOf<Lanes>(a.at(r, c)) - s.at(r, c);
}

void divide(const Lanes& d, double s) {
    elementwise(d, d, [s](LaneMap& de, const auto&) { de /= s; });
}
void divide(const Lanes& d, const PerLane& s) {
    const auto sv = lanesOf<Lanes>(s.data());
    elementwise(d, d, [&sv](LaneMap& de, const auto&) { de /= sv; });
}

void addScaled(const Lanes& d, const Lanes& x, double s) {
    elementwise(d, x, [s](LaneMap& de, const auto& xe) { de += xe * s; });
}
void addScaled(const Lanes& d, const Lanes& x, const PerLane& s) {
    const auto sv = lanesOf<Lanes>(s.data());
    elementwise(d, x, [&sv](LaneMap& de, const auto& xe) { de += xe * sv; });
}
void addScaled(const Lanes& d, const Shared& x, const PerLane& s) {
    const auto sv = lanesOf<Lanes>(s.data());
    elementwise(d, x, [&sv](LaneMap& de, const auto& xe) { de += xe * sv; });
}

PerLane traceProduct(const Lanes& x, const Lanes& y) { return traceOf(x, y); }
PerLane traceProduct(const Lanes& x, const Shared& y) { return traceOf(x, y); }

PerLane dot(const Lanes& x, const Lanes& y) {
    CV_DbgAssert(x.cols == 1 && y.cols == 1 && x.rows == y.rows);
    return traceOf(x.t(), y);
}

void getLane(const Lanes& x, int l, MatrixRef m) {
    CV_DbgAssert(m.rows() == x.rows && m.cols() == x.cols);
    for (int r = 0; r < x.rows; ++r)
        for (int c = 0; c < x.cols; ++c) m(r, c) = x.at(r, c)[l];
}

void setLane(const Lanes& x, int l, const ConstMatrixRef& m) {
    CV_DbgAssert(m.rows() == x.rows && m.cols() == x.cols);
    for (int r = 0; r < x.rows; ++r)
        for (int c = 0; c < x.cols; ++c) x.at(r, c)[l] = m(r, c);
}

}  // namespace dytex_detail
