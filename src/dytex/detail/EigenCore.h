#pragma once
// Eigen's core, for the kernels that map OpenCV matrices onto it.
// GCC 12 reports a false "may be used uninitialized" inside its own AVX-512 intrinsics once
// Eigen's product kernels are inlined; the warning is attached to where the intrinsics header
// is read, so Eigen's core (which reads it) is included here with that warning off. Other
// Eigen modules included after this header find the intrinsics already read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <Eigen/Core>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
// Eigen's product kernels are compiled once, in EigenKernels.cpp.
#include "dytex/detail/EigenKernels.h"
