// The smoother's means and lag-one covariances where the frames pin the state down: along the
// signal-to-noise axis up to 1e12, under a prior 1e40 wide, along the conditioning axis of A
// down to a state matrix of scale 1e-14, and along the axis of one row of C up to 1e17 times
// the others. Each quantity has its table of cases; each case is held, block by block, to
// max(1e-9, 10 x its input floor) of the block's size, against the posterior of the stacked
// states in binary128.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "support/LdsOracle.h"
#include "support/NaiveLinAlg.h"
#include "support/RandomDytex.h"
#include "support/ShapedMatrices.h"
#include "support/TableRows.h"
#include "support/UlpPerturbation.h"
#include "video/MatVid.h"

using dttest::block;
using dttest::conditioned;
using dttest::iidModel;
using dttest::ofRank;
using dttest::randomNormal;

namespace {

// n states, m pixels, C and the state of size 1, observation variance r (a signal-to-noise
// ratio of about 1 / r), Q of the given rank, S0 of full rank times s0Scale.
Dytex snrModel(int n, int m, double r, int rankQ, double s0Scale, uint64_t seed) {
    return iidModel(conditioned(n, 10, seed), randomNormal(m, n, seed + 1), ofRank(n, rankQ, 0.2, seed + 2),
                    ofRank(n, n, s0Scale, seed + 3), randomNormal(n, 1, seed + 4), r);
}

// The same with Q of full rank and row 0 of C times rowScale.
Dytex hugeRowModel(int n, int m, double r, double rowScale, uint64_t seed) {
    Dytex dt = snrModel(n, m, r, n, 1.0, seed);
    dt.C.row(0) *= rowScale;
    return dt;
}

// A state matrix of scale `scale` and condition 10, Q of rank 1 (A contracts the directions
// without noise by `scale`).
Dytex tinyAModel(int n, int m, double scale, double r, uint64_t seed) {
    return iidModel(conditioned(n, 10, seed) * scale, randomNormal(m, n, seed + 1), ofRank(n, 1, 1.0, seed + 2),
                    ofRank(n, n, 1.0, seed + 3), randomNormal(n, 1, seed + 4), r);
}

// A of condition cond, Q of rank 1.
Dytex conditionModel(int n, int m, double cond, double r, uint64_t seed) {
    return iidModel(conditioned(n, cond, seed), randomNormal(m, n, seed + 1), ofRank(n, 1, 0.1, seed + 2),
                    ofRank(n, n, 1.0, seed + 3), randomNormal(n, 1, seed + 4), r);
}

// The binary128 posterior: the dense joint Gaussian, or (for rows of C of very different
// lengths and priors of 1e40, which the frames' covariance cannot hold to the digits asked)
// the stacked least-squares rows, which needs Q and S0 of full rank.
enum class Oracle { Dense, Rows };

void posterior(Oracle o, const dttest::LdsDense& lds, const cv::Mat& Y, cv::Mat& mean, cv::Mat& cov) {
    if (o == Oracle::Dense)
        dttest::statePosteriorQuad(lds, Y, mean, cov);
    else
        dttest::statePosteriorRowsQuad(lds, Y, mean, cov);
}

// The largest error of a block relative to the block's own size.
double relative(const cv::Mat& got, const cv::Mat& want) {
    const double size = cv::norm(want, cv::NORM_INF);
    const double err = cv::norm(got, want, cv::NORM_INF);
    return err == 0.0 ? 0.0 : err / std::max(size, 1e-300);
}

// One smoothed quantity of frame t out of a posterior (stacked mean and covariance) or out of
// the smoother's results.
struct Quantity {
    const char* name;
    std::function<cv::Mat(const cv::Mat& mean, const cv::Mat& cov, int n, int t)> exact;
    std::function<cv::Mat(const std::vector<cv::Mat>& xt, const cv::Mat& Vt, const cv::Mat& Vt1, int t)> smoothed;
    int firstFrame;
};

const Quantity kMeans{"mean", [](const cv::Mat& mean, const cv::Mat&, int n, int t) { return block(mean, n, t); },
                      [](const std::vector<cv::Mat>& xt, const cv::Mat&, const cv::Mat&, int t) { return xt[0].col(t); },
                      0};
const Quantity kLagOne{"lag-one",
                       [](const cv::Mat&, const cv::Mat& cov, int n, int t) { return block(cov, n, t, t - 1); },
                       [](const std::vector<cv::Mat>&, const cv::Mat&, const cv::Mat& Vt1, int t) {
                           return MatVid::frame(Vt1, t - 1).clone();
                       },
                       1};

struct Case {
    std::string name;
    std::function<Dytex()> make;
    int tau;
    Oracle oracle;
    bool floor = true;  // false: held to 1e-9 (a floor far below it, too costly to measure)
};

// The worst block error of quantity q over the frames.
double worstError(const Quantity& q, const std::function<cv::Mat(int)>& got, const cv::Mat& mean, const cv::Mat& cov,
                  int n, int tau) {
    double worst = 0;
    for (int t = q.firstFrame; t < tau; t++) worst = std::max(worst, relative(got(t), q.exact(mean, cov, n, t)));
    return worst;
}

// How far the binary128 posterior's quantity moves over a few draws of every input (the
// model's entries and the frames) moved by one unit in its last place.
double inputFloor(const Quantity& q, Oracle o, const Dytex& dt, const cv::Mat& Y, const cv::Mat& mean,
                  const cv::Mat& cov) {
    const int n = dt.A.rows, tau = Y.cols;
    cv::RNG rng(99);
    double floor = 0;
    for (int draw = 0; draw < 3; draw++) {
        dttest::LdsDense lds = dttest::denseModel(dt);
        for (cv::Mat* M : {&lds.A, &lds.C, &lds.mu0}) dttest::perturbEntries(*M, rng, false);
        for (cv::Mat* M : {&lds.Q, &lds.S0, &lds.R}) dttest::perturbEntries(*M, rng, true);
        cv::Mat Yp = Y.clone();
        dttest::perturbEntries(Yp, rng, false);
        cv::Mat pm, pc;
        posterior(o, lds, Yp, pm, pc);
        floor = std::max(floor, worstError(q, [&](int t) { return q.exact(pm, pc, n, t); }, mean, cov, n, tau));
    }
    return floor;
}

void expectWithinGoal(const Quantity& q, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dytex dt = c.make();
        const int n = dt.A.rows;
        cv::RNG rng(7);
        const cv::Mat Y = dttest::sampleSequences(dt, 1, c.tau, rng)[0];
        std::vector<cv::Mat> xt;
        cv::Mat Vt, Vt1, L;
        DytexKalmanFilter::dytex_kalman(dttest::sequenceCube({Y}), dt, "", xt, Vt, Vt1, L);
        cv::Mat mean, cov;
        posterior(c.oracle, dttest::denseModel(dt), Y, mean, cov);
        const double err = worstError(q, [&](int t) { return q.smoothed(xt, Vt, Vt1, t); }, mean, cov, n, c.tau);
        const double floor = c.floor ? inputFloor(q, c.oracle, dt, Y, mean, cov) : 0.0;
        EXPECT_LT(err, std::max(1e-9, 10 * floor));
        std::printf("%-8s %-40s %.1e (floor %.1e)\n", q.name, c.name.c_str(), err, floor);
    }
}

}  // namespace

