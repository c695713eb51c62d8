// The one compiled copy of the Eigen kernels that EigenKernels.h declares.
#include "dytex/detail/EigenCore.h"

DTCORE_EIGEN_KERNELS(template)
