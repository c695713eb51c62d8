#pragma once
// Eigen's matrix-product, triangular and matrix-vector kernels on doubles, compiled once in
// EigenKernels.cpp rather than in every file whose products reach them: each file that
// compiled them for itself spent some 4 CPU-seconds on them optimised and 13 instrumented for
// the sanitizers. Their shapes are Eigen's own choice for the target (gebp_traits), so they
// are the kernels each product would have compiled. EigenCore.h includes this header.
#include <Eigen/Core>

// DTCORE_EIGEN_KERNELS(extern template) declares the kernels, DTCORE_EIGEN_KERNELS(template)
// compiles them: one list for both. Within Eigen::internal, the names are Eigen's.
#define DTCORE_EIGEN_KERNELS(INSTANTIATE)                                                                     \
    namespace Eigen::internal {                                                                               \
    /* general products: the block-panel kernel and the packing of its operands */                            \
    INSTANTIATE struct gebp_kernel<double, double, Index, blas_data_mapper<double, Index, ColMajor, Unaligned, 1>, \
                                   gebp_traits<double, double>::mr, gebp_traits<double, double>::nr, false, false>; \
    INSTANTIATE struct gemm_pack_lhs<double, Index, const_blas_data_mapper<double, Index, ColMajor>,          \
                                     gebp_traits<double, double>::mr, gebp_traits<double, double>::LhsProgress, \
                                     gebp_traits<double, double>::LhsPacket4Packing, ColMajor, false, false>; \
    INSTANTIATE struct gemm_pack_lhs<double, Index, const_blas_data_mapper<double, Index, RowMajor>,          \
                                     gebp_traits<double, double>::mr, gebp_traits<double, double>::LhsProgress, \
                                     gebp_traits<double, double>::LhsPacket4Packing, RowMajor, false, false>; \
    INSTANTIATE struct gemm_pack_rhs<double, Index, const_blas_data_mapper<double, Index, ColMajor>,          \
                                     gebp_traits<double, double>::nr, ColMajor, false, false>;               \
    INSTANTIATE struct gemm_pack_rhs<double, Index, const_blas_data_mapper<double, Index, RowMajor>,          \
                                     gebp_traits<double, double>::nr, RowMajor, false, false>;               \
    /* matrix-vector products */                                                                              \
    INSTANTIATE struct general_matrix_vector_product<Index, double, const_blas_data_mapper<double, Index, ColMajor>, \
                                                     ColMajor, false, double,                                 \
                                                     const_blas_data_mapper<double, Index, RowMajor>, false, 0>; \
    INSTANTIATE struct general_matrix_vector_product<Index, double, const_blas_data_mapper<double, Index, RowMajor>, \
                                                     RowMajor, false, double,                                 \
                                                     const_blas_data_mapper<double, Index, ColMajor>, false, 0>; \
    INSTANTIATE struct general_matrix_vector_product<Index, double, const_blas_data_mapper<double, Index, RowMajor>, \
                                                     RowMajor, false, double,                                 \
                                                     const_blas_data_mapper<double, Index, RowMajor>, false, 1>; \
    INSTANTIATE struct selfadjoint_matrix_vector_product<double, Index, ColMajor, Lower, false, false, 0>;    \
    INSTANTIATE struct triangular_matrix_vector_product<Index, UnitUpper, double, false, double, false, RowMajor, 0>; \
    /* triangular products and solves */                                                                     \
    INSTANTIATE struct product_triangular_matrix_matrix<double, Index, UnitUpper, true, RowMajor, false, ColMajor, \
                                                        false, ColMajor, 1, 0>;                               \
    INSTANTIATE struct product_triangular_matrix_matrix<double, Index, UnitLower, true, ColMajor, false, ColMajor, \
                                                        false, ColMajor, 1, 0>;                               \
    INSTANTIATE struct product_triangular_matrix_matrix<double, Index, Upper, true, RowMajor, false, ColMajor, \
                                                        false, ColMajor, 1, 0>;                               \
    INSTANTIATE struct product_triangular_matrix_matrix<double, Index, Lower, true, ColMajor, false, ColMajor, \
                                                        false, ColMajor, 1, 0>;                               \
    INSTANTIATE struct triangular_solve_matrix<double, Index, OnTheRight, Upper, false, RowMajor, ColMajor, 1>; \
    INSTANTIATE struct triangular_solve_matrix<double, Index, OnTheRight, Upper, false, ColMajor, ColMajor, 1>; \
    INSTANTIATE struct triangular_solve_matrix<double, Index, OnTheRight, Lower, false, ColMajor, ColMajor, 1>; \
    INSTANTIATE struct triangular_solve_matrix<double, Index, OnTheLeft, Lower, false, ColMajor, ColMajor, 1>; \
    }

DTCORE_EIGEN_KERNELS(extern template)
