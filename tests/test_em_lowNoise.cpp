// EM where the observation noise becomes small against the signal: constant videos drive the
// learned r down to its floor, or (without a floor) towards zero.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <utility>
#include <functional>
#include <string>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "dytex/DytexMix.h"
#include "dytex/FitTrace.h"
#include "dytex/detail/LdsMaximiser.h"
#include "support/StdoutCapture.h"
#include "video/MatVid.h"

namespace {

const int kRows = 7, kCols = 7, kM = 49, kN = 10, kTau = 12;

// Videos of 8-bit intensities whose frames do not change over time, the first `distinct`
// with frames of their own, the others repeating them in turn.
std::vector<cv::Mat> constantVideos(int count, int distinct, uint64_t seed) {
    cv::RNG rng(seed);
    std::vector<cv::Mat> videos;
    std::vector<cv::Mat> frames(distinct);
    for (cv::Mat& f : frames) {
        f.create(kRows, kCols, CV_64F);
        rng.fill(f, cv::RNG::UNIFORM, 0.0, 255.0);
    }
    for (int i = 0; i < count; i++) {
        cv::Mat v = MatVid::create(kTau, kRows, kCols, CV_64F);
        for (int t = 0; t < kTau; t++) frames[i % distinct].copyTo(MatVid::frame(v, t));
        videos.push_back(v);
    }
    return videos;
}

DytexMix freshMixture() {
    return DytexMix(DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                                 DytexOptions::NONZERO_YMEAN));
}

// Whether every parameter of the component is finite and its covariances are valid.
bool validComponent(const Dytex& d) {
    auto finite = [](const cv::Mat& M) { return cv::checkRange(M); };
    if (!finite(d.A) || !finite(d.C) || !finite(d.Q.mtx) || !finite(d.R.mtx) ||
        !finite(d.S0.mtx) || !finite(d.mu0))
        return false;
    if (!(d.R.mtx.at<double>(0, 0) > 0)) return false;
    cv::Mat w;
    cv::eigen(d.Q.mtx, w);
    double lowest = 0;
    cv::minMaxLoc(w, &lowest);
    // Q = varphi - A Psi' is a difference of moments far larger than Q itself once the
    // state settles, so its eigenvalues near zero carry rounding of a few parts in 1e12 of
    // Q's scale, or, once Q has shrunk to the rounding of the moments themselves (of the
    // size of the states' second moment, mu0 mu0' + S0, for constant videos), a few eps of
    // those; an invalid update misses by many orders more. That absolute term is the input's
    // floor, not a loss of the formula: the exact Schur complement of such double moments is
    // itself indefinite at that size, and varphi - A Psi' lies closer to it than that
    // (MStepQIsRightToTheRoundingOfItsMoments), so no other form of Q from these moments can
    // meet a bound relative to Q alone.
    const double moments = cv::norm(d.mu0, cv::NORM_L2SQR) + cv::norm(d.S0.mtx, cv::NORM_INF);
    return lowest >= -1e-9 * cv::norm(d.Q.mtx, cv::NORM_INF) -
                         64.0 * d.Q.mtx.rows * std::numeric_limits<double>::epsilon() * moments;
}

bool sameBits(const cv::Mat& a, const cv::Mat& b) {
    return a.size == b.size && a.type() == b.type() &&
           (a.empty() || std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0);
}

bool sameMixture(const DytexMix& a, const DytexMix& b) {
    if (a.dt.size() != b.dt.size() || a.alpha != b.alpha) return false;
    for (size_t j = 0; j < a.dt.size(); j++) {
        const Dytex &x = a.dt[j], &y = b.dt[j];
        for (auto pair : {std::make_pair(&x.A, &y.A), std::make_pair(&x.C, &y.C),
                          std::make_pair(&x.Q.mtx, &y.Q.mtx), std::make_pair(&x.R.mtx, &y.R.mtx),
                          std::make_pair(&x.S0.mtx, &y.S0.mtx), std::make_pair(&x.mu0, &y.mu0),
                          std::make_pair(&x.Ymean, &y.Ymean)})
            if (!sameBits(*pair.first, *pair.second)) return false;
    }
    return true;
}

}  // namespace

