// Arithmetic on the lane matrices of a block of base components.
#include "dytex/detail/Lanes.h"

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

// Rows i .. i + RB - 1 and columns j .. j + JB - 1 of d = a b (+ d): RB JB vectors of kLanes
// sums kept in registers while the inner dimension runs. Eight independent sums keep the
// multiply-add units busy despite the latency of each.
template <int RB, int JB, class A, class B>
inline void productBlock(const Lanes& d, const A& a, const B& b, int i, int j, bool add) {
    LaneArray acc[RB][JB];
    for (int ii = 0; ii < RB; ++ii)
        for (int jj = 0; jj < JB; ++jj)
            acc[ii][jj] = add ? LaneArray(LaneMap(d.at(i + ii, j + jj))) : LaneArray::Zero();
    const double* ai = elementAt(a, i, 0);
    const double* bj = elementAt(b, 0, j);
    const std::ptrdiff_t aRow = step<A>(a.rs), aCol = step<A>(a.cs);
    const std::ptrdiff_t bRow = step<B>(b.rs), bCol = step<B>(b.cs);
    for (int k = 0; k < a.cols; ++k, ai += aCol, bj += bRow)
        for (int ii = 0; ii < RB; ++ii)
            for (int jj = 0; jj < JB; ++jj)
                acc[ii][jj] += lanesOf<A>(ai + ii * aRow) * lanesOf<B>(bj + jj * bCol);
    for (int ii = 0; ii < RB; ++ii)
        for (int jj = 0; jj < JB; ++jj) LaneMap(d.at(i + ii, j + jj)) = acc[ii][jj];
}

// Columns j .. j + JB - 1 of d = a b (+ d), in blocks of 8 / JB rows.
template <int JB, class A, class B>
inline void productColumns(const Lanes& d, const A& a, const B& b, int j, bool add) {
    constexpr int RB = 8 / JB;
    int i = 0;
    for (; i + RB <= d.rows; i += RB) productBlock<RB, JB>(d, a, b, i, j, add);
    for (; i < d.rows; ++i) productBlock<1, JB>(d, a, b, i, j, add);
}

template <class A, class B>
void product(const Lanes& d, const A& a, const B& b, bool add) {
    CV_DbgAssert(a.cols == b.rows && d.rows == a.rows && d.cols == b.cols);
    int j = 0;
    for (; j + 8 <= d.cols; j += 8) productColumns<8>(d, a, b, j, add);
    if (j + 4 <= d.cols) {
        productColumns<4>(d, a, b, j, add);
        j += 4;
    }
    if (j + 2 <= d.cols) {
        productColumns<2>(d, a, b, j, add);
        j += 2;
    }
    if (j < d.cols) productColumns<1>(d, a, b, j, add);
}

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
