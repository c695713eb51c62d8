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
// otherwise call them with the sums in memory once a tile holds two products. Sanitized builds
// check memory rather than speed, and forced inlining of instrumented tiles takes clang minutes.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DTCORE_ADDRESS_SANITIZER
#endif
#endif
#if defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && !defined(DTCORE_ADDRESS_SANITIZER)
#define TILE_INLINE inline __attribute__((always_inline))
#else
#define TILE_INLINE inline
#endif

template <class X>
constexpr bool isStart = false;
template <class X>
constexpr bool isStart<Start<X>> = true;
template <class X>
constexpr bool isProduct = false;
template <class A, class B>
constexpr bool isProduct<Times<A, B>> = true;

// Adds the product t.a t.b at rows i .. i + RB - 1, columns j .. j + JB - 1 to the tile's sums,
// meeting its terms in the order k = 0, 1, ...; the inner dimension is at least 1.
template <int RB, int JB, class A, class B>
TILE_INLINE void accumulate(LaneArray (&acc)[RB][JB], const Times<A, B>& t, int i, int j) {
    const double* ai = elementAt(t.a, i, 0);
    const double* bj = elementAt(t.b, 0, j);
    const std::ptrdiff_t aRow = step<A>(t.a.rs), aCol = step<A>(t.a.cs);
    const std::ptrdiff_t bRow = step<B>(t.b.rs), bCol = step<B>(t.b.cs);
    // At least one step (sumOf handles an empty inner dimension): a loop that might not run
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

template <int RB, int JB, class X>
TILE_INLINE void accumulate(LaneArray (&acc)[RB][JB], const Plus<X>& t, int i, int j) {
    for (int ii = 0; ii < RB; ++ii)
        for (int jj = 0; jj < JB; ++jj) acc[ii][jj] += lanesOf<X>(elementAt(t.x, i + ii, j + jj));
}

template <int RB, int JB, class X>
TILE_INLINE void accumulate(LaneArray (&acc)[RB][JB], const Minus<X>& t, int i, int j) {
    for (int ii = 0; ii < RB; ++ii)
        for (int jj = 0; jj < JB; ++jj) acc[ii][jj] -= lanesOf<X>(elementAt(t.x, i + ii, j + jj));
}

template <int RB, int JB, class X>
TILE_INLINE void accumulate(LaneArray (&acc)[RB][JB], const Scaled<X>& t, int i, int j) {
    const LaneArray s = Eigen::Map<const LaneArray>(t.s.data());
    for (int ii = 0; ii < RB; ++ii)
        for (int jj = 0; jj < JB; ++jj) acc[ii][jj] += lanesOf<X>(elementAt(t.x, i + ii, j + jj)) * s;
}

// Rows i .. i + RB - 1 and columns j .. j + JB - 1 of d = the sum of the terms: RB JB vectors of
// kLanes sums kept in registers while the terms run, one after another. Each sum meets the
// terms in their order, and a product's terms in the order k = 0, 1, ..., whatever the tile,
// so that neither the tile's shape nor summing several terms in one pass changes a bit against
// the terms one after the other. A square tile takes RB + JB loads for RB JB multiply-adds; its
// many independent sums keep the multiply-add units busy despite the latency of each. The
// inner dimension is short (n about 10), so the loads and stores around it weigh as much as
// the loop: the start is a template argument, and d's elements are reached from one pointer
// and two strides, so that the sums start and end in registers.
template <int RB, int JB, class First, class... T>
inline void productBlock(const Lanes& d, int i, int j, const First& first, const T&... terms) {
    double* const d0 = d.at(i, j);
    const std::ptrdiff_t dRow = step<Lanes>(d.rs), dCol = step<Lanes>(d.cs);
    LaneArray acc[RB][JB];
    if constexpr (isStart<First>) {
        using X = std::decay_t<decltype(first.x)>;
        for (int ii = 0; ii < RB; ++ii)
            for (int jj = 0; jj < JB; ++jj) acc[ii][jj] = lanesOf<X>(elementAt(first.x, i + ii, j + jj));
    } else {
        for (int ii = 0; ii < RB; ++ii)
            for (int jj = 0; jj < JB; ++jj) acc[ii][jj].setZero();
        accumulate<RB, JB>(acc, first, i, j);
    }
    (accumulate<RB, JB>(acc, terms, i, j), ...);
    for (int ii = 0; ii < RB; ++ii)
        for (int jj = 0; jj < JB; ++jj) LaneMap(d0 + ii * dRow + jj * dCol) = acc[ii][jj];
}

// Rows i .. i + rows - 1 of the columns j .. j + JB - 1, rows < R: one tile of that height.
template <int R, int JB, class... T>
inline void productRemainder(const Lanes& d, int i, int j, int rows, const T&... terms) {
    if (rows == R)
        productBlock<R, JB>(d, i, j, terms...);
    else if constexpr (R > 1)
        productRemainder<R - 1, JB>(d, i, j, rows, terms...);
}

// Columns j .. j + JB - 1 of d = the sum of the terms, in tiles of kTile rows; a single column
// in tiles of 8 rows, enough sums in flight for the latency of the multiply-adds.
constexpr int kTile = 5;
template <int JB, class... T>
inline void productColumns(const Lanes& d, int j, const T&... terms) {
    constexpr int RB = JB == 1 ? 8 : kTile;
    int i = 0;
    for (; i + RB <= d.rows; i += RB) productBlock<RB, JB>(d, i, j, terms...);
    if (i < d.rows) productRemainder<RB - 1, JB>(d, i, j, d.rows - i, terms...);
}

template <class... T>
void sumTiles(const Lanes& d, const T&... terms) {
    static_assert(kTile == 5, "the column remainders below are those of 5");
    int j = 0;
    for (; j + kTile <= d.cols; j += kTile) productColumns<kTile>(d, j, terms...);
    switch (d.cols - j) {
        case 4: productColumns<4>(d, j, terms...); break;
        case 3: productColumns<3>(d, j, terms...); break;
        case 2: productColumns<2>(d, j, terms...); break;
        case 1: productColumns<1>(d, j, terms...); break;
        default: break;
    }
}

// Whether a term fits d, and whether it has work for the tiles (a product with an empty inner
// dimension has none).
template <class X>
bool fits(const Lanes& d, const X& t) {
    if constexpr (isProduct<X>)
        return t.a.cols == t.b.rows && d.rows == t.a.rows && d.cols == t.b.cols;
    else
        return d.rows == t.x.rows && d.cols == t.x.cols;
}
template <class X>
bool hasWork(const X& t) {
    if constexpr (isProduct<X>)
        return t.a.cols > 0;
    else
        return true;
}

template <class... T>
void sumOf(const Lanes& d, const T&... terms);

// The terms one after the other, each added to d alone, those without work left out (a
// product of an empty inner dimension adds nothing).
template <class First, class... T>
void sumInTurn(const Lanes& d, const First& first, const T&... terms) {
    if constexpr (isStart<First>) {
        if (first.x.p != d.p) assign(d, first.x);
    } else {
        setZero(d);
        if (hasWork(first)) sumOf(d, Start<Lanes>{d}, first);
    }
    ((hasWork(terms) ? sumOf(d, Start<Lanes>{d}, terms) : void()), ...);
}

// d = the sum of the terms. The tiles take at least one step of every product: a sum with an
// empty product goes term by term.
template <class... T>
void sumOf(const Lanes& d, const T&... terms) {
    CV_DbgAssert((fits(d, terms) && ...));
    if ((hasWork(terms) && ...))
        sumTiles(d, terms...);
    else
        sumInTurn(d, terms...);
}

template <class A, class B>
void product(const Lanes& d, const A& a, const B& b, bool add) {
    if (add)
        sumOf(d, Start<Lanes>{d}, Times<A, B>{a, b});
    else
        sumOf(d, Times<A, B>{a, b});
}

}  // namespace

