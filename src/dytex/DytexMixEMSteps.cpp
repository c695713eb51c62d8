#include "dytex/DytexMixEMSteps.h"

#include <cmath>

#include "dytex/DytexKalmanFilter.h"
#include "dytex/DytexMix.h"
#include "utils/utils.h"
#include "video/MatVid.h"

void gatherStateMeans(const std::vector<cv::Mat>& xt, cv::Mat& X) {
    const int N = static_cast<int>(xt.size());
    CV_Assert(N > 0);
    const int n = xt[0].rows;
    const int tau = xt[0].cols;
    X = MatVid::create(tau, n, N, CV_64F);
    for (int i = 0; i < N; i++) {
        CV_Assert(xt[i].rows == n && xt[i].cols == tau && xt[i].type() == CV_64F);
        for (int a = 0; a < n; a++) {
            const double* src = xt[i].ptr<double>(a);
            for (int t = 0; t < tau; t++) X.ptr<double>(t, a)[i] = src[t];
        }
    }
}

void emSmoothComponent(const Dytex& d, const cv::Mat& Ycube, bool withMean, EMComponentStats& st,
                       cv::Mat& L) {
    std::vector<cv::Mat> xt;
    DytexKalmanFilter::dytex_kalman(Ycube, d, withMean ? "y" : "", xt, st.Vt, st.Vt1, L);
    gatherStateMeans(xt, st.X);
}

double emPosteriors(const cv::Mat& LL, cv::Mat& Z) {
    const int N = LL.rows, K = LL.cols;
    const cv::Mat lse = DytexMix::logtrick(LL.t());  // 1 x N
    Z.create(N, K, CV_64F);
    double total = 0.0;
    for (int i = 0; i < N; i++) {
        const double li = lse.at<double>(0, i);
        total += li;
        const double* ll = LL.ptr<double>(i);
        double* z = Z.ptr<double>(i);
        for (int j = 0; j < K; j++) z[j] = std::exp(ll[j] - li);
    }
    return total;
}

namespace {

// Sum of the frames first..last (inclusive) of a cube of n x n frames.
cv::Mat sumFrames(const cv::Mat& cube, int first, int last) {
    cv::Mat s = cv::Mat::zeros(cube.size[1], cube.size[2], CV_64F);
    for (int t = first; t <= last; t++) s += MatVid::frame(cube, t);
    return s;
}

// dst = src with column i multiplied by w[i].
void scaleColumns(const cv::Mat& src, const double* w, cv::Mat& dst) {
    dst.create(src.rows, src.cols, CV_64F);
    for (int r = 0; r < src.rows; r++) {
        const double* s = src.ptr<double>(r);
        double* d = dst.ptr<double>(r);
        for (int i = 0; i < src.cols; i++) d[i] = s[i] * w[i];
    }
}

// sum over rows p and columns i of w[i] * Y(p, i)^2, in four interleaved partial sums so that
// the loop vectorises.
double weightedSumOfSquares(const cv::Mat& Y, const double* w) {
    double total = 0.0;
    for (int p = 0; p < Y.rows; p++) {
        const double* y = Y.ptr<double>(p);
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        int i = 0;
        for (; i + 4 <= Y.cols; i += 4) {
            s0 += w[i] * y[i] * y[i];
            s1 += w[i + 1] * y[i + 1] * y[i + 1];
            s2 += w[i + 2] * y[i + 2] * y[i + 2];
            s3 += w[i + 3] * y[i + 3] * y[i + 3];
        }
        for (; i < Y.cols; i++) s0 += w[i] * y[i] * y[i];
        total += (s0 + s1) + (s2 + s3);
    }
    return total;
}

}  // namespace

