// The covariance recursion does not depend on the observations: it runs once per call and
// every covariance is shared by all sequences. Only n x n matrices are inverted (the
// innovation covariance C P C' + r I is never formed). The state means of a block of
// sequences advance together as the columns of one n x block matrix, in the information form
// of KalmanMeanStep; a block's filtered means are smoothed in a scratch of tau frames and
// then stored in the caller's layout.
#include "dytex/detail/KalmanSmoother.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "dytex/Dytex.h"
#include "dytex/detail/KalmanAlgebra.h"
#include "dytex/detail/KalmanMeanStep.h"
#include "dytex/detail/ObservationBlocks.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"

namespace dytex_detail {

namespace {

// Everything of the recursion that does not depend on the observations.
struct SharedCovariances {
    cv::Mat Vt1t;     // tau x n x n, P_{t|t-1}
    cv::Mat Vtt;      // tau x n x n, P_{t|t}
    cv::Mat Phi;      // tau x n x n, (P_{t|t-1}^-1 + C'C/r)^-1 = P_{t|t}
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
    s.term1.create(1, tau, CV_64F);
    {
        cv::Mat P0 = MatVid::frame(s.Vt1t, 0);
        V0.copyTo(P0);
    }
    cv::Mat PCRC, G, eigenvalues;
    for (int t = 0; t < tau; t++) {
        cv::Mat P = MatVid::frame(s.Vt1t, t);
        if (t > 0) predictCovariance(A, MatVid::frame(s.Vtt, t - 1), dt.Q.mtx, P);
        cv::Mat Phi = MatVid::frame(s.Phi, t);
        // A zero prior keeps Phi zero; otherwise (I + P CRC)^-1 P, valid for singular P too.
        if (isZero(P))
            P.copyTo(Phi);
        else
            posteriorCovariance(P, CRC, Phi);

        // P_{t|t} = P - P CRC P + P CRC Phi CRC P and G = P - P CRC Phi.
        PCRC = P * CRC;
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

// The scratch of one block of sequences: its mean step, and its predicted and filtered (then
// smoothed) means of tau frames.
struct SmootherBuffers {
    // {n, m, maxCols, tau}
    using Shape = std::array<int, 4>;
    explicit SmootherBuffers(const Shape& s)
        : step(s[0], s[1], s[2], false),
          xpred(s[3] * s[0], s[2]),
          xs(s[3] * s[0], s[2]),
          D(s[0], s[2]),
          q(s[2]) {}

    KalmanMeanStep step;
    RowMatrix xpred, xs, D;
    std::vector<double> q;
};

// Forward filter and backward smoother of the state means, the blocks of sequences in
// parallel, each in its thread's scratch: the filtered means of a block are overwritten by
// the smoothed ones in a scratch of tau frames, then stored.
void smoothMeans(const Dytex& dt, const CubeObservations& obs, const SharedCovariances& cov,
                 double ir, MeanLayout layout, cv::Mat& means, cv::Mat& L) {
    const int tau = obs.tau(), N = obs.count();
    const int n = dt.C.cols, m = dt.C.rows;
    const int B = std::min(N, kSequenceBlock);
    const ConstMatrixMap A = eigenView(dt.A), C = eigenView(dt.C);
    CovMatrix iR(m, CovMatrix::COV_IID);
    iR.mtx.at<double>(0, 0) = ir;
    const InformationWeights weights(dt.C, iR);
    const double halfConst = (m * kLog2Pi) * 0.5;
    double* lik = L.ptr<double>(0);

    forEachBlock(N, B, [&](int j0, int j1) {
        SmootherBuffers& scratch = threadScratch<SmootherBuffers>(SmootherBuffers::Shape{n, m, B, tau});
        KalmanMeanStep& step = scratch.step;
        RowMatrix &xpred = scratch.xpred, &xs = scratch.xs, &D = scratch.D;
        std::vector<double>& q = scratch.q;
        const int cols = j1 - j0;
        // Frame t of the predicted and of the filtered (then smoothed) means of this block.
        auto pred = [&](int t) { return xpred.block(t * n, 0, n, cols); };
        auto filt = [&](int t) { return xs.block(t * n, 0, n, cols); };

        // Forward: x_{t|t-1}, x_{t|t} and the log-likelihood terms
        // -0.5 (ln det(C P C' + r I) + e'(C P C' + r I)^-1 e) - 0.5 m ln(2 pi).
        for (int t = 0; t < tau; t++) {
            auto xp = pred(t);
            if (t == 0)
                xp = eigenView(dt.mu0).col(0).replicate(1, cols);
            else
                xp.noalias() = A * filt(t - 1);
            obs.gather(t, j0, step.observations(cols));
            step.updateInformation(C, weights, eigenView(MatVid::frame(cov.Phi, t)), xp, filt(t),
                                   q.data());
            const double term1 = cov.term1.at<double>(0, t);
            for (int j = 0; j < cols; j++) {
                lik[j0 + j] = lik[j0 + j] - 0.5 * (term1 + q[j]);
                lik[j0 + j] = lik[j0 + j] - halfConst;
            }
        }

        // Backward: x_{t-1|T} = x_{t-1|t-1} + J_{t-1} (x_{t|T} - x_{t|t-1}).
        auto d = D.leftCols(cols);
        for (int t = tau - 1; t >= 1; t--) {
            d = filt(t) - pred(t);
            filt(t - 1).noalias() += eigenView(MatVid::frame(cov.Jt, t - 1)) * d;
        }

        if (layout == MeanLayout::ByFrame) {
            for (int t = 0; t < tau; t++)
                MatrixMap(means.ptr<double>(t, 0) + j0, n, cols, Eigen::OuterStride<>(N)) = filt(t);
        } else {
            for (int j = 0; j < cols; j++) {
                double* out = means.ptr<double>(j0 + j);
                for (int k = 0; k < n; k++)
                    for (int t = 0; t < tau; t++) out[k * tau + t] = xs(t * n + k, j);
            }
        }
    });
}

}  // namespace

void smoothSequences(const cv::Mat& Y, const Dytex& dt, bool removeMean, MeanLayout layout,
                     cv::Mat& means, cv::Mat& Vt, cv::Mat& Vt1, cv::Mat& L) {
    CV_Assert(Y.dims == 3 && Y.type() == CV_64F);
    const int tau = Y.size[0];
    const int N = Y.size[2];
    const cv::Mat& C = dt.C;
    const int n = C.cols;
    const int m = C.rows;
    if (dt.Q.mtx.empty()) DT_RAISE("model has no state");
    if (Y.size[1] != m) DT_RAISE(cv::format("frames have %d pixels, the model m=%d", Y.size[1], m));

    // Constants of R = r I.
    const bool iid = dt.R.covopt == CovMatrix::COV_IID;
    double ir = 0;
    cv::Mat CRC, CvCs;
    if (iid) {
        ir = 1.0 / dt.R.mtx.at<double>(0, 0);
        const cv::Mat CR = C.t() * ir;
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
    default: DT_RAISE("bad Sopt");
    }
    MatVid::frame(Y, 0);  // a sequence needs a first frame
    if (!iid) DT_RAISE("TO DO");
    if (removeMean)
        CV_Assert(dt.Ymean.rows == m && dt.Ymean.cols == 1 && dt.Ymean.type() == CV_64F);

    SharedCovariances cov;
    computeCovariances(dt, tau, V0, CRC, CvCs, ir, cov);

    const cv::Mat Yc = Y.isContinuous() ? Y : Y.clone();
    const CubeObservations obs(Yc, removeMean ? Eigen::VectorXd(eigenView(dt.Ymean).col(0))
                                              : Eigen::VectorXd::Zero(m));
    cv::Mat L1(1, N, CV_64F, cv::Scalar(0));
    if (layout == MeanLayout::ByFrame) {
        const int sizes[3] = {tau, n, N};
        means.create(3, sizes, CV_64F);
    } else {
        means.create(N, n * tau, CV_64F);
    }
    smoothMeans(dt, obs, cov, ir, layout, means, L1);

    Vt = cov.Vthat;
    Vt1 = cov.Vtt1hat;
    L = L1;
}

}  // namespace dytex_detail
