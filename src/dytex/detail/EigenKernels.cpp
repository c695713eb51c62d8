// The one compiled copy of the Eigen kernels and decomposition stages that EigenKernels.h and
// EigenDense.h declare.
#include "dytex/detail/EigenDense.h"

DTCORE_EIGEN_KERNELS(template)
DTCORE_EIGEN_DECOMPOSITIONS(template)
