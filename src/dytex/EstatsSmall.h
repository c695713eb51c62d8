#pragma once
// Small dense matrix kernels for the HEM statistics.
//
// The statistics run a fixed number of n x n products (n about 10) per time step and per
// pair of components. At that size a library call or a cv::Mat expression costs more than
// its arithmetic (and an expression allocates), so the inner loops use these plain loops on
// row-major CV_64F storage that the callers allocate once. Nothing here allocates.
#include <opencv2/core.hpp>

#include <vector>

namespace hemsmall {

// A view of row-major doubles: rows x cols with a leading dimension (elements per row).
struct MView {
    double* p;
    int rows;
    int cols;
    int ld;
};

// View of a 2-D CV_64F matrix (or of a matrix header over other storage).
inline MView view(const cv::Mat& m) {
    CV_DbgAssert(m.type() == CV_64F && m.dims == 2);
    return MView{reinterpret_cast<double*>(m.data), m.rows, m.cols,
                 static_cast<int>(m.step[0] / sizeof(double))};
}

// View of frame f of a 3-D CV_64F cube (frames x rows x cols).
inline MView frame(const cv::Mat& cube, int f) {
    CV_DbgAssert(cube.type() == CV_64F && cube.dims == 3 && f >= 0 && f < cube.size[0]);
    return MView{reinterpret_cast<double*>(cube.data + f * cube.step[0]), cube.size[1],
                 cube.size[2], static_cast<int>(cube.step[1] / sizeof(double))};
}

// Column vector view of row r of a matrix (the moment arrays keep one vector per row).
inline MView rowAsColumn(const cv::Mat& m, int r) {
    CV_DbgAssert(m.type() == CV_64F && r >= 0 && r < m.rows);
    return MView{reinterpret_cast<double*>(m.data + r * m.step[0]), m.cols, 1, 1};
}

namespace detail {

// D = alpha * op(A) * B + beta * D for B not transposed, with K rows of B (EstatsSmall.cpp).
void gemmRows(const MView& A, bool tA, const double* B, int ldb, double alpha, double beta,
              const MView& D, int K);

}  // namespace detail

// D = alpha * op(A) * op(B) + beta * D, op(X) = X or X^T. D must not overlap A or B.
inline void gemm(const MView& A, bool tA, const MView& B, bool tB, double alpha, double beta,
                 const MView& D) {
    const int K = tA ? A.rows : A.cols;
    CV_DbgAssert((tA ? A.cols : A.rows) == D.rows && (tB ? B.cols : B.rows) == K &&
                 (tB ? B.rows : B.cols) == D.cols);
    if (!tB) return detail::gemmRows(A, tA, B.p, B.ld, alpha, beta, D, K);
    // op(B) = B^T: transpose it once into contiguous rows, a small cost next to the product.
    // The scratch grows to the largest product seen and is then reused: no allocation in
    // the loops that call this.
    static thread_local std::vector<double> scratch;
    if (scratch.size() < static_cast<size_t>(K) * D.cols) scratch.resize(static_cast<size_t>(K) * D.cols);
    double* Bt = scratch.data();
    for (int k = 0; k < K; ++k)
        for (int j = 0; j < D.cols; ++j)
            Bt[static_cast<size_t>(k) * D.cols + j] = B.p[static_cast<size_t>(j) * B.ld + k];
    detail::gemmRows(A, tA, Bt, D.cols, alpha, beta, D, K);
}

// D = a * X + b * Y (element-wise; D may be X or Y).
inline void axpby(double a, const MView& X, double b, const MView& Y, const MView& D) {
    for (int i = 0; i < D.rows; ++i) {
        const double* x = X.p + static_cast<size_t>(i) * X.ld;
        const double* y = Y.p + static_cast<size_t>(i) * Y.ld;
        double* d = D.p + static_cast<size_t>(i) * D.ld;
        for (int j = 0; j < D.cols; ++j) d[j] = a * x[j] + b * y[j];
    }
}

// D = X^T.
inline void transpose(const MView& X, const MView& D) {
    for (int i = 0; i < D.rows; ++i) {
        double* d = D.p + static_cast<size_t>(i) * D.ld;
        for (int j = 0; j < D.cols; ++j) d[j] = X.p[static_cast<size_t>(j) * X.ld + i];
    }
}

// D = X (element-wise copy).
inline void copy(const MView& X, const MView& D) {
    for (int i = 0; i < D.rows; ++i) {
        const double* x = X.p + static_cast<size_t>(i) * X.ld;
        double* d = D.p + static_cast<size_t>(i) * D.ld;
        for (int j = 0; j < D.cols; ++j) d[j] = x[j];
    }
}

// D += s * x * y^T for column vectors x (D.rows) and y (D.cols).
inline void addOuter(double s, const MView& x, const MView& y, const MView& D) {
    for (int i = 0; i < D.rows; ++i) {
        const double xi = s * x.p[static_cast<size_t>(i) * x.ld];
        double* d = D.p + static_cast<size_t>(i) * D.ld;
        for (int j = 0; j < D.cols; ++j) d[j] += xi * y.p[static_cast<size_t>(j) * y.ld];
    }
}

// trace(X * Y) for X r x c and Y c x r.
inline double traceProd(const MView& X, const MView& Y) {
    double s = 0.0;
    for (int i = 0; i < X.rows; ++i) {
        const double* x = X.p + static_cast<size_t>(i) * X.ld;
        for (int k = 0; k < X.cols; ++k) s += x[k] * Y.p[static_cast<size_t>(k) * Y.ld + i];
    }
    return s;
}

// x^T * B * y for column vectors x (B.rows) and y (B.cols).
inline double bilinear(const MView& x, const MView& B, const MView& y) {
    double s = 0.0;
    for (int i = 0; i < B.rows; ++i) {
        const double* b = B.p + static_cast<size_t>(i) * B.ld;
        double bi = 0.0;
        for (int j = 0; j < B.cols; ++j) bi += b[j] * y.p[static_cast<size_t>(j) * y.ld];
        s += x.p[static_cast<size_t>(i) * x.ld] * bi;
    }
    return s;
}

// x^T * y for column vectors of equal length.
inline double dot(const MView& x, const MView& y) {
    double s = 0.0;
    for (int i = 0; i < x.rows; ++i)
        s += x.p[static_cast<size_t>(i) * x.ld] * y.p[static_cast<size_t>(i) * y.ld];
    return s;
}

}  // namespace hemsmall
