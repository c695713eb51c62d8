// The smoother's backward pass where the state noise is singular along directions that A
// contracts, along the noise, conditioning and length axes, against the posterior of the
// stacked states in binary128.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "support/LdsOracle.h"
#include "support/NaiveLinAlg.h"
#include "support/RandomDytex.h"
#include "support/TableRows.h"
#include "support/ShapedMatrices.h"
#include "support/UlpPerturbation.h"
#include "video/MatVid.h"

using dttest::block;
using dttest::conditioned;
using dttest::iidModel;
using dttest::maxAbsDiff;
using dttest::ofRank;

namespace {

// The C of the small reproduction (3 x 2).
cv::Mat smallC() { return (cv::Mat_<double>(3, 2) << -0.8, -0.05, 1.94, 1, 0.12, -0.86); }

// y_t,p = 0.1 (p + 1) sin(0.3 t + p), m x tau.
cv::Mat sineFrames(int m, int tau) {
    cv::Mat Y(m, tau, CV_64F);
    for (int p = 0; p < m; p++)
        for (int t = 0; t < tau; t++) Y.at<double>(p, t) = 0.1 * (p + 1) * std::sin(0.3 * t + p);
    return Y;
}

struct Case {
    std::string name;
    std::function<Dytex()> make;
    int tau;
    bool sine;  // the frames of sineFrames, else one sequence drawn from the model
};

// The largest error of a block relative to the block's own size.
double relative(const cv::Mat& got, const cv::Mat& want) {
    const double size = cv::norm(want, cv::NORM_INF);
    const double err = maxAbsDiff(got, want);
    return err == 0.0 ? 0.0 : err / std::max(size, 1e-300);
}

// The signal-to-noise axis: C and the state of size 1, observation variance r, with m pixels
// for n = 3 states, Q of rank 2 and S0 of rank 1.
Dytex snrModel(double r, int m) {
    return iidModel(conditioned(3, 10, 11), dttest::randomNormal(m, 3, 12), ofRank(3, 2, 0.2, 13), ofRank(3, 1, 1, 14),
                 dttest::randomNormal(3, 1, 15), r);
}
std::string snrName(double r, int m) { return cv::format("n3 m%d r %g, Q rank 2, S0 rank 1", m, r); }

std::vector<Case> cases() {
    std::vector<Case> cs;
    // The reproductions.
    cs.push_back({"n2 m3 Q=0 (tr Vs_0 was -9.5e7)", [] {
                      const cv::Mat A = (cv::Mat_<double>(2, 2) << -0.4389, -0.00462, 0.7854, -0.02772);
                      return iidModel(A, smallC(), cv::Mat::zeros(2, 2, CV_64F), cv::Mat::eye(2, 2, CV_64F),
                                   (cv::Mat_<double>(2, 1) << 1, 1), 0.01);
                  },
                  20, true});
    cs.push_back({"m6 n4 cond(A) 10 Q=0", [] {
                      return iidModel(conditioned(4, 10, 3), dttest::randomNormal(6, 4, 4), ofRank(4, 0, 1, 0),
                                   cv::Mat::eye(4, 4, CV_64F), dttest::randomNormal(4, 1, 5), 0.01);
                  },
                  20, false});
    cs.push_back({"m2 n4 cond(A) 1e9 rank(Q) 1", [] {
                      return iidModel(conditioned(4, 1e9, 6), dttest::randomNormal(2, 4, 7), ofRank(4, 1, 0.1, 8),
                                   cv::Mat::eye(4, 4, CV_64F), dttest::randomNormal(4, 1, 9), 0.01);
                  },
                  20, false});
    cs.push_back({"A 1e-14 rotation, Q diag(0, 1) (lag-one 95% off)", [] {
                      const cv::Mat A = (cv::Mat_<double>(2, 2) << 0.6, -0.8, 0.8, 0.6) * 1e-14;
                      const cv::Mat Q = (cv::Mat_<double>(2, 2) << 0, 0, 0, 1);
                      return iidModel(A, smallC(), Q, cv::Mat::eye(2, 2, CV_64F), (cv::Mat_<double>(2, 1) << 1, 1),
                                   1.0);
                  },
                  12, true});
    // Signal-to-noise axis (C and the state of size 1, r from 1e2 down to 1e-6), with more
    // and with fewer pixels than states, Q and S0 of full and of lower rank.
    for (double r : {1e2, 1e-2, 1e-6})
        for (int m : {5, 2}) cs.push_back({snrName(r, m), [r, m] { return snrModel(r, m); }, 10, false});
    // Conditioning axis of A, with Q of rank 1 and 0.
    for (double cond : {1e3, 1e6, 1e12})
        for (int rankQ : {1, 0})
            cs.push_back({cv::format("n3 m4 cond(A) %g rank(Q) %d", cond, rankQ), [cond, rankQ] {
                              return iidModel(conditioned(3, cond, 21), dttest::randomNormal(4, 3, 22),
                                           ofRank(3, rankQ, 0.1, 23), ofRank(3, 3, 1, 24),
                                           dttest::randomNormal(3, 1, 25), 1e-4);
                          },
                          15, false});
    // A deterministic model (Q and S0 zero): every covariance is zero.
    cs.push_back({"Q = S0 = 0", [] {
                      return iidModel(conditioned(3, 10, 31), dttest::randomNormal(4, 3, 32), ofRank(3, 0, 1, 0),
                                   ofRank(3, 0, 1, 0), dttest::randomNormal(3, 1, 33), 0.1);
                  },
                  8, false});
    // r = 0 with fewer pixels than states (the recursion form).
    cs.push_back({"r = 0, n3 m2", [] {
                      return iidModel(conditioned(3, 10, 41), dttest::randomNormal(2, 3, 42), ofRank(3, 3, 0.2, 43),
                                   ofRank(3, 3, 1, 44), dttest::randomNormal(3, 1, 45), 0.0);
                  },
                  10, false});
    // A long sequence.
    cs.push_back({"n2 m1 tau 300, Q rank 1", [] {
                      return iidModel(conditioned(2, 100, 51), dttest::randomNormal(1, 2, 52), ofRank(2, 1, 0.1, 53),
                                   cv::Mat::eye(2, 2, CV_64F), dttest::randomNormal(2, 1, 54), 1e-3);
                  },
                  300, false});
    return cs;
}

}  // namespace