template <class... T>
void sum(const Lanes& d, const T&... terms) {
    sumOf(d, terms...);
}

// The sums the statistics form, by their terms: L lanes, S shared.
namespace {
using L = Lanes;
using S = Shared;
}  // namespace
template void sum(const L&, const Plus<L>&);
template void sum(const L&, const Scaled<S>&);
template void sum(const L&, const Start<L>&, const Times<L, L>&);
template void sum(const L&, const Start<L>&, const Times<S, L>&);
template void sum(const L&, const Plus<L>&, const Times<L, L>&);
template void sum(const L&, const Start<L>&, const Plus<L>&, const Times<L, L>&);
template void sum(const L&, const Times<L, L>&, const Plus<L>&);
template void sum(const L&, const Times<L, S>&, const Scaled<S>&);
template void sum(const L&, const Times<L, L>&, const Scaled<S>&);
template void sum(const L&, const Times<L, L>&, const Scaled<S>&, const Times<L, L>&);
template void sum(const L&, const Times<L, L>&, const Minus<L>&);
template void sum(const L&, const Times<L, L>&, const Minus<L>&, const Plus<L>&);
template void sum(const L&, const Times<L, L>&, const Times<S, L>&, const Plus<L>&);
template void sum(const L&, const Times<L, L>&, const Times<L, S>&, const Scaled<S>&);
template void sum(const L&, const Times<L, L>&, const Times<S, L>&, const Times<L, L>&);
template void sum(const L&, const Start<L>&, const Times<S, L>&, const Times<L, L>&, const Times<S, L>&,
                  const Times<L, L>&);
