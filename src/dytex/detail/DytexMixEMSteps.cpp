#include "dytex/detail/DytexMixEMSteps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "dytex/DytexMix.h"
#include "dytex/detail/KalmanAlgebra.h"
#include "dytex/detail/KalmanSmoother.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "utils/utils.h"
#include "video/MatVid.h"

namespace dytex_detail {

void emSmoothComponent(const Dytex& d, const cv::Mat& Ycube, bool withMean, EMComponentStats& st,
                       cv::Mat& L) {
    // The means of the previous iteration's E-step are overwritten in place.
    smoothSequences(Ycube, d, withMean, MeanLayout::ByFrame, st.X, st.Vt, st.Vt1, L);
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

// The sequences are summed in blocks of this many columns, so that one block's frames minus
// the mean and its posterior-weighted states stay in the core's second-level cache.
constexpr int kColumnBlock = 1024;

// Sum of the frames first..last (inclusive) of a cube of n x n frames.
cv::Mat sumFrames(const cv::Mat& cube, int first, int last) {
    cv::Mat s = cv::Mat::zeros(cube.size[1], cube.size[2], CV_64F);
    for (int t = first; t <= last; t++) s += MatVid::frame(cube, t);
    return s;
}

// Posterior-weighted sums over the sequences of one component's smoothed means and frames:
//   G_t = X_t Z X_t',  H_t = X_t Z X_{t-1}',  Gamma = sum_t Ytilde_t Z X_t',
//   Lambda = sum_t trace(Ytilde_t Z Ytilde_t'),  xsum = sum_t X_t z,
// with Z = diag(z), X_t frame t of the means and Ytilde_t frame t of the cube minus ymean.
struct WeightedSums {
    cv::Mat G0, Glast, Gsum, Hsum;  // n x n: G_0, G_{tau-1}, sum_t G_t, sum_{t>=1} H_t
    cv::Mat Gamma;                  // m x n
    cv::Mat xsum;                   // n x 1
    double Lambda = 0;

    WeightedSums(int n, int m) {
        for (cv::Mat* M : {&G0, &Glast, &Gsum, &Hsum}) *M = cv::Mat::zeros(n, n, CV_64F);
        Gamma = cv::Mat::zeros(m, n, CV_64F);
        xsum = cv::Mat::zeros(n, 1, CV_64F);
    }

    // The sums over all sequences: the blocks of kColumnBlock sequences in parallel, each
    // summed on its own, then the blocks' sums added in block order, so that the result does
    // not depend on the number of threads.
    WeightedSums(const cv::Mat& X, const cv::Mat& Y, const double* z, const Eigen::VectorXd& ymean)
        : WeightedSums(X.size[1], Y.size[1]) {
        const int N = Y.size[2], n = X.size[1], m = Y.size[1];
        const int blocks = (N - 1) / kColumnBlock + 1;
        std::vector<WeightedSums> partial(blocks, WeightedSums(0, 0));
        forEachBlock(N, kColumnBlock, [&](int j0, int j1) {
            WeightedSums& b = partial[j0 / kColumnBlock];
            b = WeightedSums(n, m);
            b.addBlock(X, Y, z, ymean, j0, j1 - j0);
        });
        for (const WeightedSums& b : partial) {
            G0 += b.G0;
            Glast += b.Glast;
            Gsum += b.Gsum;
            Hsum += b.Hsum;
            Gamma += b.Gamma;
            xsum += b.xsum;
            Lambda += b.Lambda;
        }
        Gsum += G0;
    }

private:
    // The products of one block's frames, in the calling thread's buffers.
    struct Buffers {
        // {n, m, columns}
        using Shape = std::array<int, 3>;
        explicit Buffers(const Shape& s)
            : XZ(s[0], s[2]), HG(s[0], 2 * s[0]), Ytil(s[1], s[2]), colSquares(s[2]) {}
        RowMatrix XZ, HG, Ytil;
        Eigen::RowVectorXd colSquares;
    };

    // Adds the terms of the sequences j0 .. j0 + cols - 1 (G_t for t >= 1 into Gsum).
    void addBlock(const cv::Mat& X, const cv::Mat& Y, const double* z,
                  const Eigen::VectorXd& ymean, int j0, int cols) {
        const int tau = Y.size[0], m = Y.size[1], N = Y.size[2], n = X.size[1];
        MatrixMap g0 = eigenView(G0), glast = eigenView(Glast), gsum = eigenView(Gsum),
                  hsum = eigenView(Hsum), gamma = eigenView(Gamma);
        auto xs = eigenView(xsum).col(0);
        Buffers& buf = threadScratch<Buffers>(Buffers::Shape{n, m, std::min(N, kColumnBlock)});
        RowMatrix& HG = buf.HG;
        const Eigen::Map<const Eigen::RowVectorXd> w(z + j0, cols);
        auto xz = buf.XZ.leftCols(cols);
        auto ytil = buf.Ytil.leftCols(cols);
        auto sq = buf.colSquares.head(cols);
        for (int t = 0; t < tau; t++) {
            const ConstMatrixMap Xt(X.ptr<double>(t, 0) + j0, n, cols, Eigen::OuterStride<>(N));
            xz.noalias() = Xt * w.asDiagonal();
            if (t == 0) {
                g0.noalias() += xz * Xt.transpose();
            } else {
                // Frames t-1 and t are adjacent: one 2n x cols view gives [H_t | G_t].
                const ConstMatrixMap X2(X.ptr<double>(t - 1, 0) + j0, 2 * n, cols,
                                        Eigen::OuterStride<>(N));
                HG.noalias() = xz * X2.transpose();
                hsum += HG.leftCols(n);
                gsum += HG.rightCols(n);
                if (t == tau - 1) glast += HG.rightCols(n);
            }
            xs.noalias() += Xt * w.transpose();

            const ConstMatrixMap Yt(Y.ptr<double>(t, 0) + j0, m, cols, Eigen::OuterStride<>(N));
            if (t + 1 < tau) {
                prefetchRows(Yt.data() + static_cast<size_t>(m) * N, m, cols, N);
                prefetchRows(Xt.data() + static_cast<size_t>(n) * N, n, cols, N);
            }
            ytil = Yt.colwise() - ymean;
            sq.setZero();
            for (int p = 0; p < m; p++) sq += ytil.row(p).cwiseAbs2();
            Lambda += sq.dot(w);
            gamma.noalias() += ytil * xz.transpose();
        }
    }
};

}  // namespace

void emUpdateComponent(Dytex& d, const EMComponentStats& st, const cv::Mat& Ycube,
                       const cv::Mat& Ymeans, const cv::Mat& z, double Nhat,
                       const DytexOptions& opt, const DytexRegOptions& regopt) {
    // Refuse unsupported kinds before anything is written, so a failure leaves d as it was.
    if (opt.Ropt != CovMatrix::COV_IID) DT_RAISE("TO DO");
    if (opt.Sopt != CovMatrix::COV_DIAG) DT_RAISE("TO DO");

    const int tau = Ycube.size[0];
    const int m = Ycube.size[1];
    const int N = Ycube.size[2];
    const int n = st.X.size[1];
    CV_Assert(tau >= 2 && st.X.size[0] == tau && st.X.size[2] == N &&
              z.total() == static_cast<size_t>(N));
    CV_Assert(Ycube.isContinuous() && st.X.isContinuous());
    const cv::Mat zc = z.isContinuous() ? z : z.clone();
    const double* w = zc.ptr<double>();
    const Eigen::Map<const Eigen::VectorXd> zv(w, N);
    const bool withMean = opt.Yopt == DytexOptions::NONZERO_YMEAN;

    // Ytilde = the frames minus the component's current mean (y - 0 = y without a mean).
    const Eigen::VectorXd ymean =
        withMean ? Eigen::VectorXd(eigenView(d.Ymean).col(0)) : Eigen::VectorXd::Zero(m);
    const WeightedSums s(st.X, Ycube, w, ymean);

    // Time sums of the smoothed covariances, common to every sequence.
    const cv::Mat SV = sumFrames(st.Vt, 0, tau - 1);
    const cv::Mat SV2 = SV - MatVid::frame(st.Vt, 0);        // t = 2..tau
    const cv::Mat SV1 = SV - MatVid::frame(st.Vt, tau - 1);  // t = 1..tau-1
    const cv::Mat SVlag = sumFrames(st.Vt1, 0, st.Vt1.size[0] - 1);

    const cv::Mat Phi = Nhat * SV + s.Gsum;
    const cv::Mat phi = Nhat * SV2 + (s.Gsum - s.G0);
    const cv::Mat phi1 = Nhat * SV1 + (s.Gsum - s.Glast);
    const cv::Mat Psi = Nhat * SVlag + s.Hsum;
    cv::Mat xi(n, 1, CV_64F);
    eigenView(xi).col(0).noalias() = eigenView(MatVid::frame(st.X, 0)) * zv;
    const cv::Mat eta = Nhat * MatVid::frame(st.Vt, 0) + s.G0;

    // Closed-form maximisers of the expected complete-data log-likelihood.
    const cv::Mat C = s.Gamma * Phi.inv();
    // trace(Phi^-1 Gamma' Gamma) = trace(C Gamma') = sum of C .* Gamma
    const double r = (s.Lambda - C.dot(s.Gamma)) / (static_cast<double>(m) * tau * Nhat);
    const cv::Mat A = Psi * phi1.inv();
    // phi - A Psi' is symmetric only in exact arithmetic; its rounding would grow through the E-steps.
    const cv::Mat Q = symmetricPart(phi - A * Psi.t()) / ((tau - 1) * Nhat);
    const cv::Mat mu0 = xi / Nhat;
    const cv::Mat S = eta / Nhat - mu0 * mu0.t();

    cv::Mat Ymean = cv::Mat::zeros(m, 1, CV_64F);
    if (withMean) {
        // (1/Nhat) sum_i z_i (ybar_i - C xbar_i), with xbar_i the average state of sequence i.
        eigenView(Ymean).col(0).noalias() = eigenView(Ymeans) * zv;
        Ymean = (Ymean - C * (s.xsum / tau)) / Nhat;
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

}  // namespace dytex_detail
