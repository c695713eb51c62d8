/*
 * Writes one M-step's parameters into a Dytex. S0's diagonal is cloned because diag() only views
 * p.S0's data, while the other matrices are assigned as cv::Mat headers that share p's data.
 */
#include "dytex/detail/MStepWrite.h"

namespace dytex_detail {

void writeMStep(Dytex& d, const MStepParameters& p, const DytexRegOptions& regopt, bool regA) {
    d.C = p.C;
    d.isCvs = false;
    d.R.mtx = cv::Mat(1, 1, CV_64F, cv::Scalar(p.r));
    d.R.covopt = CovMatrix::COV_IID;
    d.A = p.A;
    d.Q.mtx = p.Q;
    d.mu0 = p.mu0;
    d.S0.mtx = p.S0.diag().clone();
    d.S0.covopt = CovMatrix::COV_DIAG;
    d.Ymean = p.Ymean;
    d.setRegularizer(regopt);
    d.regularize(regA);
}

}  // namespace dytex_detail
