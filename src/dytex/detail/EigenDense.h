#pragma once
// Eigen's decompositions, with the working parts of those the library runs on MatrixXd in
// more than one file (the symmetric eigensolver's two stages, the Householder QR) compiled
// once, in EigenKernels.cpp, like the product kernels of EigenKernels.h.
#include "dytex/detail/EigenCore.h"
#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>

// DTCORE_EIGEN_DECOMPOSITIONS(extern template) declares them, (template) compiles them.
#define DTCORE_EIGEN_DECOMPOSITIONS(INSTANTIATE)                                                              \
    namespace Eigen {                                                                                         \
    INSTANTIATE void internal::tridiagonalization_inplace(MatrixXd&, VectorXd&, VectorXd&, VectorXd&, bool);  \
    INSTANTIATE ComputationInfo internal::computeFromTridiagonal_impl<MatrixXd, VectorXd, VectorXd>(           \
        VectorXd&, VectorXd&, const Index, bool, MatrixXd&);                                                  \
    INSTANTIATE class HouseholderQR<MatrixXd>;                                                                \
    }

DTCORE_EIGEN_DECOMPOSITIONS(extern template)