// The two-filter form's means carry a rounding of u |Ks| |Z A| (1 + |H|), which grows like the
// signal-to-noise ratio, and like the square of a row of C far longer than the others: the
// means were 5e-4 off at a ratio of 5e11 (n 7, m 2), 2e-4 under a prior 1e40 wide, and 8.7e3
// (relative) under a row of 1e17. Where the gain form's growth is the smaller (here all but
// the tiny A) the means go through the gain J_t.
TEST(KalmanMoments, SmoothedMeansAlongSnrConditionAndRowScale) {
    std::vector<Case> cases;
    for (double r : {1e-6, 1e-11})
        cases.push_back({cv::format("n7 m2 tau45 r %g", r), [r] { return snrModel(7, 2, r, 7, 1.0, 100); }, 45,
                         Oracle::Dense});
    cases.push_back({"n8 m1 tau30 S0 x 1e40 r 1e-4", [] { return snrModel(8, 1, 1e-4, 8, 1e40, 200); }, 30,
                     Oracle::Rows});
    cases.push_back({"n3 m2 cond(A) 1e8 Q rank 1 r 1e-8", [] { return conditionModel(3, 2, 1e8, 1e-8, 700); }, 20,
                     Oracle::Dense});
    cases.push_back({"n3 m2 A x 1e-14 Q rank 1 r 1e-2", [] { return tinyAModel(3, 2, 1e-14, 1e-2, 400); }, 12,
                     Oracle::Dense});
    for (double s : {1e4, 1e8, 1e17})
        cases.push_back({cv::format("n2 m3 tau6 row x %g", s), [s] { return hugeRowModel(2, 3, 0.1, s, 500); }, 6,
                         Oracle::Rows});
    expectWithinGoal(kMeans, dttest::tableRows(cases, 1));
}

// Cov[x_{t+1}, x_t | all] as the joint update's W'P lost u |W| |P| against a result far
// smaller where the frames pin both states down (7e-5 at n 3, m 6 and a ratio of 6e10 in
// the field, 3e-8 here); the gain form Vs_{t+1} J_t' lost everything under a tiny A or a
// huge prior, and both did under a tiny A with a singular Q (2e-2 off), where only
// A Vs_t + Qh Cov[v, x_t] keeps the size of A.
TEST(KalmanMoments, LagOneCovariancesAlongSnrAndConditionAxes) {
    std::vector<Case> cases;
    for (double r : {1e-6, 1e-10})
        cases.push_back({cv::format("n3 m6 tau34 r %g", r), [r] { return snrModel(3, 6, r, 3, 1.0, 300); }, 34,
                         Oracle::Dense});
    cases.push_back({"n2 m3 tau20 r 1e-10", [] { return snrModel(2, 3, 1e-10, 2, 1.0, 310); }, 20, Oracle::Dense});
    cases.push_back({"n8 m1 tau30 S0 x 1e40 r 1e-4", [] { return snrModel(8, 1, 1e-4, 8, 1e40, 200); }, 30,
                     Oracle::Rows});
    for (double r : {1e-2, 1e-6})
        cases.push_back({cv::format("n3 m2 A x 1e-14 Q rank 1 r %g", r), [r] { return tinyAModel(3, 2, 1e-14, r, 400); },
                         12, Oracle::Dense});
    cases.push_back({"n3 m2 cond(A) 1e8 Q rank 1 r 1e-8", [] { return conditionModel(3, 2, 1e8, 1e-8, 700); }, 20,
                     Oracle::Dense});
    cases.push_back({"n2 m3 tau6 row x 1e8", [] { return hugeRowModel(2, 3, 0.1, 1e8, 500); }, 6, Oracle::Rows});
    cases.push_back({"n10 m49 tau20 r 1e-6", [] { return snrModel(10, 49, 1e-6, 10, 1.0, 600); }, 20, Oracle::Rows,
                     false});
    expectWithinGoal(kLagOne, dttest::tableRows(cases, 1));
}
