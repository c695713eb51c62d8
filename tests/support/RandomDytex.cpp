/*
 * Builds random dynamic textures for tests from a generator, either Gaussian draws or orthogonal
 * ones with fixed isotropic noise. It also samples sequences and single videos from a model and
 * reshapes them between columns, volumes and cubes. randomDytex draws A, C, mu0, Ymean and then
 * the covariances in a fixed order, so the same options and seed always give the same model. The
 * samplers build noise square roots from full covariance matrices and step x_t = A x_{t-1} +
 * noise, observing y_t = C x_t + noise + Ymean.
 */
#include "support/RandomDytex.h"

#include <cmath>

#include "video/MatVid.h"

namespace dttest {
namespace {

cv::Mat randomSpd(int n, cv::RNG& rng) {
    cv::Mat B(n, n, CV_64F);
    rng.fill(B, cv::RNG::NORMAL, 0, 1);
    cv::Mat S = B * B.t() / n + 0.1 * cv::Mat::eye(n, n, CV_64F);
    return 0.5 * (S + S.t());
}

void fillCovariance(CovMatrix& cov, cv::RNG& rng) {
    switch (cov.covopt) {
    case CovMatrix::COV_FULL:
        randomSpd(cov.n, rng).copyTo(cov.mtx);
        break;
    default:
        // The diagonal and iid kinds have each stored entry drawn uniform in [0.2, 1.2).
        rng.fill(cov.mtx, cv::RNG::UNIFORM, 0.2, 1.2);
        break;
    }
}

// v I in the covariance's kind.
void setScaledIdentity(CovMatrix& cov, double v) {
    if (cov.covopt == CovMatrix::COV_FULL)
        cov.mtx = v * cv::Mat::eye(cov.n, cov.n, CV_64F);
    else
        cov.mtx.setTo(v);
}

// Cvs = V diag(w) from the SVD C = U diag(w) V', so that Cvs Cvs' = C'C.
void setCvsOf(Dytex& dt) {
    cv::SVD svd(dt.C);
    cv::Mat Cvs = svd.vt.t();
    // Scales column c of V by singular value c, which gives V diag(w).
    for (int c = 0; c < Cvs.cols; ++c) Cvs.col(c) *= svd.w.at<double>(c);
    dt.Cvs = Cvs;
    dt.isCvs = true;
}

// Full n x n matrix of a covariance, built from its stored entries.
cv::Mat full(const CovMatrix& cov) {
    if (cov.covopt == CovMatrix::COV_FULL) return cov.mtx.clone();
    cv::Mat F = cv::Mat::zeros(cov.n, cov.n, CV_64F);
    for (int i = 0; i < cov.n; i++)
        F.at<double>(i, i) = cov.mtx.at<double>(cov.covopt == CovMatrix::COV_DIAG ? i : 0, 0);
    return F;
}

// B with B B' = S for a symmetric positive semi-definite S.
cv::Mat sqrtPsd(const cv::Mat& S) {
    cv::Mat w, V;
    cv::eigen(S, w, V);
    cv::Mat B = V.t();
    // cv::eigen returns eigenvectors as rows of V, so V' holds them as columns. Scaling column j
    // by sqrt(w_j) gives B B' = S, with eigenvalues that rounding made slightly negative clamped
    // to zero.
    for (int j = 0; j < B.cols; j++) B.col(j) *= std::sqrt(std::max(0.0, w.at<double>(j)));
    return B;
}

}  // namespace

RandomDytexOptions hemModel(int n, int m, bool withMean) {
    RandomDytexOptions o(DytexOptions(n, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                                      withMean ? DytexOptions::NONZERO_YMEAN : DytexOptions::ZERO_YMEAN));
    o.withCvs = true;
    return o;
}

RandomDytexOptions orthogonalModel(int n, int m, DytexOptions::Ymean_type Yopt, double rho, double cscale,
                                   double qvar, double rvar, double s0var) {
    RandomDytexOptions o(DytexOptions(n, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG, Yopt));
    o.draw = DytexDraw::Orthogonal;
    o.rho = rho;
    o.cscale = cscale;
    o.qvar = qvar;
    o.rvar = rvar;
    o.s0var = s0var;
    return o;
}

Dytex randomDytex(const RandomDytexOptions& opt, cv::RNG& rng) {
    const int n = opt.shape.n, m = opt.shape.m;
    const bool gaussian = opt.draw == DytexDraw::Gaussian;
    Dytex dt(opt.shape);
    cv::Mat G(n, n, CV_64F);
    rng.fill(G, cv::RNG::NORMAL, 0, 1);
    if (gaussian) {
        // Largest singular value rho bounds the spectral radius.
        cv::Mat w, U, Vt;
        cv::SVD::compute(G, w, U, Vt);
        // Dividing by the largest singular value gives A spectral norm exactly rho.
        dt.A = G * (opt.rho / w.at<double>(0));
    } else {
        cv::SVD sa(G);
        // U V' is orthogonal, so every singular value of A is rho.
        dt.A = opt.rho * sa.u * sa.vt;
    }
    cv::Mat H(m, n, CV_64F);
    rng.fill(H, cv::RNG::NORMAL, 0, 1);
    if (gaussian) {
        dt.C = H;
    } else {
        cv::SVD sc(H);
        // Takes the first n left singular vectors, so C has orthonormal columns scaled by cscale.
        dt.C = opt.cscale * sc.u.colRange(0, n).clone();
    }
    // mu0 is drawn after A and C and before Ymean. Changing this order would change every model
    // produced from a seed.
    rng.fill(dt.mu0, cv::RNG::NORMAL, 0, 1);
    if (opt.shape.Yopt == DytexOptions::NONZERO_YMEAN) rng.fill(dt.Ymean, cv::RNG::NORMAL, 0, 1);
    if (gaussian) {
        fillCovariance(dt.Q, rng);
        fillCovariance(dt.R, rng);
        fillCovariance(dt.S0, rng);
    } else {
        setScaledIdentity(dt.Q, opt.qvar);
        setScaledIdentity(dt.R, opt.rvar);
        setScaledIdentity(dt.S0, opt.s0var);
    }
    if (opt.withCvs) setCvsOf(dt);
    return dt;
}

Dytex randomDytex(const RandomDytexOptions& opt, uint64_t seed) {
    cv::RNG rng(seed);
    return randomDytex(opt, rng);
}

void zeroCovariance(CovMatrix& cov) { cov.mtx.setTo(0.0); }

std::vector<cv::Mat> sampleSequences(const Dytex& dt, int N, int tau, cv::RNG& rng) {
    const int n = dt.A.rows, m = dt.C.rows;
    // The noise square roots are computed once and shared by all N sequences.
    const cv::Mat sQ = sqrtPsd(full(dt.Q)), sR = sqrtPsd(full(dt.R)), sS = sqrtPsd(full(dt.S0));
    std::vector<cv::Mat> seqs;
    for (int i = 0; i < N; i++) {
        cv::Mat Y(m, tau, CV_64F), z(n, 1, CV_64F), zm(m, 1, CV_64F);
        rng.fill(z, cv::RNG::NORMAL, 0, 1);
        cv::Mat x = dt.mu0 + sS * z;
        for (int t = 0; t < tau; t++) {
            // Frame 0 observes the initial state directly. The transition and its noise apply from
            // t = 1 on.
            if (t > 0) {
                rng.fill(z, cv::RNG::NORMAL, 0, 1);
                x = dt.A * x + sQ * z;
            }
            rng.fill(zm, cv::RNG::NORMAL, 0, 1);
            cv::Mat y = dt.C * x + sR * zm;
            if (dt.dtopt.Yopt == DytexOptions::NONZERO_YMEAN) y += dt.Ymean;
            y.copyTo(Y.col(t));
        }
        seqs.push_back(Y);
    }
    return seqs;
}

cv::Mat sampleVideo(const Dytex& d, int tau, int rows, int cols, cv::RNG& rng) {
    const int n = d.C.cols, m = d.C.rows;
    CV_Assert(rows * cols == m);
    cv::Mat Qfull;
    d.Q.mtx.copyTo(Qfull);
    cv::Mat w, u, vt;
    cv::SVD::compute(Qfull, w, u, vt);
    cv::Mat sqrtQ(n, n, CV_64F);
    // For a symmetric positive semi-definite Q, u diag(sqrt w) squares to Q.
    for (int k = 0; k < n; k++) sqrtQ.col(k) = u.col(k) * std::sqrt(w.at<double>(k));
    // R is taken as iid, with a single stored variance.
    const double rsd = std::sqrt(d.R.mtx.at<double>(0));

    int sizes[3] = {tau, rows, cols};
    cv::Mat vid(3, sizes, CV_64F);
    cv::Mat x(n, 1, CV_64F), e(n, 1, CV_64F), y(m, 1, CV_64F), v(m, 1, CV_64F);
    rng.fill(e, cv::RNG::NORMAL, 0, 1);
    for (int k = 0; k < n; k++)
        x.at<double>(k) = d.mu0.at<double>(k) + std::sqrt(d.S0.mtx.at<double>(k)) * e.at<double>(k);
    for (int t = 0; t < tau; t++) {
        if (t > 0) {
            rng.fill(e, cv::RNG::NORMAL, 0, 1);
            x = d.A * x + sqrtQ * e;
        }
        rng.fill(v, cv::RNG::NORMAL, 0, 1);
        y = d.C * x + rsd * v;
        if (!d.Ymean.empty()) y += d.Ymean;
        for (int c = 0; c < cols; c++)
            for (int r = 0; r < rows; r++) vid.at<double>(t, r, c) = y.at<double>(c * rows + r);
    }
    return vid;
}

cv::Mat volumeToColumns(const cv::Mat& vid) {
    const int tau = vid.size[0], rows = vid.size[1], cols = vid.size[2];
    cv::Mat Y(rows * cols, tau, CV_64F);
    for (int t = 0; t < tau; t++)
        for (int c = 0; c < cols; c++)
            for (int r = 0; r < rows; r++) Y.at<double>(c * rows + r, t) = vid.at<double>(t, r, c);
    return Y;
}

cv::Mat sequenceCube(const std::vector<cv::Mat>& seqs) {
    // All sequences are taken to share the shape of seqs[0], and seqs must not be empty.
    const int m = seqs[0].rows, tau = seqs[0].cols, N = static_cast<int>(seqs.size());
    cv::Mat Y = MatVid::create(tau, m, N, CV_64F);
    for (int i = 0; i < N; i++)
        for (int t = 0; t < tau; t++)
            for (int r = 0; r < m; r++) Y.at<double>(t, r, i) = seqs[i].at<double>(r, t);
    return Y;
}

}  // namespace dttest
