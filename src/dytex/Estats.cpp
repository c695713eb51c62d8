// Estats construction and the filter and smoother caches of the reduced components.
#include "dytex/Estats.h"

#include <cmath>

#include "dytex/EstatsFilter.h"
#include "dytex/EstatsSmall.h"
#include "video/MatVid.h"

using hemsmall::MView;
using hemsmall::frame;
using hemsmall::gemm;
using hemsmall::view;
using hemfilter::zeroCube;

namespace hemfilter {

void fail(const std::string& message, const char* func, const char* file, int line) {
    cv::error(cv::Error::StsBackTrace, message, func, file, line);
}

void informationCovariance(const MView& P, const MView& M, const cv::Mat& PM, const cv::Mat& IPM,
                           const cv::Mat& W) {
    const int n = P.rows;
    gemm(P, false, M, false, 1.0, 0.0, view(PM));
    const MView ipm = view(IPM);
    hemsmall::copy(view(PM), ipm);
    for (int k = 0; k < n; ++k) ipm.p[k * ipm.ld + k] += 1.0;
    cv::Mat Pm(n, n, CV_64F, P.p, static_cast<size_t>(P.ld) * sizeof(double));
    cv::Mat out = W;
    cv::solve(IPM, Pm, out, cv::DECOMP_LU);
}

double iidNoise(const Dytex& dt, const char* role, int index, const char* func) {
    if (dt.R.covopt != CovMatrix::COV_IID || dt.R.mtx.total() != 1)
        fail(cv::format("%s component %d: observation noise R must be of kind COV_IID "
                        "(a single variance), got kind %d",
                        role, index, static_cast<int>(dt.R.covopt)),
             func, __FILE__, __LINE__);
    return dt.R.mtx.at<double>(0, 0);
}

void checkShapes(const Dytex& dt, int n, int m) {
    CV_Assert(dt.A.type() == CV_64F && dt.A.rows == n && dt.A.cols == n);
    CV_Assert(dt.C.type() == CV_64F && dt.C.rows == m && dt.C.cols == n);
    CV_Assert(dt.Q.mtx.type() == CV_64F && dt.Q.mtx.rows == n && dt.Q.mtx.cols == n);
    CV_Assert(dt.S0.mtx.type() == CV_64F && dt.S0.mtx.total() == static_cast<size_t>(n));
    CV_Assert(dt.mu0.type() == CV_64F && dt.mu0.total() == static_cast<size_t>(n));
}

cv::Mat zeroCube(int frames, int rows, int cols) {
    cv::Mat c = MatVid::create(frames, rows, cols, CV_64F);
    c.setTo(0.0);
    return c;
}

bool isAllZero(const cv::Mat& s) {
    for (int k = 0; k < s.rows; ++k)
        for (int l = 0; l < s.cols; ++l)
            if (!(s.at<double>(k, l) == 0.0)) return false;
    return true;
}

}  // namespace hemfilter

Estats::Estats(std::vector<Dytex>& dti_, std::vector<Dytex>& dtj_, int tau_, bool useYmean_)
    : dti(dti_), dtj(dtj_), tau(tau_), useYmean(useYmean_) {
    // The lag statistics divide by tau - 1 and the smoother needs two frames.
    if (tau < 2)
        hemfilter::fail(cv::format("virtual sequence length tau must be at least 2, got %d", tau),
                        "Estats", __FILE__, __LINE__);
    CV_Assert(!dtj.empty());
    saveCache();
}

Estats::~Estats() = default;

double Estats::logdetiid(cv::Mat Q, double r, int C) {
    cv::Mat lambda;
    cv::eigen(Q, lambda);
    double ld = C * std::log(r);
    for (int k = 0; k < lambda.rows; ++k) ld += std::log(lambda.at<double>(k) / r + 1.0);
    return ld;
}