// Forty constant videos with a 0.01 floor on R, Q and S0: thirty iterations run, and the
// data log-likelihood never decreases (the smoothed covariances stay positive
// semi-definite while r sits at its floor, far below C P C').
TEST(EMLowNoise, ConstantVideosWithFloorRunWithoutDecrease) {
    const std::vector<cv::Mat> Y = constantVideos(40, 4, 7);
    DytexMix mix = freshMixture();
    EMOptions em(1, DytexRegOptions(CovMatrix::COV_REG_MIN, 0.01, 0.01, 0.01), 0.0,
                 EMOptions::QUITE);
    em.maxiter = 30;
    FitTrace trace;
    {
        dttest::StdoutCapture quiet;
        mix.runEM(Y, em, &trace);
    }
    ASSERT_EQ(trace.iterations.size(), 31u);
    for (size_t k = 1; k < trace.iterations.size(); k++) {
        const double prev = trace.iterations[k - 1].L, L = trace.iterations[k].L;
        EXPECT_TRUE(std::isfinite(L)) << k;
        EXPECT_GE(L, prev - 1e-9 * std::abs(prev)) << "iteration " << k;
    }
    EXPECT_TRUE(validComponent(mix.dt[0]));
}

// Constant videos of three frames without a regulariser drive r towards zero until an
// iteration fails: the smoother of such a model (a transition with tiny singular values where
// the state noise is zero) loses every digit of its covariances, or the log-likelihood stops
// being finite. The run that raises leaves the mixture as a run stopped one iteration earlier
// leaves it (the last model whose E-step was sound), not the invalid model of the failing
// iteration.
TEST(EMLowNoise, FailedIterationLeavesTheMixtureAsBefore) {
    const std::vector<cv::Mat> Y = constantVideos(10, 3, 3);
    EMOptions em(1, DytexRegOptions(CovMatrix::COV_REG_NONE, 0, 0, 0), 0.0, EMOptions::QUITE);
    DytexMix previous = freshMixture();
    for (int maxiter = 0; maxiter <= 60; maxiter++) {
        em.maxiter = maxiter;
        DytexMix mix = freshMixture();
        bool raised = false;
        {
            dttest::StdoutCapture quiet;
            try {
                mix.runEM(Y, em);
            } catch (const cv::Exception&) {
                raised = true;
            }
        }
        if (raised) {
            ASSERT_GT(maxiter, 0);
            EXPECT_TRUE(sameMixture(mix, previous)) << "failed with maxiter " << maxiter;
            EXPECT_TRUE(validComponent(mix.dt[0]));
            return;
        }
        previous = mix;
    }
    FAIL() << "no iteration failed";
}

namespace {

using Quad = __float128;

// Q = varphi - Psi phi^-1 Psi' of the given double moments in binary128: phi by its Cholesky
// factor, phi = L L', and Q = varphi - (L^-1 Psi')' (L^-1 Psi').
cv::Mat schurComplementQuad(const cv::Mat& Psi, const cv::Mat& phi, const cv::Mat& varphi) {
    const int n = phi.rows;
    std::vector<Quad> L(n * n, 0), Y(n * n, 0);
    for (int j = 0; j < n; j++)
        for (int i = j; i < n; i++) {
            Quad s = phi.at<double>(i, j);
            for (int k = 0; k < j; k++) s -= L[i * n + k] * L[j * n + k];
            if (i == j) {
                // A Newton step on the double root gives the binary128 root.
                Quad r = std::sqrt(static_cast<double>(s));
                r = (r + s / r) / 2;
                L[j * n + j] = r;
            } else {
                L[i * n + j] = s / L[j * n + j];
            }
        }
    // Y = L^-1 Psi' (column c of Psi' is row c of Psi).
    for (int c = 0; c < n; c++)
        for (int i = 0; i < n; i++) {
            Quad s = Psi.at<double>(c, i);
            for (int k = 0; k < i; k++) s -= L[i * n + k] * Y[k * n + c];
            Y[i * n + c] = s / L[i * n + i];
        }
    cv::Mat Q(n, n, CV_64F);
    for (int a = 0; a < n; a++)
        for (int b = 0; b < n; b++) {
            Quad s = varphi.at<double>(a, b);
            for (int k = 0; k < n; k++) s -= Y[k * n + a] * Y[k * n + b];
            Q.at<double>(a, b) = static_cast<double>(s);
        }
    return Q;
}

}  // namespace

