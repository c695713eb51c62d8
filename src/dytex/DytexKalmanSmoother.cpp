// Kalman filter and Rauch-Tung-Striebel smoother of many equally long sequences under one
// dynamic texture with R = r I, for the E-step of EM.
//
// The covariance recursion does not depend on the observations: it runs once per call and
// every covariance is shared by all sequences. Only n x n matrices are inverted (the
// innovation covariance C P C' + r I is never formed); the state means of a block of
// sequences advance together as the columns of one n x block matrix.
#include <algorithm>
#include <cmath>

#include "dytex/DytexKalmanFilter.h"
#include "dytex/KalmanAlgebra.h"
#include "utils/utils.h"
#include "video/MatVid.h"

namespace {

// Everything of the recursion that does not depend on the observations.
struct SharedCovariances {
    cv::Mat Vt1t;     // tau x n x n, P_{t|t-1}
    cv::Mat Vtt;      // tau x n x n, P_{t|t}
    cv::Mat Phi;      // tau x n x n, (P_{t|t-1}^-1 + C'C/r)^-1
    cv::Mat G;        // tau x n x n, P - P (C'C/r) Phi: x_{t|t} = x_{t|t-1} + G C'(y - C x)/r
    cv::Mat term1;    // 1 x tau, ln det(C P_{t|t-1} C' + r I)
    cv::Mat Jt;       // tau x n x n, smoother gains (frames 0 .. tau-2 used)
    cv::Mat Vthat;    // tau x n x n, smoothed covariances
    cv::Mat Vtt1hat;  // (tau-1) x n x n, smoothed lag-one covariances
};

// Forward and backward covariance recursions of the model for tau steps.
void computeCovariances(const Dytex& dt, int tau, const cv::Mat& V0, const cv::Mat& CRC,
                        const cv::Mat& CvCs, double ir, SharedCovariances& s) {
    const cv::Mat& A = dt.A;
    const int n = A.rows;
    const int m = dt.C.rows;
    s.Vt1t = MatVid::create(tau, n, n, CV_64F);
    s.Vtt = MatVid::create(tau, n, n, CV_64F);
    s.Phi = MatVid::create(tau, n, n, CV_64F);
    s.G = MatVid::create(tau, n, n, CV_64F);
    s.term1.create(1, tau, CV_64F);
    {
        cv::Mat P0 = MatVid::frame(s.Vt1t, 0);
        V0.copyTo(P0);
    }
    cv::Mat PCRC, eigenvalues;
    for (int t = 0; t < tau; t++) {
        cv::Mat P = MatVid::frame(s.Vt1t, t);
        if (t > 0) kalman::predictCovariance(A, MatVid::frame(s.Vtt, t - 1), dt.Q.mtx, P);
        cv::Mat Phi = MatVid::frame(s.Phi, t);
        // A zero prior keeps Phi zero; otherwise (I + P CRC)^-1 P, valid for singular P too.
        if (kalman::isZero(P))
            P.copyTo(Phi);
        else
            kalman::posteriorCovariance(P, CRC, Phi);

        // P_{t|t} = P - P CRC P + P CRC Phi CRC P and G = P - P CRC Phi.
        PCRC = P * CRC;
        cv::Mat G = MatVid::frame(s.G, t);
        cv::gemm(PCRC, Phi, -1.0, P, 1.0, G);
        cv::Mat Vtt = MatVid::frame(s.Vtt, t);
        cv::gemm(G, CRC * P, -1.0, P, 1.0, Vtt);

        // ln det(C P C' + r I) = m ln r + sum ln(1 + e_j), e_j the eigenvalues of
        // diag(w) V' P V diag(w) with C/sqrt(r) = U diag(w) V'.
        cv::Mat small = CvCs.t() * P * CvCs;
        cv::eigen(small, eigenvalues);
        double t1 = 0;
        for (int j = 0; j < eigenvalues.rows; j++) t1 += std::log(eigenvalues.at<double>(j) + 1);
        s.term1.at<double>(0, t) = t1 - m * std::log(ir);
    }

    // Backward pass over the covariances.
    s.Jt = MatVid::create(tau, n, n, CV_64F);
    s.Vthat = MatVid::create(tau, n, n, CV_64F);
    s.Vtt1hat = MatVid::create(tau - 1, n, n, CV_64F);
    {
        cv::Mat last = MatVid::frame(s.Vthat, tau - 1);
        MatVid::frame(s.Vtt, tau - 1).copyTo(last);
    }
    // Cov[x_T, x_{T-1} | all] = (I - K C) A P_{T-1|T-1} with I - K C = I - P CRC + P CRC Phi CRC.
    {
        cv::Mat lag = MatVid::frame(s.Vtt1hat, tau - 2);
        const cv::Mat PT = MatVid::frame(s.Vt1t, tau - 1);
        const cv::Mat PhiT = MatVid::frame(s.Phi, tau - 1);
        cv::Mat PTCRC = PT * CRC;
        cv::Mat IKC = cv::Mat::eye(n, n, CV_64F) - PTCRC + PTCRC * PhiT * CRC;
        cv::Mat(IKC * A * MatVid::frame(s.Vtt, tau - 2)).copyTo(lag);
    }
    cv::Mat pinvP;
    for (int t = tau - 1; t >= 1; t--) {
        const cv::Mat Vtt_prev = MatVid::frame(s.Vtt, t - 1);
        const cv::Mat Pt = MatVid::frame(s.Vt1t, t);
        // J = P_{t-1|t-1} A' P_{t|t-1}^+ ; the pseudo-inverse is the exact Gaussian
        // conditioning also when P_{t|t-1} is singular (rank-deficient Q or S0).
        cv::invert(Pt, pinvP, cv::DECOMP_SVD);
        cv::Mat J = MatVid::frame(s.Jt, t - 1);
        cv::Mat VA;
        cv::gemm(Vtt_prev, A, 1.0, cv::noArray(), 0.0, VA, cv::GEMM_2_T);
        cv::gemm(VA, pinvP, 1.0, cv::noArray(), 0.0, J);
        cv::Mat Vs = MatVid::frame(s.Vthat, t - 1);
        cv::Mat diff = MatVid::frame(s.Vthat, t) - Pt;
        cv::Mat JD = J * diff;
        cv::gemm(JD, J, 1.0, Vtt_prev, 1.0, Vs, cv::GEMM_2_T);
        if (t < tau - 1) {
            cv::Mat lag = MatVid::frame(s.Vtt1hat, t - 1);
            const cv::Mat Vtt_t = MatVid::frame(s.Vtt, t);
            cv::Mat inner = MatVid::frame(s.Vtt1hat, t) - A * Vtt_t;
            cv::Mat tmp = MatVid::frame(s.Jt, t) * inner;
            cv::gemm(Vtt_t + tmp, J, 1.0, cv::noArray(), 0.0, lag, cv::GEMM_2_T);
        }
    }
}

}  // namespace