void Estats::saveCache() {
    const int Kr = static_cast<int>(dtj.size());
    const int n = dtj[0].C.cols;
    const int m = dtj[0].C.rows;

    dtjsa_Q_Ft.clear();
    dtjsa_Q_GtC2.clear();
    dtjsa_Q_Wt.clear();
    dtjsa_Q_foo.clear();
    dtjsa_Q_Jt.clear();
    dtjsa_Q_Ht.clear();
    dtjsa_Lt.clear();
    dtjsa_LF.clear();
    dtjsa_LtGt.clear();
    for (int j = 0; j < Kr; ++j) {
        dtjsa_Q_Ft.push_back(zeroCube(tau, n, n));
        dtjsa_Q_GtC2.push_back(zeroCube(tau, n, n));
        dtjsa_Q_Wt.push_back(zeroCube(tau, n, n));
        dtjsa_Q_foo.push_back(zeroCube(tau, n, n));
        dtjsa_Q_Jt.push_back(zeroCube(tau, n, n));
        dtjsa_Q_Ht.push_back(zeroCube(tau, n, n));
        dtjsa_Lt.push_back(zeroCube(tau, n, n));
        dtjsa_LF.push_back(zeroCube(tau, n, n));
        dtjsa_LtGt.push_back(zeroCube(tau, n, m));
    }
    dtjsa_iA2 = zeroCube(Kr, n, n);
    dtjsa_Szero = cv::Mat::zeros(1, Kr, CV_64F);
    dtjsa_Psij_init = zeroCube(Kr, n, n);
    dtjsa_etaj_init = zeroCube(Kr, n, n);
    dtjsa_varphij_init = zeroCube(Kr, n, n);
    dtjsa_Phij_init = zeroCube(Kr, n, n);
    dtjsa_phij_init = zeroCube(Kr, n, n);
    dtjsa_Q_logdet = cv::Mat::zeros(tau, Kr, CV_64F);
    dtjblank.assign(Kr, false);

    // Work storage shared by all reduced components.
    cv::Mat P = zeroCube(tau, n, n);     // predicted covariances P_t
    cv::Mat V = zeroCube(tau, n, n);     // filtered covariances V_t
    cv::Mat Vs = zeroCube(tau, n, n);    // smoothed covariances
    cv::Mat X = zeroCube(tau, n, n);     // smoothed lag-one covariances, frames 1..tau-1
    cv::Mat G = zeroCube(tau, n, m);     // A times the Kalman gain
    cv::Mat M(n, n, CV_64F), KC(n, n, CV_64F), AU(n, n, CV_64F), t1(n, n, CV_64F),
        t2(n, n, CV_64F), PM(n, n, CV_64F), IPM(n, n, CV_64F), iP(n, n, CV_64F);
    const int k = std::min(m, n);
    cv::Mat CvsP(k, n, CV_64F), CvsPCvs(k, k, CV_64F);

    for (int j = 0; j < Kr; ++j) {
        const Dytex& dt = dtj[j];
        if (dt.isempty) {
            dtjblank[j] = true;
            continue;
        }
        if (dt.dtopt.Sopt != CovMatrix::COV_DIAG)
            hemfilter::fail("Cov type Not supported", "saveCache", __FILE__, __LINE__);
        const bool Szero = hemfilter::isAllZero(dt.S0.mtx);
        if (n == 0) hemfilter::fail("n=0 case not supported", "saveCache", __FILE__, __LINE__);
        const double r = hemfilter::iidNoise(dt, "reduced", j, "saveCache");
        hemfilter::checkShapes(dt, n, m);
        CV_Assert(dt.isCvs && dt.Cvs.rows == n && dt.Cvs.cols == k);

        const MView A = view(dt.A), C = view(dt.C), Q = view(dt.Q.mtx), Cvs = view(dt.Cvs);
        const MView Ai = frame(dtjsa_iA2, j);
        {
            cv::Mat AiM = MatVid::frame(dtjsa_iA2, j);
            cv::invert(dt.A, AiM, cv::DECOMP_LU);
        }
        // M = C'C / r
        gemm(C, true, C, false, 1.0 / r, 0.0, view(M));

        // Forward pass: covariance recursion of the Kalman filter.
        const cv::Mat& Ft = dtjsa_Q_Ft[j];
        const cv::Mat& GC = dtjsa_Q_GtC2[j];
        const cv::Mat& Wt = dtjsa_Q_Wt[j];
        const cv::Mat& U = dtjsa_Q_foo[j];
        for (int t = 0; t < tau; ++t) {
            const MView Pt = frame(P, t);
            if (t == 0) {
                for (int a = 0; a < n; ++a)
                    for (int b = 0; b < n; ++b)
                        Pt.p[a * Pt.ld + b] = a == b ? dt.S0.mtx.at<double>(a) : 0.0;
            } else {
                // P_t = A V_{t-1} A' + Q
                gemm(A, false, frame(V, t - 1), false, 1.0, 0.0, view(t1));
                hemsmall::copy(Q, Pt);
                gemm(view(t1), false, A, true, 1.0, 1.0, Pt);
            }
            // W_t = (P_t^-1 + M)^-1 and U_t = P_t (I - M W_t) = P_t - P_t M W_t
            hemfilter::informationCovariance(Pt, view(M), PM, IPM, MatVid::frame(Wt, t));
            hemsmall::copy(Pt, frame(U, t));
            gemm(view(PM), false, frame(Wt, t), false, -1.0, 1.0, frame(U, t));
            // KC_t = U_t M, GC_t = A KC_t, F_t = A - GC_t, G_t = A U_t C' / r, V_t = P_t - KC_t P_t
            gemm(frame(U, t), false, view(M), false, 1.0, 0.0, view(KC));
            gemm(A, false, view(KC), false, 1.0, 0.0, frame(GC, t));
            hemsmall::axpby(1.0, A, -1.0, frame(GC, t), frame(Ft, t));
            gemm(A, false, frame(U, t), false, 1.0, 0.0, view(AU));
            gemm(view(AU), false, C, true, 1.0 / r, 0.0, frame(G, t));
            hemsmall::copy(Pt, frame(V, t));
            gemm(view(KC), false, Pt, false, -1.0, 1.0, frame(V, t));
            // ld_t = ln det(C P_t C' + r I_m) from the k x k matrix Cvs' P_t Cvs
            gemm(Cvs, true, Pt, false, 1.0, 0.0, view(CvsP));
            gemm(view(CvsP), false, Cvs, false, 1.0, 0.0, view(CvsPCvs));
            dtjsa_Q_logdet.at<double>(t, j) = logdetiid(CvsPCvs, r, m);
        }

        // Backward pass: covariance recursion of the Rauch-Tung-Striebel smoother.
        const cv::Mat& J = dtjsa_Q_Jt[j];
        const cv::Mat& H = dtjsa_Q_Ht[j];
        const cv::Mat& L = dtjsa_Lt[j];
        for (int t = tau - 1; t >= 0; --t) {
            if (t == tau - 1) {
                hemsmall::copy(frame(V, t), frame(Vs, t));
                hemsmall::copy(Ai, frame(L, t));
            } else {
                // J_t = V_t A' P_{t+1}^-1, H_t = A^-1 - J_t
                cv::invert(MatVid::frame(P, t + 1), iP, cv::DECOMP_LU);
                gemm(frame(V, t), false, A, true, 1.0, 0.0, view(t1));
                gemm(view(t1), false, view(iP), false, 1.0, 0.0, frame(J, t));
                hemsmall::axpby(1.0, Ai, -1.0, frame(J, t), frame(H, t));
                // Vs_t = V_t + J_t (Vs_{t+1} - P_{t+1}) J_t'
                hemsmall::axpby(1.0, frame(Vs, t + 1), -1.0, frame(P, t + 1), view(t1));
                gemm(frame(J, t), false, view(t1), false, 1.0, 0.0, view(t2));
                hemsmall::copy(frame(V, t), frame(Vs, t));
                gemm(view(t2), false, frame(J, t), true, 1.0, 1.0, frame(Vs, t));
                // L_t = H_t + J_t L_{t+1} F_{t+1}
                gemm(frame(J, t), false, frame(L, t + 1), false, 1.0, 0.0, view(t1));
                hemsmall::copy(frame(H, t), frame(L, t));
                gemm(view(t1), false, frame(Ft, t + 1), false, 1.0, 1.0, frame(L, t));
                // Lag-one smoothed covariance X_{t+1} of states t+1 and t.
                if (t == tau - 2) {
                    // X_{tau-1} = (I - A^-1 GC_{tau-1}) A V_{tau-2}
                    gemm(Ai, false, frame(GC, t + 1), false, -1.0, 0.0, view(t1));
                    for (int a = 0; a < n; ++a) t1.at<double>(a, a) += 1.0;
                    gemm(view(t1), false, A, false, 1.0, 0.0, view(t2));
                    gemm(view(t2), false, frame(V, t), false, 1.0, 0.0, frame(X, t + 1));
                } else {
                    // X_{t+1} = V_{t+1} J_t' + J_{t+1} (X_{t+2} - A V_{t+1}) J_t'
                    hemsmall::copy(frame(X, t + 2), view(t1));
                    gemm(A, false, frame(V, t + 1), false, -1.0, 1.0, view(t1));
                    gemm(frame(J, t + 1), false, view(t1), false, 1.0, 0.0, view(t2));
                    hemsmall::axpby(1.0, view(t2), 1.0, frame(V, t + 1), view(t2));
                    gemm(view(t2), false, frame(J, t), true, 1.0, 0.0, frame(X, t + 1));
                }
            }
            gemm(frame(L, t), false, frame(Ft, t), false, 1.0, 0.0, frame(dtjsa_LF[j], t));
            gemm(frame(L, t), false, frame(G, t), false, 1.0, 0.0, frame(dtjsa_LtGt[j], t));
        }

        dtjsa_Szero.at<double>(0, j) = Szero ? 1.0 : 0.0;
        cv::Mat sum;
        MatVid::reduce(MatVid::subvid(X, cv::Range(1, tau), cv::Range::all(), cv::Range::all()),
                       sum, 0);
        sum.copyTo(MatVid::frame(dtjsa_Psij_init, j));
        MatVid::frame(Vs, 0).copyTo(MatVid::frame(dtjsa_etaj_init, j));
        MatVid::reduce(MatVid::subvid(Vs, cv::Range(1, tau), cv::Range::all(), cv::Range::all()),
                       sum, 0);
        sum.copyTo(MatVid::frame(dtjsa_varphij_init, j));
        MatVid::reduce(Vs, sum, 0);
        sum.copyTo(MatVid::frame(dtjsa_Phij_init, j));
        MatVid::reduce(
            MatVid::subvid(Vs, cv::Range(0, tau - 1), cv::Range::all(), cv::Range::all()), sum,
            0);
        sum.copyTo(MatVid::frame(dtjsa_phij_init, j));
    }
}
