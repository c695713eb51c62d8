#pragma once
// Matrices of a block of base components, one matrix per vector lane.
//
// The HEM statistics run the same sequence of small products (n about 10) for every base
// component. One product at a time, such sizes fill vectors of 8 doubles badly whatever does
// the arithmetic (a row of 10 is one and a quarter vectors, and every product is too small to
// hide the latency of its additions). A block of kLanes base components runs them together
// instead: element (r, c) of the block's kLanes matrices lies in kLanes consecutive doubles,
// so that every multiply-add of a product works on whole vectors for any n, and the products
// of one block are independent chains. An operand that is the same for every lane (a reduced
// component's filter constants) stays a plain matrix and is broadcast.
//
// The arithmetic works on Eigen's fixed-size arrays of kLanes doubles (one vector register
// with AVX-512, two with AVX2); each lane's result is the same whichever lane it runs in.
#include <array>
#include <cstddef>

#include "dytex/detail/RowMajor.h"

namespace dytex_detail {

constexpr int kLanes = 8;

// One value per lane.
using PerLane = std::array<double, kLanes>;

// rows x cols matrices of a block: element (r, c) of lane l at p[(r rs + c cs) kLanes + l].
struct Lanes {
    double* p = nullptr;
    int rows = 0, cols = 0;
    int rs = 0, cs = 0;  // element strides between rows and between columns

    double* at(int r, int c) const {
        return p + (static_cast<std::ptrdiff_t>(r) * rs + static_cast<std::ptrdiff_t>(c) * cs) * kLanes;
    }
    Lanes t() const { return {p, cols, rows, cs, rs}; }
    Lanes block(int r, int c, int nr, int nc) const { return {at(r, c), nr, nc, rs, cs}; }
};

// rows x cols lane matrices stored row after row.
inline Lanes lanes(double* p, int rows, int cols) { return {p, rows, cols, cols, 1}; }

// One matrix for every lane: element (r, c) at p[r rs + c cs].
struct Shared {
    const double* p = nullptr;
    int rows = 0, cols = 0;
    int rs = 0, cs = 0;

    double at(int r, int c) const {
        return p[static_cast<std::ptrdiff_t>(r) * rs + static_cast<std::ptrdiff_t>(c) * cs];
    }
    Shared t() const { return {p, cols, rows, cs, rs}; }
};

inline Shared shared(const ConstMatrixMap& m) {
    return {m.data(), static_cast<int>(m.rows()), static_cast<int>(m.cols()),
            static_cast<int>(m.outerStride()), 1};
}
inline Shared shared(const MatrixMap& m) {
    return shared(ConstMatrixMap(m.data(), m.rows(), m.cols(), Eigen::OuterStride<>(m.outerStride())));
}

// d = a b, or d += a b with `add`, in every lane. d shares no storage with a or b.
void multiply(const Lanes& d, const Lanes& a, const Lanes& b, bool add = false);
void multiply(const Lanes& d, const Shared& a, const Lanes& b, bool add = false);
void multiply(const Lanes& d, const Lanes& a, const Shared& b, bool add = false);
// d = a1 b1 + a2 b2 (+ a3 b3), or d += that with `add`: bit for bit the products one after the
// other (each with add after the first), in one pass over d. Made for the operand kinds the
// statistics use (Lanes.cpp lists them); d shares no storage with an operand.
template <class A1, class B1, class A2, class B2>
void multiply(const Lanes& d, const A1& a1, const B1& b1, const A2& a2, const B2& b2, bool add = false);
template <class A1, class B1, class A2, class B2, class A3, class B3>
void multiply(const Lanes& d, const A1& a1, const B1& b1, const A2& a2, const B2& b2, const A3& a3,
              const B3& b3, bool add = false);

// The terms of a sum formed in one pass over d (sum below). X is Lanes or Shared, A and B as
// the products take them.
template <class X>
struct Start {  // the values the sum starts from (first term only; otherwise it starts at 0)
    X x;
};
template <class X>
struct Plus {  // + x
    X x;
};
template <class X>
struct Scaled {  // + x s, one factor per lane
    X x;
    PerLane s;
};
template <class A, class B>
struct Times {  // + a b
    A a;
    B b;
};
template <class X>
struct Minus {  // - x
    X x;
};
template <class X>
Start(X) -> Start<X>;
template <class X>
Plus(X) -> Plus<X>;
template <class X>
Scaled(X, PerLane) -> Scaled<X>;
template <class A, class B>
Times(A, B) -> Times<A, B>;
template <class X>
Minus(X) -> Minus<X>;

// d = t1 + t2 + ... in one pass over d: bit for bit the terms applied to d one after the
// other (assign, add, subtract, addScaled, multiply with add), since every element meets them
// in their order and a product's terms in the order k = 0, 1, ... . d may be the operand of a
// Start, Plus or Minus, in place, but shares no storage with a product's operands. Made for
// the forms the statistics use (Lanes.cpp lists them).
template <class... T>
void sum(const Lanes& d, const T&... terms);

// d = s (d and s of one shape; s may be a transposed view).
void assign(const Lanes& d, const Lanes& s);
// d = s in every lane.
void assign(const Lanes& d, const Shared& s);
// d = 0.
void setZero(const Lanes& d);
// d = I - d, with the rounding of adding 1 to the diagonal of -d (as the one-component path
// forms I - K C and I - J A): an entry 0 off the diagonal becomes -0.
void identityMinus(const Lanes& d);
// d = a + b and d = a - b; d may be a or b.
void add(const Lanes& d, const Lanes& a, const Lanes& b);
void subtract(const Lanes& d, const Lanes& a, const Lanes& b);
// d = a - s, s the same in every lane.
void subtract(const Lanes& d, const Lanes& a, const Shared& s);
// d /= s, with one divisor for all lanes or one per lane.
void divide(const Lanes& d, double s);
void divide(const Lanes& d, const PerLane& s);
// d += x s, with one factor for all lanes or one per lane.
void addScaled(const Lanes& d, const Lanes& x, double s);
void addScaled(const Lanes& d, const Lanes& x, const PerLane& s);
void addScaled(const Lanes& d, const Shared& x, const PerLane& s);

// tr(x y) per lane, x r x c and y c x r.
PerLane traceProduct(const Lanes& x, const Lanes& y);
PerLane traceProduct(const Lanes& x, const Shared& y);
// tr(x1 y1), tr(x2 y2) and tr(x3 y3) per lane, all of one square shape, in one pass: bit for
// bit traceProduct of each, their sums running side by side.
template <class Y3>
std::array<PerLane, 3> traceProducts(const Lanes& x1, const Lanes& y1, const Lanes& x2, const Lanes& y2,
                                     const Lanes& x3, const Y3& y3);
// x'y per lane for column vectors of one length.
PerLane dot(const Lanes& x, const Lanes& y);

// Lane l of x into the matrix m of its shape, and back.
void getLane(const Lanes& x, int l, MatrixRef m);
void setLane(const Lanes& x, int l, const ConstMatrixRef& m);

}  // namespace dytex_detail