void emUpdateComponent(Dytex& d, const EMComponentStats& st, const cv::Mat& Ycube,
                       const cv::Mat& Ymeans, const cv::Mat& z, double Nhat,
                       const DytexOptions& opt, const DytexRegOptions& regopt) {
    // Refuse unsupported kinds before anything is written, so a failure leaves d as it was.
    if (opt.Ropt != CovMatrix::COV_IID) CV_Error(cv::Error::StsBackTrace, "TO DO");
    if (opt.Sopt != CovMatrix::COV_DIAG) CV_Error(cv::Error::StsBackTrace, "TO DO");

    const int tau = Ycube.size[0];
    const int m = Ycube.size[1];
    const int N = Ycube.size[2];
    const int n = st.X.size[1];
    CV_Assert(tau >= 2 && st.X.size[0] == tau && st.X.size[2] == N &&
              z.total() == static_cast<size_t>(N));
    const cv::Mat zc = z.isContinuous() ? z : z.clone();
    const double* w = zc.ptr<double>();
    const bool withMean = opt.Yopt == DytexOptions::NONZERO_YMEAN;

    // Posterior-weighted sums over the sequences, one large product per time step:
    //   G_t = X_t Z X_t',  H_t = X_t Z X_{t-1}',  Gamma = sum_t Ytilde_t Z X_t',
    // with Z = diag(z) and Ytilde_t the frames of step t minus the component's current mean.
    cv::Mat Gsum = cv::Mat::zeros(n, n, CV_64F);    // sum_t G_t
    cv::Mat Hsum = cv::Mat::zeros(n, n, CV_64F);    // sum_{t>=1} H_t
    cv::Mat Gamma = cv::Mat::zeros(m, n, CV_64F);
    cv::Mat G0, Glast;
    cv::Mat xsum = cv::Mat::zeros(n, 1, CV_64F);    // sum_t X_t z
    cv::Mat XZ, HG, Ytil;
    double Lambda = 0.0;
    const cv::Mat zcol(N, 1, CV_64F, const_cast<double*>(w));
    for (int t = 0; t < tau; t++) {
        const cv::Mat Xt = MatVid::frame(st.X, t);
        scaleColumns(Xt, w, XZ);
        if (t == 0) {
            cv::gemm(XZ, Xt, 1.0, cv::noArray(), 0.0, G0, cv::GEMM_2_T);
            Gsum += G0;
        } else {
            // Frames t-1 and t of the cube are adjacent: one 2n x N view gives [H_t | G_t].
            const cv::Mat X2(2 * n, N, CV_64F, const_cast<double*>(st.X.ptr<double>(t - 1, 0)),
                             st.X.step[1]);
            cv::gemm(XZ, X2, 1.0, cv::noArray(), 0.0, HG, cv::GEMM_2_T);
            Hsum += HG.colRange(0, n);
            Gsum += HG.colRange(n, 2 * n);
            if (t == tau - 1) Glast = HG.colRange(n, 2 * n).clone();
        }
        cv::gemm(Xt, zcol, 1.0, xsum, 1.0, xsum);

        const cv::Mat Yt = MatVid::frame(Ycube, t);
        if (withMean) {
            Ytil.create(m, N, CV_64F);
            for (int p = 0; p < m; p++) {
                const double mp = d.Ymean.at<double>(p);
                const double* ys = Yt.ptr<double>(p);
                double* yd = Ytil.ptr<double>(p);
                for (int i = 0; i < N; i++) yd[i] = ys[i] - mp;
            }
        } else {
            Ytil = Yt;
        }
        Lambda += weightedSumOfSquares(Ytil, w);
        cv::gemm(Ytil, XZ, 1.0, Gamma, 1.0, Gamma, cv::GEMM_2_T);
    }

    // Time sums of the smoothed covariances, common to every sequence.
    const cv::Mat SV = sumFrames(st.Vt, 0, tau - 1);
    const cv::Mat SV2 = SV - MatVid::frame(st.Vt, 0);        // t = 2..tau
    const cv::Mat SV1 = SV - MatVid::frame(st.Vt, tau - 1);  // t = 1..tau-1
    const cv::Mat SVlag = sumFrames(st.Vt1, 0, st.Vt1.size[0] - 1);

    const cv::Mat Phi = Nhat * SV + Gsum;
    const cv::Mat phi = Nhat * SV2 + (Gsum - G0);
    const cv::Mat phi1 = Nhat * SV1 + (Gsum - Glast);
    const cv::Mat Psi = Nhat * SVlag + Hsum;
    const cv::Mat xi = MatVid::frame(st.X, 0) * zcol;
    const cv::Mat eta = Nhat * MatVid::frame(st.Vt, 0) + G0;

    // Closed-form maximisers of the expected complete-data log-likelihood.
    const cv::Mat C = Gamma * Phi.inv();
    // trace(Phi^-1 Gamma' Gamma) = trace(C Gamma') = sum of C .* Gamma
    const double r = (Lambda - C.dot(Gamma)) / (static_cast<double>(m) * tau * Nhat);
    const cv::Mat A = Psi * phi1.inv();
    // phi - A Psi' is symmetric only in exact arithmetic; its rounding would grow through the E-steps.
    const cv::Mat Q = symmetricPart(phi - A * Psi.t()) / ((tau - 1) * Nhat);
    const cv::Mat mu0 = xi / Nhat;
    const cv::Mat S = eta / Nhat - mu0 * mu0.t();

    cv::Mat Ymean;
    if (withMean) {
        // (1/Nhat) sum_i z_i (ybar_i - C xbar_i), with xbar_i the average state of sequence i.
        Ymean = (Ymeans * zcol - C * (xsum / tau)) / Nhat;
    } else {
        Ymean = cv::Mat::zeros(m, 1, CV_64F);
    }

    d.C = C;
    d.R.mtx = cv::Mat(1, 1, CV_64F, cv::Scalar(r));
    d.R.covopt = CovMatrix::COV_IID;
    d.A = A;
    d.Q.mtx = Q;
    d.mu0 = mu0;
    d.S0.mtx = S.diag().clone();
    d.S0.covopt = CovMatrix::COV_DIAG;
    d.Ymean = Ymean;
    d.setRegularizer(regopt);
    d.regularize(false);
}
