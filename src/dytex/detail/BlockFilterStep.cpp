/*
 * Gives the Kalman mean step the model's A, C and mu0 as Eigen views, forms the start and
 * predicted means, and gives the shared log-determinant term.
 */
#include "dytex/detail/BlockFilterStep.h"

#include "dytex/Dytex.h"
#include "dytex/detail/BlockProduct.h"
#include "dytex/detail/Log2Pi.h"

namespace dytex_detail {

// Example: with lnDetInnovation 0 and m 1 this is -0.5 ln(2 pi), about -0.919.
double logDetTerm(double lnDetInnovation, int m) { return -0.5 * lnDetInnovation + (m * kLog2Pi) * (-0.5); }

void startMeans(const Dytex& dt, MatrixRef xp) { xp = eigenView(dt.mu0).col(0).replicate(1, xp.cols()); }

void predictMeans(const Dytex& dt, const ConstMatrixRef& xprev, MatrixRef xp) {
    blockProduct(eigenView(dt.A), xprev, xp, xp.cols(), ProductInto::assign);
}

ConstMatrixMap observationMatrix(const Dytex& dt) { return eigenView(dt.C); }

}  // namespace dytex_detail
