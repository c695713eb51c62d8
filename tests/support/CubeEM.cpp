/*
 * Whole-cube forms of EM's steps for one mixture component: smoothing the cube with the component,
 * turning the N x K table of log weight plus log-likelihood into posteriors, and the M-step from
 * the smoothed statistics weighted by one component's posteriors. emUpdateComponent reads st as
 * emSmoothComponent leaves it, with tau frames and N columns in X.
 */
#include "support/CubeEM.h"

#include "dytex/detail/ComponentMean.h"
#include "dytex/detail/KalmanSmoother.h"
#include "dytex/detail/Posteriors.h"
#include "dytex/detail/WeightedSums.h"
#include "dytex/fit/EMSteps.h"

namespace dytex_detail {

void emSmoothComponent(const Dytex& d, const cv::Mat& Ycube, bool withMean, EMComponentStats& st,
                       cv::Mat& L) {
    // The means of the previous iteration's E-step are overwritten in place.
    smoothSequences(Ycube, d, withMean, MeanLayout::ByFrame, st.X, st.Vt, st.Vt1, L);
}

// Each sequence's posteriorRow return, the log-sum-exp of its row of LL, is added to the total; a
// table with no rows gives 0.
double emPosteriors(const cv::Mat& LL, cv::Mat& Z) {
    const int N = LL.rows, K = LL.cols;
    CV_Assert(LL.type() == CV_64F);
    Z.create(N, K, CV_64F);
    double total = 0.0;
    for (int i = 0; i < N; i++) total += posteriorRow(LL.ptr<double>(i), K, Z.ptr<double>(i));
    return total;
}

void emUpdateComponent(Dytex& d, const EMComponentStats& st, const cv::Mat& Ycube,
                       const cv::Mat& Ymeans, const cv::Mat& z, double Nhat,
                       const DytexOptions& opt, const DytexRegOptions& regopt) {
    // The kinds of R and S0 are refused before the sums, as the library's update refuses them.
    checkSupportedKinds(opt);
    // At least two frames are asserted so that the lag-one terms exist, and z must hold one
    // posterior per sequence.
    const int tau = Ycube.size[0];
    const int N = Ycube.size[2];
    CV_Assert(tau >= 2 && st.X.size[0] == tau && st.X.size[2] == N &&
              z.total() == static_cast<size_t>(N));
    CV_Assert(Ycube.isContinuous() && st.X.isContinuous());
    // sumOverBlocks reads the cube, X and z through raw pointers, so z is cloned when its data is
    // not continuous.
    const cv::Mat zc = z.isContinuous() ? z : z.clone();
    const bool withMean = opt.Yopt == DytexOptions::NONZERO_YMEAN;
    const WeightedSums s = sumOverBlocks(st.X, Ycube, zc.ptr<double>(), componentMean(d, d.C.rows, withMean),
                                         withMean ? Ymeans : cv::Mat());
    emUpdateFromSums(d, s, st.Vt, st.Vt1, Nhat, opt, regopt);
}

}  // namespace dytex_detail