// Smoothed means, covariances and lag-one covariances against the binary128 posterior of the
// stacked states, each block within 1e-9 of its own size. The Rauch-Tung-Striebel recursion
// multiplied the rounding of Vs_{t+1} by |J_t|^2 at every step, and J_t is near A^-1 along the
// directions without state noise: the smoothed covariances of the reproductions were off by
// 1e5 to 1e38 of their size, and the truncated pseudo-inverse gain left the lag-one
// covariance of the 1e-14 rotation 95% wrong.
// (The sanitized build runs the first reproduction alone.)
TEST(KalmanBackward, HardCasesAgainstBinary128Posterior) {
    for (const Case& c : dttest::tableRows(cases(), 0)) {
        SCOPED_TRACE(c.name);
        const Dytex dt = c.make();
        const int n = dt.A.rows, m = dt.C.rows;
        cv::Mat Y;
        if (c.sine) {
            Y = sineFrames(m, c.tau);
        } else {
            cv::RNG rng(7);
            Y = dttest::sampleSequences(dt, 1, c.tau, rng)[0];
        }
        std::vector<cv::Mat> xt;
        cv::Mat Vt, Vt1, L;
        DytexKalmanFilter::dytex_kalman(dttest::sequenceCube({Y}), dt, "", xt, Vt, Vt1, L);
        cv::Mat mean, cov;
        dttest::statePosteriorQuad(dttest::denseModel(dt), Y, mean, cov);
        double worstMean = 0, worstCov = 0, worstLag = 0;
        for (int t = 0; t < c.tau; t++) {
            worstMean = std::max(worstMean, relative(xt[0].col(t), block(mean, n, t)));
            worstCov = std::max(worstCov, relative(MatVid::frame(Vt, t), block(cov, n, t, t)));
            if (t > 0) worstLag = std::max(worstLag, relative(MatVid::frame(Vt1, t - 1), block(cov, n, t, t - 1)));
        }
        EXPECT_LT(worstMean, 1e-9);
        EXPECT_LT(worstCov, 1e-9);
        EXPECT_LT(worstLag, 1e-9);
        std::printf("%-50s mean %.2e cov %.2e lag %.2e\n", c.name.c_str(), worstMean, worstCov, worstLag);
    }
}

