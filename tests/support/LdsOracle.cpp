#include "support/LdsOracle.h"

#include <cmath>

#include "dytex/Dytex.h"

namespace dttest {
namespace {

const double kLog2Pi = 1.8378770664093453;

cv::Mat expand(const CovMatrix& cov) {
    const int n = cov.n;
    switch (cov.covopt) {
    case CovMatrix::COV_FULL:
        return cov.mtx.clone();
    case CovMatrix::COV_DIAG: {
        cv::Mat F = cv::Mat::zeros(n, n, CV_64F);
        for (int i = 0; i < n; i++) F.at<double>(i, i) = cov.mtx.at<double>(i, 0);
        return F;
    }
    default:
        return cv::Mat::eye(n, n, CV_64F) * cov.mtx.at<double>(0, 0);
    }
}

// (I (x) C): tau diagonal blocks of C.
cv::Mat blockDiagonal(const cv::Mat& B, int tau) {
    cv::Mat D = cv::Mat::zeros(B.rows * tau, B.cols * tau, CV_64F);
    for (int t = 0; t < tau; t++)
        B.copyTo(D(cv::Rect(t * B.cols, t * B.rows, B.cols, B.rows)));
    return D;
}

cv::Mat stackColumns(const cv::Mat& Y) {
    cv::Mat v(Y.rows * Y.cols, 1, CV_64F);
    for (int t = 0; t < Y.cols; t++)
        for (int r = 0; r < Y.rows; r++) v.at<double>(t * Y.rows + r) = Y.at<double>(r, t);
    return v;
}

}  // namespace

LdsDense denseModel(const Dytex& dt) {
    LdsDense lds;
    lds.A = dt.A.clone();
    lds.C = dt.C.clone();
    lds.Q = expand(dt.Q);
    lds.R = expand(dt.R);
    lds.mu0 = dt.mu0.clone();
    lds.S0 = expand(dt.S0);
    lds.Ymean = dt.dtopt.Yopt == DytexOptions::NONZERO_YMEAN ? dt.Ymean.clone()
                                                              : cv::Mat::zeros(dt.C.rows, 1, CV_64F);
    return lds;
}

cv::Mat stateMean(const LdsDense& lds, int tau) {
    const int n = lds.A.rows;
    cv::Mat mean(n * tau, 1, CV_64F);
    cv::Mat x = lds.mu0.clone();
    for (int t = 0; t < tau; t++) {
        x.copyTo(mean.rowRange(t * n, t * n + n));
        x = lds.A * x;
    }
    return mean;
}

cv::Mat stateCovariance(const LdsDense& lds, int tau) {
    const int n = lds.A.rows;
    cv::Mat S(n * tau, n * tau, CV_64F);
    cv::Mat var = lds.S0.clone();  // Var[x_t]
    for (int t = 0; t < tau; t++) {
        // Cov[x_s, x_t] = A^(s-t) Var[x_t] for s >= t, and its transpose above the diagonal.
        cv::Mat cross = var.clone();
        for (int s = t; s < tau; s++) {
            cross.copyTo(S(cv::Rect(t * n, s * n, n, n)));
            cv::Mat crossT = cross.t();
            crossT.copyTo(S(cv::Rect(s * n, t * n, n, n)));
            cross = lds.A * cross;
        }
        var = lds.A * var * lds.A.t() + lds.Q;
    }
    return S;
}

cv::Mat observationMean(const LdsDense& lds, int tau) {
    cv::Mat mean = blockDiagonal(lds.C, tau) * stateMean(lds, tau);
    for (int t = 0; t < tau; t++) mean.rowRange(t * lds.C.rows, (t + 1) * lds.C.rows) += lds.Ymean;
    return mean;
}

cv::Mat observationCovariance(const LdsDense& lds, int tau) {
    cv::Mat IC = blockDiagonal(lds.C, tau);
    return IC * stateCovariance(lds, tau) * IC.t() + blockDiagonal(lds.R, tau);
}

cv::Mat cholesky(const cv::Mat& S) {
    const int d = S.rows;
    cv::Mat L = cv::Mat::zeros(d, d, CV_64F);
    for (int j = 0; j < d; j++) {
        double diag = S.at<double>(j, j);
        for (int k = 0; k < j; k++) diag -= L.at<double>(j, k) * L.at<double>(j, k);
        CV_Assert(diag > 0);
        const double ljj = std::sqrt(diag);
        L.at<double>(j, j) = ljj;
        for (int i = j + 1; i < d; i++) {
            double v = S.at<double>(i, j);
            for (int k = 0; k < j; k++) v -= L.at<double>(i, k) * L.at<double>(j, k);
            L.at<double>(i, j) = v / ljj;
        }
    }
    return L;
}

cv::Mat choleskySolve(const cv::Mat& L, const cv::Mat& B) {
    const int d = L.rows;
    cv::Mat X = B.clone();
    for (int c = 0; c < X.cols; c++) {
        for (int i = 0; i < d; i++) {  // L z = b
            double v = X.at<double>(i, c);
            for (int k = 0; k < i; k++) v -= L.at<double>(i, k) * X.at<double>(k, c);
            X.at<double>(i, c) = v / L.at<double>(i, i);
        }
        for (int i = d - 1; i >= 0; i--) {  // L' x = z
            double v = X.at<double>(i, c);
            for (int k = i + 1; k < d; k++) v -= L.at<double>(k, i) * X.at<double>(k, c);
            X.at<double>(i, c) = v / L.at<double>(i, i);
        }
    }
    return X;
}

double mahalanobis(const LdsDense& lds, const cv::Mat& Y) {
    const int tau = Y.cols;
    cv::Mat e = stackColumns(Y) - observationMean(lds, tau);
    cv::Mat L = cholesky(observationCovariance(lds, tau));
    return e.dot(choleskySolve(L, e));
}

double logDensity(const LdsDense& lds, const cv::Mat& Y) {
    const int tau = Y.cols;
    const int d = Y.rows * tau;
    cv::Mat L = cholesky(observationCovariance(lds, tau));
    double logDet = 0;
    for (int i = 0; i < d; i++) logDet += 2 * std::log(L.at<double>(i, i));
    cv::Mat e = stackColumns(Y) - observationMean(lds, tau);
    const double quad = e.dot(choleskySolve(L, e));
    return -0.5 * (logDet + quad + d * kLog2Pi);
}

void statePosterior(const LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov) {
    const int tau = Y.cols;
    cv::Mat Sx = stateCovariance(lds, tau);
    cv::Mat IC = blockDiagonal(lds.C, tau);
    cv::Mat Sxy = Sx * IC.t();
    cv::Mat L = cholesky(observationCovariance(lds, tau));
    cv::Mat e = stackColumns(Y) - observationMean(lds, tau);
    // E[x|y] = E[x] + Sxy Syy^-1 e;  Cov[x|y] = Sx - Sxy Syy^-1 Syx.
    mean = stateMean(lds, tau) + Sxy * choleskySolve(L, e);
    cov = Sx - Sxy * choleskySolve(L, Sxy.t());
}

cv::Mat block(const cv::Mat& stacked, int n, int s, int t) {
    return stacked(cv::Rect(t * n, s * n, n, n)).clone();
}

cv::Mat block(const cv::Mat& stackedMean, int n, int t) {
    return stackedMean.rowRange(t * n, t * n + n).clone();
}

}  // namespace dttest
