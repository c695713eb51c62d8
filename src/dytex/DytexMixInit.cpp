#include "dytex/DytexMix.h"

#include <algorithm>

// One component summarising the whole mixture: its observation matrix spans the dominant
// subspace of all observation matrices, and every component's state space is mapped into the
// summary's by F = C' * C_i before its parameters are averaged.
Dytex DytexMix::init_multiple_dt() const {
    CV_Assert(!dt.empty());
    const int Kb = static_cast<int>(dt.size());
    const int n = dt[0].dtopt.n;
    const int m = dt[0].dtopt.m;

    Dytex odt(dt[0].dtopt);
    if (odt.dtopt.Yopt == DytexOptions::ZERO_YMEAN) odt.Ymean = cv::Mat::zeros(m, 1, CV_64F);
    odt.isCvs = false;

    cv::Mat Call = cv::Mat::zeros(m, n * Kb, CV_64F);
    for (int i = 0; i < Kb; i++) dt[i].C.copyTo(Call.colRange(n * i, n * i + n));

    // Left singular vectors of Call; through Call * Call' (m x m) when that is the smaller problem.
    cv::Mat U;
    if (Call.rows > Call.cols) {
        cv::SVD svd(Call, 0);
        U = svd.u;
    } else {
        cv::Mat CC = Call * Call.t();
        cv::SVD svd(CC, 0);
        U = svd.u;
    }
    odt.C = U.colRange(0, n).clone();

    odt.mu0 = cv::Mat::zeros(odt.mu0.size(), CV_64F);
    odt.S0.mtx = cv::Mat::zeros(odt.S0.mtx.size(), CV_64F);
    odt.Ymean = cv::Mat::zeros(odt.Ymean.size(), CV_64F);
    odt.A = cv::Mat::zeros(odt.A.size(), CV_64F);
    odt.Q.mtx = cv::Mat::zeros(odt.Q.mtx.size(), CV_64F);
    odt.R.mtx = cv::Mat::zeros(odt.R.mtx.size(), CV_64F);

    const cv::Mat Ct = odt.C.t();
    for (int i = 0; i < Kb; i++) {
        const Dytex& di = dt[i];
        const cv::Mat F = Ct * di.C;
        odt.mu0 += F * di.mu0;
        const cv::Mat Di = cv::Mat::diag(di.S0.mtx);
        odt.S0.mtx += cv::Mat((F * Di * F.t()).diag());
        if (!di.Ymean.empty()) odt.Ymean += di.Ymean;  // an absent mean is a zero mean
        odt.A += F * di.A * F.inv();
        odt.Q.mtx += F * di.Q.mtx * F.t();
        odt.R.mtx += di.R.mtx;
    }

    const double s = 1.0 / Kb;
    odt.mu0 *= s;
    odt.S0.mtx *= s;
    odt.Ymean *= s;
    odt.A *= s;
    odt.Q.mtx *= s;
    odt.R.mtx *= s;
    return odt;
}

std::vector<cv::Mat> DytexMix::extractY(const cv::Mat& Yin, std::vector<int> inds) {
    CV_Assert(Yin.dims == 3 && Yin.channels() == 1);
    const int tau = Yin.size[0];
    const int dy = Yin.size[1];
    const int N = Yin.size[2];
    std::vector<cv::Mat> Yout;
    Yout.reserve(inds.size());
    const size_t esz = Yin.elemSize();
    for (int d : inds) {
        CV_Assert(d >= 0 && d < N);
        cv::Mat Y(dy, tau, Yin.type());
        for (int j = 0; j < dy; j++) {
            uchar* dst = Y.ptr(j);
            for (int k = 0; k < tau; k++) {
                const uchar* src = Yin.ptr(k, j) + esz * d;
                std::copy(src, src + esz, dst + esz * k);
            }
        }
        Yout.push_back(Y);
    }
    return Yout;
}