namespace {

using dttest::perturbEntries;

// The largest change of the binary128 posterior (mean, covariances, lag-one covariances, each
// block relative to its size) over a few draws of the model's entries (A, C, Q, S0, mu0, R)
// and frames each moved by one unit in its last place: what no double computation from these
// inputs can be asked to resolve.
struct Floor {
    double mean = 0, cov = 0, lag = 0;
};

Floor inputFloor(const Dytex& dt, const cv::Mat& Y, const cv::Mat& mean, const cv::Mat& cov, int tau) {
    const int n = dt.A.rows;
    cv::RNG rng(99);
    Floor f;
    for (int draw = 0; draw < 4; draw++) {
        dttest::LdsDense lds = dttest::denseModel(dt);
        for (cv::Mat* M : {&lds.A, &lds.C, &lds.mu0}) perturbEntries(*M, rng, false);
        for (cv::Mat* M : {&lds.Q, &lds.S0, &lds.R}) perturbEntries(*M, rng, true);
        cv::Mat Yp = Y.clone();
        perturbEntries(Yp, rng, false);
        cv::Mat pm, pc;
        dttest::statePosteriorQuad(lds, Yp, pm, pc);
        for (int t = 0; t < tau; t++) {
            f.mean = std::max(f.mean, relative(block(pm, n, t), block(mean, n, t)));
            f.cov = std::max(f.cov, relative(block(pc, n, t, t), block(cov, n, t, t)));
            if (t > 0) f.lag = std::max(f.lag, relative(block(pc, n, t, t - 1), block(cov, n, t, t - 1)));
        }
    }
    return f;
}

}  // namespace

// Signal-to-noise ratios of 1e9 to 1e12 (the SNR axis above continued): there the posterior
// itself moves by far more than 1e-9 when the inputs move by one rounding unit (a Q or S0 of
// lower rank holds directions that only the observations' tiny noise resolves), so each block
// is held to 10 times that input floor where the floor exceeds 1e-9.
TEST(KalmanBackward, HighSignalToNoiseWithinTheInputFloor) {
    for (double r : {1e-9, 1e-10, 1e-11, 1e-12})
        for (int m : {5, 2}) {
            const std::string name = snrName(r, m);
            SCOPED_TRACE(name);
            const int n = 3, tau = 10;
            const Dytex dt = snrModel(r, m);
            cv::RNG rng(7);
            const cv::Mat Y = dttest::sampleSequences(dt, 1, tau, rng)[0];
            std::vector<cv::Mat> xt;
            cv::Mat Vt, Vt1, L;
            DytexKalmanFilter::dytex_kalman(dttest::sequenceCube({Y}), dt, "", xt, Vt, Vt1, L);
            cv::Mat mean, cov;
            dttest::statePosteriorQuad(dttest::denseModel(dt), Y, mean, cov);
            const Floor floor = inputFloor(dt, Y, mean, cov, tau);
            double worstMean = 0, worstCov = 0, worstLag = 0;
            for (int t = 0; t < tau; t++) {
                worstMean = std::max(worstMean, relative(xt[0].col(t), block(mean, n, t)));
                worstCov = std::max(worstCov, relative(MatVid::frame(Vt, t), block(cov, n, t, t)));
                if (t > 0) worstLag = std::max(worstLag, relative(MatVid::frame(Vt1, t - 1), block(cov, n, t, t - 1)));
            }
            EXPECT_LT(worstMean, std::max(1e-9, 10 * floor.mean));
            EXPECT_LT(worstCov, std::max(1e-9, 10 * floor.cov));
            EXPECT_LT(worstLag, std::max(1e-9, 10 * floor.lag));
            std::printf("%-40s mean %.2e (floor %.2e) cov %.2e (%.2e) lag %.2e (%.2e)\n", name.c_str(), worstMean,
                        floor.mean, worstCov, floor.cov, worstLag, floor.lag);
        }
}
