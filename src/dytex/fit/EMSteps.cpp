#include "dytex/fit/EMSteps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "dytex/DytexMix.h"
#include "dytex/detail/RowMajor.h"
#include "dytex/detail/LdsMaximiser.h"
#include "dytex/detail/MStepWrite.h"
#include "dytex/detail/WeightedSums.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "utils/utils.h"
#include "video/MatVid.h"

namespace dytex_detail {

namespace {

// Sum of the frames first..last (inclusive) of a cube of n x n frames.
cv::Mat sumFrames(const cv::Mat& cube, int first, int last) {
    cv::Mat s = cv::Mat::zeros(cube.size[1], cube.size[2], CV_64F);
    for (int t = first; t <= last; t++) s += MatVid::frame(cube, t);
    return s;
}

}  // namespace

void checkSupportedKinds(const DytexOptions& opt) {
    if (opt.Ropt != CovMatrix::COV_IID) DT_RAISE("TO DO");
    if (opt.Sopt != CovMatrix::COV_DIAG) DT_RAISE("TO DO");
}

void emUpdateFromSums(Dytex& d, const WeightedSums& s, const cv::Mat& Vt, const cv::Mat& Vt1,
                      double Nhat, const DytexOptions& opt, const DytexRegOptions& regopt) {
    checkSupportedKinds(opt);
    const int tau = Vt.size[0];
    const int m = s.Gamma.rows;
    const bool withMean = opt.Yopt == DytexOptions::NONZERO_YMEAN;
    const cv::Mat Gsum = s.Grest + s.G0;  // sum_t G_t

    // Time sums of the smoothed covariances, common to every sequence.
    const cv::Mat SV = sumFrames(Vt, 0, tau - 1);
    const cv::Mat SV2 = SV - MatVid::frame(Vt, 0);        // t = 2..tau
    const cv::Mat SV1 = SV - MatVid::frame(Vt, tau - 1);  // t = 1..tau-1
    const cv::Mat SVlag = sumFrames(Vt1, 0, Vt1.size[0] - 1);

    const cv::Mat Phi = Nhat * SV + Gsum;
    const cv::Mat phi = Nhat * SV2 + (Gsum - s.G0);
    const cv::Mat phi1 = Nhat * SV1 + (Gsum - s.Glast);
    const cv::Mat Psi = Nhat * SVlag + s.Hsum;
    const cv::Mat& xi = s.x0sum;
    const cv::Mat eta = Nhat * MatVid::frame(Vt, 0) + s.G0;

    // Closed-form maximisers of the expected complete-data log-likelihood. A singular Phi or
    // phi1 is no error of EM's: the update goes on with the zero inverse's parameters
    // (LdsMaximiser::singular), as the closed form's LU inverse gives them.
    const LdsMaximiser x = maximiseLds(s.Gamma, Phi, s.Lambda, Psi, phi1, phi);
    MStepParameters p;
    p.C = x.C;
    p.r = x.residual / (static_cast<double>(m) * tau * Nhat);
    p.A = x.A;
    p.Q = x.Q / ((tau - 1) * Nhat);
    p.mu0 = xi / Nhat;
    p.S0 = eta / Nhat - p.mu0 * p.mu0.t();
    p.Ymean = cv::Mat::zeros(m, 1, CV_64F);
    if (withMean) {
        // (1/Nhat) sum_i z_i (ybar_i - C xbar_i), with xbar_i the average state of sequence i.
        p.Ymean = (s.ybarsum - p.C * (s.xsum / tau)) / Nhat;
    }
    writeMStep(d, p, regopt, false);
}

}  // namespace dytex_detail
