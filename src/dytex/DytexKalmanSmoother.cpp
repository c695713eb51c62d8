// dytex_kalman: the filter-smoother of EM, with its smoothed means split per sequence.
#include "dytex/DytexKalmanFilter.h"

#include "dytex/detail/KalmanSmoother.h"
#include "utils/utils.h"

void DytexKalmanFilter::dytex_kalman(cv::Mat Y2, Dytex dt, std::string opt,
                                     std::vector<cv::Mat>& xt, cv::Mat& Vt, cv::Mat& Vt1,
                                     cv::Mat& L) {
    // Sequence i's n x tau matrix is row i of one N x (n tau) matrix.
    cv::Mat means, Vs, Vs1, Ls;
    dytex_detail::smoothSequences(Y2, dt, checkOptionInStr(opt, "y") != 0,
                                  dytex_detail::MeanLayout::BySequence, means, Vs, Vs1, Ls);
    const int N = means.rows, n = dt.C.cols;
    std::vector<cv::Mat> result(N);
    for (int i = 0; i < N; i++) result[i] = means.row(i).reshape(1, n);
    xt.swap(result);
    Vt = Vs;
    Vt1 = Vs1;
    L = Ls;
}
