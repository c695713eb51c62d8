#pragma once
// The values a square-root step works on when it runs W arrays at once, one per vector lane:
// a plain double for one array (W = 1), an Eigen array of W doubles otherwise. A step written
// over Pack<W> with the functions below is the same code for one component and for a block of
// components, so that every lane gets the bits of the one-component step.
#include <Eigen/Core>

#include <cmath>
#include <cstddef>
#include <type_traits>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace dytex_detail {

template <int W>
using Pack = std::conditional_t<W == 1, double, Eigen::Array<double, W, 1>>;

// W consecutive doubles at p.
template <int W>
inline Pack<W> loadPack(const double* p) {
    if constexpr (W == 1)
        return *p;
    else
        return Eigen::Map<const Pack<W>>(p);
}
template <int W>
inline void storePack(double* p, const Pack<W>& x) {
    if constexpr (W == 1)
        *p = x;
    else {
        Eigen::Map<Pack<W>> to(p);
        to = x;
    }
}
template <int W>
inline Pack<W> constantPack(double x) {
    if constexpr (W == 1)
        return x;
    else
        return Pack<W>::Constant(x);
}

// Lane l of x.
template <int W>
inline double& lane(Pack<W>& x, int l) {
    if constexpr (W == 1) {
        (void)l;
        return x;
    } else {
        return x(l);
    }
}
template <int W>
inline double lane(const Pack<W>& x, int l) {
    if constexpr (W == 1) {
        (void)l;
        return x;
    } else {
        return x(l);
    }
}

// Whether every lane of a comparison holds.
inline bool allOf(bool b) { return b; }
template <class T>
bool allOf(const Eigen::ArrayBase<T>& b) {
    return b.all();
}

// Per lane, a where `which` holds, else b.
template <int W, class C>
inline Pack<W> choose(const C& which, const Pack<W>& a, const Pack<W>& b) {
    if constexpr (W == 1)
        return which ? a : b;
    else
        return which.select(a, b);
}

// Whether x is zero in every lane. The vector compare where there is one: Eigen tests an
// array's lanes one by one.
template <int W>
inline bool allZero(const Pack<W>& x) {
    if constexpr (W == 1) {
        return x == 0.0;
    } else {
#if defined(__AVX512F__)
        if constexpr (W == 8) return _mm512_cmp_pd_mask(_mm512_loadu_pd(x.data()), _mm512_setzero_pd(), _CMP_EQ_OQ) == 0xFF;
#endif
        return (x == 0.0).all();
    }
}

// Per lane, 0 where x is not zero (or not a number), else x itself: a zero keeps its sign.
// The vector compare and masked move where there are: Eigen selects lane by lane.
template <int W>
inline Pack<W> zeroNonzero(const Pack<W>& x) {
    if constexpr (W == 1) {
        return x != 0.0 ? 0.0 : x;
    } else {
#if defined(__AVX512F__)
        if constexpr (W == 8) {
            const __m512d v = _mm512_loadu_pd(x.data());
            Pack<W> r;
            _mm512_storeu_pd(r.data(), _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_EQ_OQ), v));
            return r;
        }
#endif
        return (x != 0.0).select(Pack<W>::Zero(), x);
    }
}

// Square roots rounded correctly in every lane (Eigen's vector square root may be the fast
// approximate one): the vector instruction where there is one, else lane by lane.
template <int W>
inline Pack<W> sqrtPack(const Pack<W>& x) {
    if constexpr (W == 1) {
        return std::sqrt(x);
    } else {
        Pack<W> r;
#if defined(__AVX512F__)
        if constexpr (W == 8) {
            _mm512_storeu_pd(r.data(), _mm512_maskz_sqrt_pd(0xFF, _mm512_loadu_pd(x.data())));
            return r;
        }
#endif
        for (int l = 0; l < W; ++l) r(l) = std::sqrt(x(l));
        return r;
    }
}

// rows x cols arrays in W lanes, stored row after row: element (r, c) of lane l at
// p[(r stride + c) W + l]. With W = 1, a row-major matrix of outer stride `stride`.
template <int W>
struct LaneRows {
    double* p = nullptr;
    int rows = 0, cols = 0;
    std::ptrdiff_t stride = 0;

    double* at(int r, int c) const { return p + (static_cast<std::ptrdiff_t>(r) * stride + c) * W; }
};

}  // namespace dytex_detail
