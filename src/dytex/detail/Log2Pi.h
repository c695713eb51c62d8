#pragma once
// The normalising constant of the Gaussian densities of the log-likelihoods.

namespace dytex_detail {

// ln(2 pi)
constexpr double kLog2Pi = 1.8378770664093453;

}  // namespace dytex_detail
