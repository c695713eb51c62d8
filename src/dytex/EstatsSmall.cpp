// The small-product kernel of the HEM statistics.
#include "dytex/EstatsSmall.h"

// On x86-64 Linux the kernel is built twice, for AVX2 and for the baseline, and the loader
// picks the one the processor runs: the wider vectors roughly double the rate of the small
// products. Both versions perform the same operations in the same order (no fused
// multiply-add), so the results do not depend on the processor.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define HEMSMALL_CLONES __attribute__((target_clones("avx2", "default")))
#define HEMSMALL_INLINE inline __attribute__((always_inline))
#else
#define HEMSMALL_CLONES
#define HEMSMALL_INLINE inline
#endif

namespace hemsmall {

namespace detail {

// D = alpha * op(A) * B + beta * D with B not transposed and NC (= D.cols) known at compile
// time, so that a row of D stays in registers while the rows of B stream past.
template <int NC>
HEMSMALL_INLINE void gemmFixed(const MView& A, bool tA, const double* B, int ldb, double alpha, double beta,
                      const MView& D, int K) {
    for (int i = 0; i < D.rows; ++i) {
        double* d = D.p + static_cast<size_t>(i) * D.ld;
        double acc[NC];
        for (int j = 0; j < NC; ++j) acc[j] = beta == 0.0 ? 0.0 : beta * d[j];
        for (int k = 0; k < K; ++k) {
            const double a = alpha * (tA ? A.p[static_cast<size_t>(k) * A.ld + i]
                                         : A.p[static_cast<size_t>(i) * A.ld + k]);
            const double* b = B + static_cast<size_t>(k) * ldb;
            for (int j = 0; j < NC; ++j) acc[j] += a * b[j];
        }
        for (int j = 0; j < NC; ++j) d[j] = acc[j];
    }
}

// The same for any number of columns.
HEMSMALL_INLINE void gemmAny(const MView& A, bool tA, const double* B, int ldb, double alpha, double beta,
                    const MView& D, int K) {
    for (int i = 0; i < D.rows; ++i) {
        double* d = D.p + static_cast<size_t>(i) * D.ld;
        for (int j = 0; j < D.cols; ++j) d[j] = beta == 0.0 ? 0.0 : beta * d[j];
        for (int k = 0; k < K; ++k) {
            const double a = alpha * (tA ? A.p[static_cast<size_t>(k) * A.ld + i]
                                         : A.p[static_cast<size_t>(i) * A.ld + k]);
            const double* b = B + static_cast<size_t>(k) * ldb;
            for (int j = 0; j < D.cols; ++j) d[j] += a * b[j];
        }
    }
}

HEMSMALL_CLONES void gemmRows(const MView& A, bool tA, const double* B, int ldb, double alpha,
                              double beta, const MView& D, int K) {
    switch (D.cols) {
#define HEMSMALL_FIXED(nc) \
    case nc:               \
        return gemmFixed<nc>(A, tA, B, ldb, alpha, beta, D, K);
        HEMSMALL_FIXED(1) HEMSMALL_FIXED(2) HEMSMALL_FIXED(3) HEMSMALL_FIXED(4)
        HEMSMALL_FIXED(5) HEMSMALL_FIXED(6) HEMSMALL_FIXED(7) HEMSMALL_FIXED(8)
        HEMSMALL_FIXED(9) HEMSMALL_FIXED(10) HEMSMALL_FIXED(11) HEMSMALL_FIXED(12)
        HEMSMALL_FIXED(13) HEMSMALL_FIXED(14) HEMSMALL_FIXED(15) HEMSMALL_FIXED(16)
#undef HEMSMALL_FIXED
        default:
            return gemmAny(A, tA, B, ldb, alpha, beta, D, K);
    }
}

}  // namespace detail

}  // namespace hemsmall