template void sum(const L&, const Start<S>&, const Plus<L>&);
template void sum(const L&, const Start<S>&, const Plus<L>&, const Plus<L>&);
template void sum(const L&, const Start<S>&, const Plus<L>&, const Plus<L>&, const Plus<L>&);

// The sums of two, three and four products the statistics run.
template <class A1, class B1, class A2, class B2>
void multiply(const Lanes& d, const A1& a1, const B1& b1, const A2& a2, const B2& b2, bool add) {
    if (add)
        sumOf(d, Start<Lanes>{d}, Times<A1, B1>{a1, b1}, Times<A2, B2>{a2, b2});
    else
        sumOf(d, Times<A1, B1>{a1, b1}, Times<A2, B2>{a2, b2});
}
template <class A1, class B1, class A2, class B2, class A3, class B3>
void multiply(const Lanes& d, const A1& a1, const B1& b1, const A2& a2, const B2& b2, const A3& a3,
              const B3& b3, bool add) {
    if (add)
        sumOf(d, Start<Lanes>{d}, Times<A1, B1>{a1, b1}, Times<A2, B2>{a2, b2}, Times<A3, B3>{a3, b3});
    else
        sumOf(d, Times<A1, B1>{a1, b1}, Times<A2, B2>{a2, b2}, Times<A3, B3>{a3, b3});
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
void identityMinus(const Lanes& d) {
    for (int r = 0; r < d.rows; ++r)
        for (int c = 0; c < d.cols; ++c) {
            double* e = d.at(r, c);
            for (int l = 0; l < kLanes; ++l) e[l] = r == c ? 1.0 - e[l] : -e[l];
        }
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

template <class Y3>
std::array<PerLane, 3> traceProducts(const Lanes& x1, const Lanes& y1, const Lanes& x2, const Lanes& y2,
                                     const Lanes& x3, const Y3& y3) {
    CV_DbgAssert(x1.rows == x1.cols && y1.rows == x1.rows && y1.cols == x1.rows);
    CV_DbgAssert(x2.rows == x1.rows && x2.cols == x1.rows && y2.rows == x1.rows && y2.cols == x1.rows);
    CV_DbgAssert(x3.rows == x1.rows && x3.cols == x1.rows && y3.rows == x1.rows && y3.cols == x1.rows);
    // Three independent sums, each in traceOf's order: one sum alone waits on the latency of
    // its multiply-adds.
    LaneArray s1 = LaneArray::Zero(), s2 = LaneArray::Zero(), s3 = LaneArray::Zero();
    for (int r = 0; r < x1.rows; ++r)
        for (int c = 0; c < x1.cols; ++c) {
            s1 += lanesOf<Lanes>(x1.at(r, c)) * lanesOf<Lanes>(y1.at(c, r));
            s2 += lanesOf<Lanes>(x2.at(r, c)) * lanesOf<Lanes>(y2.at(c, r));
            s3 += lanesOf<Lanes>(x3.at(r, c)) * lanesOf<Y3>(elementAt(y3, c, r));
        }
    std::array<PerLane, 3> out;
    LaneMap(out[0].data()) = s1;
    LaneMap(out[1].data()) = s2;
    LaneMap(out[2].data()) = s3;
    return out;
}
template std::array<PerLane, 3> traceProducts(const Lanes&, const Lanes&, const Lanes&, const Lanes&, const Lanes&,
                                              const Lanes&);
template std::array<PerLane, 3> traceProducts(const Lanes&, const Lanes&, const Lanes&, const Lanes&, const Lanes&,
                                              const Shared&);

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
