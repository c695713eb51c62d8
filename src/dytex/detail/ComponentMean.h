#pragma once
// The one rule for the mean frame of a mixture component, as EM, HEM and the filters remove it
// from the frames they score or sum.
#include <Eigen/Core>

#include "dytex/Dytex.h"

namespace dytex_detail {

// The mean of component d as m values: its Ymean when withMean (the NONZERO_YMEAN mode), zeros
// otherwise and when d keeps none (an absent mean is a zero mean). A Ymean that does not hold m
// CV_64F values is refused.
Eigen::VectorXd componentMean(const Dytex& d, int m, bool withMean);

}  // namespace dytex_detail