// The M-step's Q = varphi - A Psi' where the states barely move (as in the constant videos
// above): the moments are sums of outer products of size |x|^2, and Q is far below them. Q is
// compared with the exact Schur complement of the same double moments (binary128): the
// difference is far below the moments' own rounding (n eps of their size), which is what
// validComponent allows for once Q has shrunk to that rounding.
TEST(EMLowNoise, MStepQIsRightToTheRoundingOfItsMoments) {
    const int n = kN, tau = kTau, N = 10;
    for (double step : {1e-3, 1e-6, 1e-9, 0.0}) {
        SCOPED_TRACE(step);
        cv::RNG rng(11);
        cv::Mat phi = cv::Mat::zeros(n, n, CV_64F), varphi = phi.clone(), Psi = phi.clone();
        double size = 0;
        for (int i = 0; i < N; i++) {
            // States of size 100 (8-bit frames) that move by `step` per frame.
            cv::Mat x(n, 1, CV_64F), prev;
            rng.fill(x, cv::RNG::UNIFORM, -100.0, 100.0);
            for (int t = 0; t < tau; t++) {
                if (t > 0) {
                    cv::Mat dx(n, 1, CV_64F);
                    rng.fill(dx, cv::RNG::NORMAL, 0.0, step);
                    prev = x.clone();
                    x = x + dx;
                    phi += prev * prev.t();
                    varphi += x * x.t();
                    Psi += x * prev.t();
                }
                size = std::max(size, cv::norm(x, cv::NORM_L2SQR));
            }
        }
        const cv::Mat Gamma = cv::Mat::eye(1, n, CV_64F);
        const dytex_detail::LdsMaximiser got = dytex_detail::maximiseLds(Gamma, phi, 1.0, Psi, phi, varphi);
        const cv::Mat want = schurComplementQuad(Psi, phi, varphi);
        const double err = cv::norm(got.Q, want, cv::NORM_INF);
        // The moments' rounding: every entry a sum of N (tau - 1) terms of size up to |x|^2.
        const double rounding = n * std::numeric_limits<double>::epsilon() * N * (tau - 1) * size;
        EXPECT_LT(err, 0.1 * rounding);
        // Where the states barely move, the exact Q of the rounded moments has negative
        // eigenvalues of that rounding's order: the floor validComponent allows for.
        cv::Mat w;
        cv::eigen(want, w);
        double lowest = 0;
        cv::minMaxLoc(w, &lowest);
        EXPECT_GT(lowest, -rounding);
        std::printf("step %g: |Q - exact| %.2e (%.4f n eps of the moments), exact Q's lowest eigenvalue %.2e (%.3f)\n",
                    step, err, err / rounding, lowest, lowest / rounding);
    }
}

// Every model the run above learns, up to its failing iteration, scores finite under the
// cached filter: the steps that shrink no large prediction keep the update from the
// prediction, and the bound on a filtered mean's rounding refuses none of these models
// (the first of them scores about -1.6e63, its observation variance near zero).
TEST(EMLowNoise, CachedScoringScoresEveryLearnedModel) {
    const std::vector<cv::Mat> Y = constantVideos(10, 3, 3);
    EMOptions em(1, DytexRegOptions(CovMatrix::COV_REG_NONE, 0, 0, 0), 0.0, EMOptions::QUITE);
    int scored = 0;
    for (int maxiter = 0; maxiter <= 60; maxiter++) {
        em.maxiter = maxiter;
        DytexMix mix = freshMixture();
        try {
            dttest::StdoutCapture quiet;
            mix.runEM(Y, em);
        } catch (const cv::Exception&) {
            break;
        }
        cv::Mat lik;
        DytexKalmanFilter::loglike(mix.dt[0], Y, lik, false);
        for (int i = 0; i < lik.cols; i++)
            EXPECT_TRUE(std::isfinite(lik.at<double>(i))) << "maxiter " << maxiter << ", sequence " << i;
        scored++;
    }
    EXPECT_GT(scored, 30);
}