void DytexKalmanFilter::dytex_kalman(cv::Mat Y2, Dytex dt, std::string opt,
                                     std::vector<cv::Mat>& xt, cv::Mat& Vt, cv::Mat& Vt1,
                                     cv::Mat& L) {
    CV_Assert(Y2.dims == 3 && Y2.type() == CV_64F);
    const int tau = Y2.size[0];
    const int N = Y2.size[2];
    const cv::Mat& A = dt.A;
    const cv::Mat& C = dt.C;
    const int n = C.cols;
    const int m = C.rows;
    if (dt.Q.mtx.empty()) CV_Error(cv::Error::StsBackTrace, "model has no state");
    if (Y2.size[1] != m)
        CV_Error(cv::Error::StsBackTrace,
                 cv::format("frames have %d pixels, the model m=%d", Y2.size[1], m));

    // Constants of R = r I.
    const bool iid = dt.R.covopt == CovMatrix::COV_IID;
    double ir = 0;
    cv::Mat CR, CRC, CvCs;
    if (iid) {
        ir = 1.0 / dt.R.mtx.at<double>(0, 0);
        CR = C.t() * ir;
        CRC = CR * C;
        cv::SVD svd(C * std::sqrt(ir));
        CvCs = svd.vt.t();  // V diag(w), n x k
        for (int j = 0; j < CvCs.cols; j++) CvCs.col(j) *= svd.w.at<double>(j);
    }
    cv::Mat V0;
    switch (dt.S0.covopt) {
    case CovMatrix::COV_FULL:
        V0 = dt.S0.mtx.clone();
        break;
    case CovMatrix::COV_DIAG:
        V0 = cv::Mat::diag(dt.S0.mtx).clone();
        break;
    default:
        CV_Error(cv::Error::StsBackTrace, "bad Sopt");
    }
    MatVid::frame(Y2, 0);  // a sequence needs a first frame
    if (!iid) CV_Error(cv::Error::StsBackTrace, "TO DO");
    const bool removeMean = checkOptionInStr(opt, "y") != 0;
    if (removeMean) CV_Assert(dt.Ymean.rows == m && dt.Ymean.cols == 1 && dt.Ymean.type() == CV_64F);

    SharedCovariances cov;
    computeCovariances(dt, tau, V0, CRC, CvCs, ir, cov);

    // Smoothed means go straight into one N x (n tau) matrix; row i, read as n x tau, is xt[i].
    cv::Mat means(N, n * tau, CV_64F);
    cv::Mat L1(1, N, CV_64F, cv::Scalar(0));
    const int B = std::min(N, kalman::kSequenceBlock);
    cv::Mat Xpred(tau * n, B, CV_64F), Xfilt(tau * n, B, CV_64F);
    cv::Mat E(m, B, CV_64F), CYCx(n, B, CV_64F), W(n, B, CV_64F), D(n, B, CV_64F);
    const double* ymean = removeMean ? dt.Ymean.ptr<double>(0) : nullptr;
    const double halfConst = (m * kalman::kLog2Pi) * 0.5;
    std::vector<double> term2(B);

    for (int j0 = 0; j0 < N; j0 += B) {
        const int cols = std::min(B, N - j0);
        const cv::Range cr(0, cols);
        auto pred = [&](int t) { return Xpred.rowRange(t * n, t * n + n).colRange(cr); };
        auto filt = [&](int t) { return Xfilt.rowRange(t * n, t * n + n).colRange(cr); };
        cv::Mat Eb = E.colRange(cr), CYb = CYCx.colRange(cr), Wb = W.colRange(cr),
                Db = D.colRange(cr);
        double* lik = L1.ptr<double>(0) + j0;

        // Forward: filtered means and log-likelihood terms.
        for (int t = 0; t < tau; t++) {
            cv::Mat X = pred(t);
            if (t == 0) {
                for (int j = 0; j < cols; j++) dt.mu0.copyTo(X.col(j));
            } else {
                cv::gemm(A, filt(t - 1), 1.0, cv::noArray(), 0.0, X);
            }
            // Innovations e = (y - Ymean) - C x_{t|t-1}, and C'e/r.
            const cv::Mat Yt = MatVid::frame(Y2, t).colRange(j0, j0 + cols);
            cv::gemm(C, X, -1.0, Yt, 1.0, Eb);
            if (removeMean) {
                for (int r = 0; r < m; r++) {
                    double* e = Eb.ptr<double>(r);
                    for (int j = 0; j < cols; j++) e[j] -= ymean[r];
                }
            }
            cv::gemm(CR, Eb, 1.0, cv::noArray(), 0.0, CYb);
            // x_{t|t} = x_{t|t-1} + G C'e/r.
            cv::Mat Xf = filt(t);
            cv::gemm(MatVid::frame(cov.G, t), CYb, 1.0, X, 1.0, Xf);
            // e'(C P C' + r I)^-1 e = e'e/r - (C'e/r)' Phi (C'e/r).
            cv::gemm(MatVid::frame(cov.Phi, t), CYb, 1.0, cv::noArray(), 0.0, Wb);
            const double term1 = cov.term1.at<double>(0, t);
            std::fill(term2.begin(), term2.begin() + cols, 0.0);
            for (int r = 0; r < m; r++) {
                const double* e = Eb.ptr<double>(r);
                for (int j = 0; j < cols; j++) term2[j] += e[j] * e[j];
            }
            for (int j = 0; j < cols; j++) term2[j] *= ir;
            for (int r = 0; r < n; r++) {
                const double* c = CYb.ptr<double>(r);
                const double* w = Wb.ptr<double>(r);
                for (int j = 0; j < cols; j++) term2[j] -= c[j] * w[j];
            }
            for (int j = 0; j < cols; j++) {
                lik[j] = lik[j] - 0.5 * (term1 + term2[j]);
                lik[j] = lik[j] - halfConst;
            }
        }

        // Backward: x_{t-1|T} = x_{t-1|t-1} + J (x_{t|T} - x_{t|t-1}); the smoothed means
        // overwrite the filtered ones.
        for (int t = tau - 1; t >= 1; t--) {
            cv::subtract(filt(t), pred(t), Db);
            cv::gemm(MatVid::frame(cov.Jt, t - 1), Db, 1.0, cv::noArray(), 0.0, Wb);
            cv::Mat Xs = filt(t - 1);
            cv::add(Xs, Wb, Xs);
        }
        // Row j0 + j of the result is sequence j's n x tau matrix, written contiguously.
        for (int j = 0; j < cols; j++) {
            double* out = means.ptr<double>(j0 + j);
            for (int k = 0; k < n; k++)
                for (int t = 0; t < tau; t++) out[k * tau + t] = Xfilt.ptr<double>(t * n + k)[j];
        }
    }

    std::vector<cv::Mat> result(N);
    for (int i = 0; i < N; i++) result[i] = means.row(i).reshape(1, n);
    xt.swap(result);
    Vt = cov.Vthat;
    Vt1 = cov.Vtt1hat;
    L = L1;
}
